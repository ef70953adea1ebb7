"""What the delivery checks share: our server inside a namespace of the network rig
(tests/net), mail handed to it from inside, and the mail it delivered into its own INBOX."""

import glob
import os
import smtplib
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

from netrig import NetRig, RigTestCase, available, inside, read_record  # noqa: E402
from pelum_server import MailServer, wait_until  # noqa: E402

WHY_NOT = available()


def our_server(rig, which, domain, listen, smtp=None, main=None, accounts=None, env=None,
               settings=None):
    """A started mailserver in the namespace: main domain `domain`, SMTP on every address of
    `listen` (port 25), the other listeners closed; accounts maps name to password (each
    gets an empty INBOX); settings maps further settings files' names to their values."""
    server = MailServer(env=env)
    smtp_settings = {"VerifyReturnPath": "nobody", "LogLevel": "5",
                     "Listener": {"MaxInputChannels": "50",
                                  "Ports": [{"PortNumber": "25", "PortAddress": a}
                                            for a in listen]}}
    smtp_settings.update(smtp or {})
    server.write_settings("SMTP", smtp_settings)
    server.write_settings("Main", dict({"DomainName": domain}, **(main or {})))
    for name, value in (settings or {}).items():
        server.write_settings(name, value)
    for name, password in (accounts or {}).items():
        folder = server.path("Accounts", name + ".macnt")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "account.settings"), "w") as f:
            f.write("{\n Password = \"%s\";\n}\n" % password)
        # A new account's empty INBOX, as creating it over PWD leaves it.
        open(os.path.join(folder, "INBOX.mbox"), "a").close()
    rig.mail_server(which, server)
    for a in listen:
        server.wait_for_log(r"accepting connections on port 25\(\[%s\]\)" % a.replace(".", r"\."))
    return server


def send(rig, which, address, sender, recipients, text, port=25):
    """Hands one message to the SMTP server at address from inside the namespace."""
    with inside(rig.ns(which)):
        with smtplib.SMTP(address, port, timeout=60) as client:
            client.ehlo("client.near.test")
            client.sendmail(sender, recipients, text)


def message(subject, body="body line\r\n"):
    return ("From: sender@near.test\r\nTo: someone\r\nSubject: %s\r\n"
            "Date: Sun, 27 Dec 2026 01:00:00 +0000\r\nMessage-ID: <%s@near.test>\r\n\r\n%s"
            % (subject, subject.replace(" ", "."), body))


def peer_messages(record, count=1, timeout=60, text=""):
    """The messages holding text that a scripted peer took, once it took at least count of
    them (else what it has)."""
    path = record + ".messages"

    def taken():
        got = [m for m in read_record(path) if text in m["data"]]
        return got if len(got) >= count else None

    return wait_until(taken, timeout, 0.2) or [m for m in read_record(path) if text in m["data"]]


def inbox_text(server, account="postmaster"):
    path = server.path("Accounts", account + ".macnt", "INBOX.mbox")
    if not os.path.exists(path):
        return ""
    with open(path, encoding="latin-1") as f:
        return f.read()


def wait_inbox(server, text, account="postmaster", timeout=60):
    return wait_until(lambda: text in inbox_text(server, account), timeout, 0.2)


def queue_files(server):
    return glob.glob(server.path("Queue", "*.msg"))
