"""Remote POP test rigs: our server with its PWD and IMAP listeners and RPOP settings, a
throw-away Dovecot (the mail benches' dovecot-imap-pop.sh) as the remote POP3 source, and
readers of what arrived in a local account (imaplib)."""

import imaplib
import os
import re
import shutil
import subprocess
import tempfile
import time

from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until

# Every wait for a silent host is cut to a few seconds; with QUICK_ENV the server
# administrator's records may also be polled every SHORT_PERIOD seconds (60 at the least
# otherwise), so a second poll comes once FailedSessionDelay (15 s at the least) is over.
TIMEOUT_ENV = {"PELUM_TEST_RPOP_TIMEOUT_SECONDS": "3"}
SHORT_PERIOD = 5
QUICK_ENV = dict(TIMEOUT_ENV, PELUM_TEST_RPOP_PERIOD_SECONDS=str(SHORT_PERIOD))


def mailbench_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.environ.get("PELUM_SOURCE_DIR", os.path.join(here, "..", ".."))
    for candidate in (os.path.join(source, "..", "shared", "tools", "mailbench"),
                      "/work/shared/tools/mailbench"):
        if os.path.isfile(os.path.join(candidate, "dovecot-imap-pop.sh")):
            return os.path.abspath(candidate)
    return None


def dovecot_available():
    return (mailbench_dir() is not None and os.getuid() == 0 and
            os.path.exists("/usr/lib/dovecot/pop3") and shutil.which("dovecot") is not None)


def listener(port):
    return {"MaxInputChannels": "10", "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}


def message(index, size=0, extra=b""):
    """A message with its own Date and Message-ID (so the reader adds none), CR LF line ends."""
    body = b"".join(b"line %d of message %d\r\n" % (i, index) for i in range(max(1, size // 24)))
    return (b"Date: Sun, 27 Dec 2026 10:%02d:00 +0000\r\n" % (index % 60) +
            b"From: Sender <sender@far.test>\r\n" + extra +
            b"Subject: message %d\r\n" % index +
            b"Message-ID: <m%d.rpop@far.test>\r\n\r\n" % index + body)


class Dovecot:
    """dovecot-imap-pop.sh on free loopback ports; users alice/alicepw and bob/bobpw."""

    def __init__(self, apop=False):
        self.dir = tempfile.mkdtemp(prefix="rpop-dovecot-")
        self.imap_port, self.pop_port = free_port(), free_port()
        self.apop = apop
        self.script = os.path.join(mailbench_dir(), "dovecot-imap-pop.sh")

    def start(self):
        # Dovecot keeps what it inherits open: no pipes to wait on.
        with open(os.path.join(self.dir, "start.log"), "wb") as out:
            subprocess.run([self.script, "start", self.dir, str(self.imap_port), str(self.pop_port)],
                           check=True, timeout=60, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        if self.apop:
            # The users' clear passwords let APOP work once the mechanism is on.
            conf = os.path.join(self.dir, "dovecot.conf")
            with open(conf) as f:
                text = f.read()
            with open(conf, "w") as f:
                f.write(text.replace("auth_mechanisms = plain login", "auth_mechanisms = plain login apop"))
            subprocess.run(["doveadm", "-c", conf, "reload"], check=True, timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            assert wait_until(lambda: b"<" in self.greeting(), timeout=20), self.greeting()
        return self

    def greeting(self):
        import socket
        try:
            with socket.create_connection(("127.0.0.1", self.pop_port), 5) as s:
                return s.recv(512)
        except OSError:
            return b""

    def stop(self):
        subprocess.run([self.script, "stop", self.dir], timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def imap(self, user, password):
        client = imaplib.IMAP4("127.0.0.1", self.imap_port)
        client.login(user, password)
        client.select("INBOX")
        return client

    def seed(self, user, password, texts):
        client = self.imap(user, password)
        try:
            for text in texts:
                typ, _ = client.append("INBOX", None, None, text)
                assert typ == "OK"
        finally:
            client.logout()

    def count(self, user, password):
        client = self.imap(user, password)
        try:
            typ, data = client.select("INBOX")
            return int(data[0])
        finally:
            client.logout()

    def expunge_first(self, user, password):
        client = self.imap(user, password)
        try:
            client.store("1", "+FLAGS", "\\Deleted")
            client.expunge()
        finally:
            client.logout()


class RPOPServer:
    """Our server on a fresh base: PWD and IMAP on free ports, the RPOP settings given (with
    SelfPollAllowed on: the remote hosts of the tests are on loopback), the postmaster's
    password from the first start; `base` puts that base where the test wants it."""

    def __init__(self, rpop=None, env=None, main=None, base=None):
        self.server = MailServer(base=base, env=env)
        self.pwd_port, self.imap_port = free_port(), free_port()
        self.rpop = {"LogLevel": "5", "SelfPollAllowed": "YES"}
        self.rpop.update(rpop or {})
        self.main = main
        self.password = None

    def __enter__(self):
        self.server.start()
        self.server.stop()
        self.password = self.server.first_password()
        assert self.password, "the first start made no postmaster"
        self.server.write_settings("PWD", {"Listener": listener(self.pwd_port)})
        self.server.write_settings("IMAP", {"Listener": listener(self.imap_port)})
        self.server.write_settings("RPOP", self.rpop)
        if self.main is not None:
            self.server.write_settings("Main", self.main)
        self.start()
        return self

    def __exit__(self, *exc):
        self.server.stop()
        self.server.cleanup()

    def start(self):
        self.server.start()
        assert self.server.wait_for_log(r" PWD .*accepting connections on port %d" % self.pwd_port)

    def restart(self):
        assert self.server.stop() == 0
        self.start()

    def admin(self, name="postmaster", password=None):
        return PWDAdmin(self.pwd_port, name, password or self.password)

    def inbox(self, account, password):
        """Every message of the account's INBOX, as IMAP gives it."""
        client = imaplib.IMAP4("127.0.0.1", self.imap_port)
        try:
            client.login(account, password)
            typ, data = client.select("INBOX")
            count = int(data[0])
            texts = []
            for n in range(1, count + 1):
                typ, parts = client.fetch(str(n), "(BODY.PEEK[])")
                texts.append(parts[0][1])
            return texts
        finally:
            client.logout()

    def wait_inbox(self, account, password, count, timeout=60):
        found = wait_until(lambda: len(self.inbox(account, password)) >= count, timeout=timeout, interval=0.3)
        return self.inbox(account, password) if found else self.inbox(account, password)

    def wait_queue_empty(self, timeout=60):
        """Whether the queue held no message within the time-out: what a poll fetched is
        submitted to the queue, and is in the account only once its delivery is done."""
        queue = self.server.path("Queue")
        return wait_until(lambda: not [n for n in os.listdir(queue) if n.endswith(".msg")],
                          timeout=timeout, interval=0.2)

    def wait_log(self, pattern, mark=None, timeout=60):
        regex = re.compile(pattern)

        def found():
            text = self.server.log_text() if mark is None else self.server.log_text_since(mark)
            return regex.search(text)

        return wait_until(found, timeout=timeout, interval=0.2)


def record(host, user, password, period=60, leave=False, account=""):
    """One record in the command's text property list form."""
    return '("0", "%s", "%s", "%s", "%s", "%d", "%s")' % (account, host, user, password, period,
                                                         "Leave" if leave else "")


def records(*items):
    return "(" + ", ".join(items) + ")"


def after_received(raw):
    """The message as the remote host held it: what follows the header lines our server puts on
    top (Return-Path, X-Real-To and every Received line with its continuation lines)."""
    lines = raw.split(b"\r\n")
    i = 0
    while i < len(lines) and (lines[i].startswith((b"Return-Path:", b"Received:", b"X-Real-To:")) or
                              (i > 0 and lines[i][:1] in (b" ", b"\t"))):
        i += 1
    return b"\r\n".join(lines[i:])


def subjects(texts):
    """The sorted Subject lines of the messages."""
    return sorted(re.search(rb"Subject: [^\r]*", t).group(0).decode() for t in texts)


def settle(seconds):
    time.sleep(seconds)
