"""The real server with its mail path open: SMTP, POP and IMAP listeners on free ports of
127.0.0.1, the postmaster's password from the first start, and ways to put mail into the
postmaster's INBOX (SMTP or the "Submitted" folder) and read it back with poplib.

    with MailPath() as mail:
        mail.submit([b"Subject: x\\r\\n\\r\\nbody\\r\\n"])
        texts = mail.pop_texts(1)             # as sent, after the server's own header lines
"""

import imaplib
import os
import poplib
import socket
import subprocess
import uuid

from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until

# The header lines local delivery puts on top of every message.
SERVER_FIELDS = (b"Return-Path:", b"Received:", b"X-Real-To:")


def listener(port):
    return {"Listener": {"MaxInputChannels": 100, "Ports": [
        {"PortNumber": port, "PortAddress": "127.0.0.1"}]}}


def imap_account(mail, pwd_port, name, password):
    """Makes a MultiMailbox account through the command port at pwd_port and answers an IMAP
    session logged in to it."""
    admin = PWDAdmin(pwd_port, "postmaster", mail.password)
    admin.ok("CREATEACCOUNT %s MultiMailbox {Password = %s;}" % (name, password))
    admin.close()
    c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
    c.login(name, password)
    return c


def imap_refusal(box, login):
    """Runs login() on the IMAP connection box, then selects INBOX and logs out: None when the
    account was let in, else the server's refusal. The connection is closed either way."""
    try:
        login()
        box.select("INBOX")
        box.logout()
        return None
    except imaplib.IMAP4.error as refused:
        return str(refused)
    finally:
        try:
            box.shutdown()
        except OSError:
            pass


def pop_messages(port, user, password):
    """Every message of the account's POP mailbox on 127.0.0.1:port, CR LF text each, left there."""
    client = poplib.POP3("127.0.0.1", port, timeout=30)
    client.user(user)
    client.pass_(password)
    try:
        return [b"\r\n".join(client.retr(n)[1]) for n in range(1, client.stat()[0] + 1)]
    finally:
        client.quit()


def pop_refusal(box, login):
    """Runs login() on the POP connection box, then asks STAT and quits: None when the account
    was let in, else the server's refusal. The connection is closed either way."""
    try:
        login()
        box.stat()
        box.quit()
        return None
    except poplib.error_proto as refused:
        return str(refused)
    finally:
        box.close()


def after_server_lines(raw, eol=b"\r\n"):
    """The message as its sender wrote it: what follows our Return-Path, X-Real-To and Received
    lines (with their continuation lines)."""
    lines = raw.split(eol)
    i = 0
    while i < len(lines) and (lines[i].startswith(SERVER_FIELDS) or
                              (i > 0 and lines[i][:1] in (b" ", b"\t"))):
        i += 1
    return eol.join(lines[i:])


def server_lines(raw, eol=b"\r\n"):
    return raw[:len(raw) - len(after_server_lines(raw, eol))]


def run_fetchmail(home, protocol, port, password, mode, target):
    """One fetchmail run as the postmaster, with home as its HOME; mode is "keep" or "flush",
    and each message lands in a file of its own in target."""
    os.makedirs(home, exist_ok=True)
    rc = os.path.join(home, ".fetchmailrc")
    mda = f"/bin/sh -c 'cat > {target}/$$.$(date +%s%N)'"
    with open(rc, "w") as f:
        f.write(f'poll 127.0.0.1 protocol {protocol} port {port} auth password\n'
                f'  user "postmaster" password "{password}" {mode} fetchall no rewrite '
                f'sslproto "" mda "{mda}"\n')
    os.chmod(rc, 0o600)
    return subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "-v", "-N", "--pidfile",
                           os.path.join(home, "pid")], env=dict(os.environ, HOME=home),
                          capture_output=True, timeout=300)


def fetchmail_deliveries(target):
    """The messages fetchmail left in target, without the Received field it may put on top
    nor our server lines."""
    texts = []
    for name in sorted(os.listdir(target)):
        with open(os.path.join(target, name), "rb") as f:
            text = f.read()
        if text.startswith(b"Received:"):
            lines = text.split(b"\n")
            i = 1
            while i < len(lines) and lines[i][:1] in (b" ", b"\t"):
                i += 1
            text = b"\n".join(lines[i:])
        texts.append(after_server_lines(text, b"\n"))
    return texts


class MailPath:
    """A server on its own base: `smtp_port`, `pop_port`, `imap_port`, `password`, `domain`."""

    def __init__(self, smtp=None, pop=None, imap=None, main=None, base=None, args=(), settings=None,
                 log_all=True, first_settings=None):
        # log_all=False: the default log level, as benchmarks want it. first_settings: files
        # written before the first start, which makes the postmaster under them.
        self.server = MailServer(base=base, args=args, log_all=log_all)
        self.smtp_port, self.pop_port, self.imap_port = free_port(), free_port(), free_port()
        self.smtp_settings = dict(listener(self.smtp_port), VerifyReturnPath="nobody", **(smtp or {}))
        self.pop_settings = dict(listener(self.pop_port), **(pop or {}))
        self.imap_settings = dict(listener(self.imap_port), **(imap or {}))
        self.main = main
        # Other settings files by name. "Submitted" is looked at every second rather than every
        # 15, so a submission waits for no pass of its reader.
        self.settings = dict({"PIPE": {"PollInterval": "1"}}, **(settings or {}))
        self.first_settings = first_settings or {}
        self.password = None
        self.domain = None

    def __enter__(self):
        # The first start creates the postmaster and prints its password.
        for name, value in self.first_settings.items():
            self.server.write_settings(name, value)
        self.server.start()
        self.server.stop()
        self.password = self.server.first_password()
        assert self.password, "the first start made no postmaster"
        self.server.write_settings("SMTP", self.smtp_settings)
        self.server.write_settings("POP", self.pop_settings)
        self.server.write_settings("IMAP", self.imap_settings)
        if self.main is not None:
            self.server.write_settings("Main", self.main)
        for name, value in self.settings.items():
            self.server.write_settings(name, value)
        self.start()
        return self

    def __exit__(self, *exc):
        self.server.stop()
        self.server.cleanup()

    def start(self):
        self.server.start()
        for port in (self.smtp_port, self.pop_port, self.imap_port):
            assert wait_until(lambda: self.greets(port), timeout=30), "port %d is not open" % port
        if self.domain is None:
            with socket.create_connection(("127.0.0.1", self.smtp_port), 10) as s:
                self.domain = s.recv(1000).decode().split()[1]
                s.sendall(b"QUIT\r\n")

    @staticmethod
    def greets(port):
        try:
            with socket.create_connection(("127.0.0.1", port), 5) as s:
                return s.recv(100)[:1] in (b"2", b"+", b"*")
        except OSError:
            return False

    def stop(self):
        return self.server.stop()

    def submit(self, texts, recipient="postmaster"):
        """Drops each text (CR LF or LF line ends) into "Submitted" addressed to the recipient;
        the server takes files ending ".sub" once they are renamed in whole."""
        folder = self.server.path("Submitted")
        for text in texts:
            name = uuid.uuid4().hex
            temporary = os.path.join(folder, name + ".tmp")
            with open(temporary, "wb") as f:
                f.write(b"Envelope-To: " + recipient.encode() + b"\n" + text.replace(b"\r\n", b"\n"))
            os.rename(temporary, os.path.join(folder, name + ".sub"))

    def pop(self):
        client = poplib.POP3("127.0.0.1", self.pop_port, timeout=60)
        client.user("postmaster")
        client.pass_(self.password)
        return client

    def wait_messages(self, count, timeout=120):
        """Waits until the INBOX holds at least `count` messages; True when it does."""
        def enough():
            client = self.pop()
            try:
                return client.stat()[0] >= count
            finally:
                client.quit()
        return bool(wait_until(enough, timeout=timeout, interval=0.2))

    def pop_raw(self):
        """Every INBOX message as RETR gives it (CR LF line ends), in number order."""
        client = self.pop()
        try:
            count = client.stat()[0]
            return [b"\r\n".join(client.retr(n)[1]) + b"\r\n" for n in range(1, count + 1)]
        finally:
            client.quit()

    def pop_texts(self, count, timeout=120):
        """Waits for `count` messages and gives each as its sender wrote it."""
        assert self.wait_messages(count, timeout), "messages did not reach the INBOX"
        return [after_server_lines(raw) for raw in self.pop_raw()]

    def inbox_file(self):
        """The postmaster's INBOX text mailbox file."""
        found = [os.path.join(root, name) for root, _, names in os.walk(self.server.base)
                 for name in names if name == "INBOX.mbox" and "postmaster" in root]
        assert len(found) == 1, found
        return found[0]


class PostmasterIMAP:
    """A test class's mixin: one server for the class with its mail path open (`mail`, its
    `server`, the IMAP `port` and the postmaster's `password`); client() is an IMAP session of
    the postmaster, logged out at the test's end unless the test did."""

    @classmethod
    def setUpClass(cls):
        cls.mail = MailPath().__enter__()
        cls.server, cls.port, cls.password = cls.mail.server, cls.mail.imap_port, cls.mail.password

    @classmethod
    def tearDownClass(cls):
        cls.mail.__exit__(None, None, None)

    def client(self):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=20)
        m.login("postmaster", self.password)
        self.addCleanup(lambda: m.logout() if m.state != "LOGOUT" else None)
        return m
