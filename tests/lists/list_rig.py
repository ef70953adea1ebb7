"""A running server for list tests: SMTP, IMAP and PWD on free ports, one domain with
accounts (each with the password NAMEpass), lists made and changed over the PWD port, postings
sent with smtplib and mailboxes read with imaplib and parsed by Python's email package."""

import email
import email.policy
import imaplib
import re
import smtplib

from pelum_mail import MailPath, listener
from pelum_pwd import PWDLines
from pelum_server import free_port, wait_until

DOMAIN = "lists.test"


class PWD(PWDLines):
    def __init__(self, port, name, password):
        super().__init__(port)
        assert self.ask("USER " + name).startswith("300 ")
        reply = self.ask("PASS " + password)
        assert reply == "200 login OK, proceed", reply
        assert self.ask("INLINE") == "200 switched to the inline mode"

    def ok(self, text):
        reply = self.ask(text)
        assert reply == "200 OK", (text, reply)


class ListRig:
    def __init__(self, accounts, settings=None, smtp=None, log_all=True):
        self.pwd_port = free_port()
        every = {"PWD": listener(self.pwd_port)}
        every.update(settings or {})
        self.mail = MailPath(settings=every, smtp=smtp, log_all=log_all)
        self.accounts = accounts

    def __enter__(self):
        self.mail.__enter__()
        self.server = self.mail.server
        assert wait_until(lambda: self.mail.greets(self.pwd_port), timeout=30)
        self.admin = PWD(self.pwd_port, "postmaster", self.mail.password)
        self.admin.ok("CREATEDOMAIN " + DOMAIN)
        for name in self.accounts:
            self.admin.ok("CREATEACCOUNT %s@%s {Password = %spass;}" % (name, DOMAIN, name))
        return self

    def __exit__(self, *exc):
        try:
            self.admin.close()
        finally:
            self.mail.__exit__(*exc)

    def make_list(self, name, owner="owner", options="", feed=(), modes=None):
        self.admin.ok("CREATELIST %s@%s FOR %s" % (name, DOMAIN, owner))
        if options:
            self.admin.ok("UPDATELIST %s@%s {%s}" % (name, DOMAIN, options))
        for address in feed:
            self.subscribe(name, "feed", address)
        for address, mode in (modes or {}).items():
            self.subscribe(name, mode, address)

    def subscribe(self, name, mode, address):
        if "@" not in address:
            address += "@" + DOMAIN
        self.admin.ok("LIST %s@%s %s SILENTLY %s" % (name, DOMAIN, mode, address))

    def lists_folder(self):
        return self.server.path("Domains", DOMAIN, "LISTS")

    def send(self, sender, recipients, text, login=None, mail_from=None):
        """Sends with smtplib; sender is an account name or an address."""
        if "@" not in sender:
            sender += "@" + DOMAIN
        rcpts = [r if "@" in r else r + "@" + DOMAIN for r in recipients]
        if isinstance(text, str):
            text = text.encode("utf-8")
        with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=60) as client:
            if login:
                client.login(login + "@" + DOMAIN, login + "pass")
            client.sendmail(sender if mail_from is None else mail_from, rcpts, text)

    def imap(self, account):
        client = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        client.login(account + "@" + DOMAIN, account + "pass")
        return client

    def mailbox(self, account, name="INBOX"):
        """The parsed messages of one mailbox (raw bytes in .raw), in order."""
        client = self.imap(account)
        try:
            typ, _ = client.select('"%s"' % name, readonly=True)
            if typ != "OK":
                return []
            _, data = client.search(None, "ALL")
            messages = []
            for n in data[0].split():
                _, parts = client.fetch(n, "(RFC822)")
                message = email.message_from_bytes(parts[0][1], policy=email.policy.default)
                message.raw = parts[0][1]
                messages.append(message)
            return messages
        finally:
            client.logout()

    def wait_mailbox(self, account, count, name="INBOX", timeout=30):
        """The messages once the mailbox holds at least count of them (None on time-out)."""
        found = wait_until(lambda: (lambda m: (m,) if len(m) >= count else None)(self.mailbox(account, name)),
                           timeout=timeout, interval=0.3)
        return found[0] if found else None

    def queue_idle(self, timeout=30):
        """Waits until the queue folder holds no message file but the ones left waiting."""
        import os
        folder = self.server.path("Queue")

        def idle():
            names = [n for n in os.listdir(folder) if n.endswith(".msg")] if os.path.isdir(folder) else []
            return not names
        return wait_until(idle, timeout=timeout, interval=0.2)


def message(sender, subject, body="hello\n", headers="", content_type=None, to=None):
    """A posting text with LF line ends (smtplib sends CR LF)."""
    lines = ["From: %s" % sender, "To: %s" % (to or "list@" + DOMAIN), "Subject: %s" % subject,
             "Message-ID: <%s@client.test>" % re.sub(r"\W", "", subject),
             "Date: Sun, 27 Dec 2026 10:00:00 +0000"]
    if content_type:
        lines += ["MIME-Version: 1.0", "Content-Type: " + content_type]
    text = "\n".join(lines) + "\n" + headers + "\n" + body
    return text.replace("\n", "\r\n")


def subjects(messages):
    return [str(m["Subject"]) for m in messages]


def report_text(message):
    """The human-readable part of a delivery report."""
    for part in message.walk():
        if part.get_content_type() == "text/plain":
            return part.get_content()
    return ""
