"""Stops (SIGTERM) while IMAP clients append, copy and expunge in a text and a directory
mailbox, each followed by a start: afterwards every message appended with OK is in its mailbox
once unless an expunge that answered OK removed it, every copy answered OK is in the target once,
nothing is there that no client sent, and UIDs stay unique and ascending. A command whose reply
the stop cut off may have been done or not."""

import imaplib
import os
import random
import re
import threading
import time
import unittest
from collections import Counter

from pelum_load import Workers
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port

STOPS = 6
CLIENTS = 3  # per account
MESSAGE_ID = re.compile(rb"Message-ID: <(\w+)@t>", re.I)


class Account:
    """What the clients of one account were told: OK, or nothing (the stop cut the reply)."""

    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.appended, self.append_unsure = set(), set()
        self.copied, self.copy_unsure = set(), set()
        self.expunged, self.expunge_unsure = set(), set()
        self.claimed = set()  # each message is copied or expunged by one client, once

    def claim(self, name):
        with self.lock:
            if name in self.claimed:
                return False
            self.claimed.add(name)
            return True


class Clients(Workers):
    def __init__(self, port, accounts):
        self.port = port
        Workers.__init__(self, *[(self.run, (account,)) for account in accounts for _ in range(CLIENTS)])

    def run(self, account):
        while not self.stopping.is_set():
            client = None
            try:
                client = imaplib.IMAP4("127.0.0.1", self.port, timeout=20)
                client.login(account.name, "x")
                while not self.stopping.is_set():
                    self.step(client, account)
            except (OSError, imaplib.IMAP4.error, AttributeError):
                time.sleep(0.05)
            finally:
                if client is not None:
                    client.shutdown()

    @staticmethod
    def ask(client, unsure, name, call):
        """The reply's type; a reply cut off marks the message unsure and ends the session."""
        try:
            return call()[0]
        except (OSError, imaplib.IMAP4.abort):
            unsure.add(name)
            raise

    def step(self, client, account):
        name = "%s%d" % (account.name, self.number())
        text = b"Message-ID: <%s@t>\r\nSubject: x\r\n\r\n%s\r\n" % (name.encode(), b"z" * random.randint(10, 5000))
        if self.ask(client, account.append_unsure, name,
                    lambda: client.append("Work", None, None, text)) == "OK":
            account.appended.add(name)
        client.select("Work")
        uids = client.uid("SEARCH", None, "ALL")[1][0].split()
        if len(uids) <= 3:
            return
        uid = random.choice(uids[:-1])
        fetched = client.uid("FETCH", uid, "(BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")[1]
        target = MESSAGE_ID.search(fetched[0][1]).group(1).decode()
        if not account.claim(target):
            return
        if random.random() < 0.5:
            if self.ask(client, account.copy_unsure, target, lambda: client.uid("COPY", uid, "Dir")) == "OK":
                account.copied.add(target)
        else:
            client.uid("STORE", uid, "+FLAGS", "(\\Deleted)")
            if self.ask(client, account.expunge_unsure, target, client.expunge) == "OK":
                account.expunged.add(target)
            else:
                account.expunge_unsure.add(target)


class IMAPStopsUnderLoad(unittest.TestCase):
    def contents(self, port, account, box):
        client = imaplib.IMAP4("127.0.0.1", port, timeout=30)
        try:
            client.login(account, "x")
            typ, data = client.select(box)
            self.assertEqual(typ, "OK")
            names, uids = Counter(), []
            if int(data[0]):
                for part in client.fetch("1:*", "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")[1]:
                    if isinstance(part, tuple):
                        names[MESSAGE_ID.search(part[1]).group(1).decode()] += 1
                        uids.append(int(re.search(rb"UID (\d+)", part[0]).group(1)))
            self.assertEqual(uids, sorted(set(uids)), "%s/%s UIDs" % (account, box))
            return names
        finally:
            client.logout()

    def test_appends_copies_and_expunges_survive_the_stops(self):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}, log_all=False) as mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            accounts = [Account("ann"), Account("bob")]
            for account in accounts:
                admin.ok("CREATEACCOUNT %s MultiMailbox {Password = x;}" % account.name)
            admin.close()
            for account, kind in zip(accounts, ("text", "directory")):
                folder = mail.server.path("Accounts", account.name + ".macnt")
                for box in ("Work", "Dir"):
                    if kind == "text":
                        open(os.path.join(folder, box + ".mbox"), "w").close()
                    else:
                        os.mkdir(os.path.join(folder, box + ".mdir"))
            clients = Clients(mail.imap_port, accounts)
            random.seed(12)
            try:
                for _ in range(STOPS):
                    time.sleep(random.uniform(0.8, 2.0))
                    self.assertEqual(mail.server.stop(timeout=60), 0)
                    mail.start()
            finally:
                clients.stop()
            for account in accounts:
                with self.subTest(account.name):
                    self.assertGreater(len(account.appended), 50)
                    work = self.contents(mail.imap_port, account.name, "Work")
                    kept = account.appended - account.expunged - account.expunge_unsure
                    self.assertEqual(sorted(kept - set(work)), [], "appended, not expunged, missing")
                    self.assertEqual(sorted(set(work) & account.expunged), [], "expunged, still there")
                    self.assertEqual(sorted(set(work) - account.appended - account.append_unsure), [])
                    self.assertEqual({n: c for n, c in work.items() if c > 1}, {})
                    copies = self.contents(mail.imap_port, account.name, "Dir")
                    self.assertEqual(sorted(account.copied - set(copies)), [], "copied, missing")
                    self.assertEqual(sorted(set(copies) - account.copied - account.copy_unsure), [])
                    self.assertEqual({n: c for n, c in copies.items() if c > 1}, {})


if __name__ == "__main__":
    unittest.main()
