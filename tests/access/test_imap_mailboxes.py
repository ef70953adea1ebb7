"""The IMAP session over the postmaster's real mailboxes: listings with "*" and "%", a
hierarchy created, renamed and removed, subscriptions, STATUS, APPEND of a bare-LF message
through a literal, and curl's listing as an independent client."""

import imaplib
import os
import re
import shutil
import subprocess
import time
import unittest

from pelum_server import MailServer, free_port, wait_until

PASSWORD = re.compile(r"^postmaster account was created with the password: ([A-Za-z0-9]{16,})$", re.M)
ITEMS = "(MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN)"


def names(lines):
    """The mailbox names of LIST/LSUB lines, with their attributes."""
    found = {}
    for line in lines:
        if line is None:
            continue
        m = re.match(rb'\(([^)]*)\) (?:"/"|NIL) "?([^"]*)"?$', line)
        if m:
            found[m.group(2).decode()] = m.group(1).decode()
    return found


def status(m, mailbox):
    typ, data = m.status(mailbox, ITEMS)
    if typ != "OK":
        return typ, data
    return typ, {k.decode(): int(v) for k, v in re.findall(rb"([A-Z]+) (\d+)", data[0])}


class IMAPMailboxes(unittest.TestCase):
    def setUp(self):
        self.server = MailServer()
        self.port = free_port()
        self.server.write_settings("IMAP", {"Listener": {"MaxInputChannels": "20", "Ports": [
            {"PortNumber": str(self.port), "PortAddress": "[127.0.0.1]"}]}})
        self.server.start()
        self.assertTrue(wait_until(lambda: PASSWORD.search(self.server.stdout_text()) is not None),
                        self.server.stdout_text())
        self.password = PASSWORD.search(self.server.stdout_text()).group(1)
        # The postmaster's password may be printed before the IMAP listener is open.
        def connect():
            try:
                self.m = imaplib.IMAP4("127.0.0.1", self.port, timeout=20)
                return True
            except ConnectionRefusedError:
                return False
        self.assertTrue(wait_until(connect), "the IMAP listener never opened")
        self.assertEqual(self.m.login("postmaster", self.password)[0], "OK")

    def tearDown(self):
        try:
            self.m.logout()
        except (imaplib.IMAP4.error, OSError):
            pass
        self.server.stop()
        self.server.cleanup()

    def ok(self, result):
        self.assertEqual(result[0], "OK", result)
        return result[1]

    def test_hierarchy_listing_and_subscriptions(self):
        m = self.m
        self.assertIn("INBOX", names(self.ok(m.list('""', "*"))))
        for box in ("Projects", "Projects/Alpha", "Projects/Alpha/Notes"):
            self.ok(m.create(box))
        self.assertEqual(m.create("Projects")[0], "NO")
        top = names(self.ok(m.list('""', "%")))
        self.assertIn("Projects", top)
        self.assertNotIn("Projects/Alpha", top)
        self.assertEqual(set(names(self.ok(m.list("Projects", "%")))), {"Projects/Alpha"})
        self.assertIn("Projects/Alpha/Notes", names(self.ok(m.list('""', "*"))))

        # The subtree moves along.
        self.ok(m.rename("Projects", "Work"))
        everything = names(self.ok(m.list('""', "*")))
        self.assertTrue({"Work", "Work/Alpha", "Work/Alpha/Notes"} <= set(everything), everything)
        self.assertFalse([n for n in everything if n.startswith("Projects")], everything)

        self.ok(m.subscribe("Work/Alpha"))
        self.ok(m.subscribe("Work"))
        self.assertTrue({"Work", "Work/Alpha"} <= set(names(self.ok(m.lsub('""', "*")))))
        lsub_top = names(self.ok(m.lsub('""', "%")))
        self.assertIn("Work", lsub_top)
        self.assertNotIn("Work/Alpha", lsub_top)
        self.ok(m.unsubscribe("Work"))
        subscribed = names(self.ok(m.lsub('""', "*")))
        self.assertNotIn("Work", subscribed)
        self.assertIn("Work/Alpha", subscribed)

        # A removal takes the mailbox alone: its folder stays, unselectable, until removed too.
        self.ok(m.delete("Work/Alpha"))
        left = names(self.ok(m.list('""', "Work/*")))
        self.assertEqual(left, {"Work/Alpha": "\\Noselect", "Work/Alpha/Notes": "\\UnMarked"})
        self.ok(m.delete("Work/Alpha/Notes"))
        self.ok(m.delete("Work/Alpha"))
        self.ok(m.delete("Work"))
        self.ok(m.delete("Work"))
        self.assertFalse([n for n in names(self.ok(m.list('""', "*"))) if n.startswith("Work")])
        self.assertEqual(m.delete("Work")[0], "NO")

    def test_a_name_in_use_is_answered_with_alreadyexists(self):
        m = self.m
        for box in ("Taken", "Taken/Sub", "Other"):
            self.ok(m.create(box))
        exists = [b"[ALREADYEXISTS] mailbox with this name already exists"]
        cases = [
            ("CREATE of a mailbox", lambda: m.create("Taken"), exists),
            ("CREATE of a sub-mailbox", lambda: m.create("Taken/Sub"), exists),
            ("CREATE of inbox in another case", lambda: m.create("inbox"), exists),
            ("RENAME onto a mailbox", lambda: m.rename("Other", "Taken"), exists),
            ("RENAME onto a folder with mailboxes", lambda: m.rename("Other", "Taken/Sub"), exists),
            # Other refusals keep their own answers, without the code.
            ("RENAME of a missing mailbox", lambda: m.rename("Missing", "Fresh"), None),
            ("DELETE of a missing mailbox", lambda: m.delete("Missing"), None),
        ]
        for what, run, answer in cases:
            typ, data = run()
            self.assertEqual(typ, "NO", what)
            if answer is None:
                self.assertNotIn(b"ALREADYEXISTS", data[0], what)
            else:
                self.assertEqual(data, answer, what)
        # Nothing was changed by the refusals.
        self.assertEqual({n for n in names(self.ok(m.list('""', "*"))) if n != "INBOX"},
                         {"Taken", "Taken/Sub", "Other"})

    def test_inbox_is_listed_in_any_letter_case(self):
        """INBOX answers to any case in LIST and LSUB, as in every other command."""
        m = self.m
        self.ok(m.create("inbox/Drafts"))
        for reference, pattern, want in [('""', "inbox", {"INBOX": "\\UnMarked"}),
                                         ('""', "Inbox/%", {"INBOX/Drafts": "\\UnMarked"}),
                                         ("inbox", "%", {"INBOX/Drafts": "\\UnMarked"}),
                                         ('""', "inBox/*", {"INBOX/Drafts": "\\UnMarked"}),
                                         ('""', "inboxes", {})]:
            self.assertEqual(names(self.ok(m.list(reference, pattern))), want, (reference, pattern))
        # A subscription to "inbox" is kept as INBOX and found again under either spelling.
        self.ok(m.subscribe("inbox"))
        self.ok(m.subscribe("Inbox/Drafts"))
        for reference, pattern, want in [('""', "inbox", {"INBOX"}), ('""', "INBOX", {"INBOX"}),
                                         ('""', "inbox/%", {"INBOX/Drafts"}),
                                         ("Inbox", "%", {"INBOX/Drafts"})]:
            self.assertEqual(set(names(self.ok(m.lsub(reference, pattern)))), want, (reference, pattern))

    def test_subscriptions_show_which_names_can_be_selected(self):
        """A subscribed name stays listed after its mailbox goes, but as \\Noselect, like a
        name that never existed and a bare folder, so that clients stop opening it."""
        m = self.m
        for box in ("Kept", "Gone", "Tree/Leaf"):
            self.ok(m.create(box))
        for box in ("Kept", "Gone", "Never", "Tree"):
            self.ok(m.subscribe(box))
        self.ok(m.delete("Gone"))
        self.assertEqual(names(self.ok(m.lsub('""', "*"))),
                         {"Kept": "\\UnMarked", "Gone": "\\Noselect", "Never": "\\Noselect",
                          "Tree": "\\Noselect"})
        # Made again, it is selectable again.
        self.ok(m.create("Gone"))
        self.assertEqual(names(self.ok(m.lsub('""', "Gone"))), {"Gone": "\\UnMarked"})

    def test_status_and_append(self):
        m = self.m
        self.ok(m.create("Drafts2"))
        typ, before = status(m, "Drafts2")
        self.assertEqual(typ, "OK", before)
        self.assertEqual((before["MESSAGES"], before["RECENT"], before["UNSEEN"]), (0, 0, 0))
        self.assertGreater(before["UIDVALIDITY"], 0)

        text = b"From: a@example.com\nSubject: bare LF\n\nline one\nline two\n"
        typ, data = m.append("Drafts2", r"(\Seen)", imaplib.Time2Internaldate(1700000000), text)
        self.assertEqual(typ, "OK", data)
        appended = re.search(rb"\[APPENDUID (\d+) (\d+)\]", data[0])
        self.assertIsNotNone(appended, data)
        self.assertEqual(int(appended.group(1)), before["UIDVALIDITY"])
        self.assertEqual(int(appended.group(2)), before["UIDNEXT"])
        self.ok(m.append("Drafts2", None, None, b"Subject: second\r\n\r\nbody\r\n"))

        typ, after = status(m, "Drafts2")
        self.assertEqual(typ, "OK", after)
        self.assertEqual(after["MESSAGES"], 2)
        self.assertEqual(after["RECENT"], 2)
        self.assertEqual(after["UNSEEN"], 1)
        self.assertEqual(after["UIDVALIDITY"], before["UIDVALIDITY"])
        self.assertGreater(after["UIDNEXT"], int(appended.group(2)))
        # STATUS left the Recent marks in place.
        self.assertEqual(status(m, "Drafts2")[1]["RECENT"], 2)

        # A missing mailbox: the client is told it may create it.
        typ, data = m.append("Nowhere", None, None, text)
        self.assertEqual(typ, "NO")
        self.assertIn(b"[TRYCREATE]", data[0])
        self.assertEqual(status(m, "Nowhere")[0], "NO")

    def test_append_dates_at_the_ends_of_the_stored_range(self):
        m = self.m
        self.ok(m.create("Dated"))
        cases = [
            # The epoch is a date like any other, however its zone writes it.
            ("01-Jan-1970 00:00:00 +0000", "01-Jan-1970 00:00:00 +0000"),
            ("01-Jan-1970 01:00:00 +0100", "01-Jan-1970 00:00:00 +0000"),
            ("01-Jan-1970 00:00:01 +0000", "01-Jan-1970 00:00:01 +0000"),
            ("31-Dec-2069 23:59:59 +0000", "31-Dec-2069 23:59:59 +0000"),
            # Before it, or past the years a message can have: refused, nothing stored.
            ("31-Dec-1969 23:59:59 +0000", None),
            ("01-Jan-1970 00:30:00 +0100", None),
            ("01-Jan-2070 00:00:00 +0000", None),
        ]
        stored = 0
        for sent, kept in cases:
            with self.subTest(date=sent):
                append = lambda: m.append("Dated", None, '"%s"' % sent, b"Subject: dated\r\n\r\nbody\r\n")
                if kept is None:
                    with self.assertRaisesRegex(imaplib.IMAP4.error, "BAD.*syntax error"):
                        append()
                    continue
                typ, data = append()
                self.assertEqual(typ, "OK", data)
                stored += 1
                self.ok(m.select("Dated", readonly=True))
                typ, data = m.fetch(str(stored), "(INTERNALDATE)")
                self.assertEqual(typ, "OK", data)
                self.assertIn(('INTERNALDATE "%s"' % kept).encode(), data[0])
        self.assertEqual(status(m, "Dated")[1]["MESSAGES"], stored)

    def test_status_follows_every_change(self):
        """STATUS of a mailbox no session holds, asked again and again while it rests (the
        server may answer from what it learnt), after each change by another session, by its
        own renames and by a writer behind its back."""
        m = self.m
        other = imaplib.IMAP4("127.0.0.1", self.port, timeout=20)
        self.ok(other.login("postmaster", self.password))

        def rested(box):
            time.sleep(0.15)
            first = self.ok(status(m, box))
            self.assertEqual(self.ok(status(m, box)), first)
            return first

        def counts(box):
            s = rested(box)
            return (s["MESSAGES"], s["RECENT"], s["UNSEEN"])

        self.ok(m.create("Kept"))
        self.ok(other.append("Kept", r"(\Seen)", None, b"Subject: one\r\n\r\nbody\r\n"))
        self.ok(other.append("Kept", None, None, b"Subject: two\r\n\r\nbody\r\n"))
        self.assertEqual(counts("Kept"), (2, 2, 1))
        validity = rested("Kept")["UIDVALIDITY"]

        self.ok(other.select("Kept"))  # takes the Recent marks
        self.ok(other.store("2", "+FLAGS", r"(\Seen)"))
        self.ok(other.close())
        self.assertEqual(counts("Kept"), (2, 0, 0))

        self.ok(other.append("Kept", None, None, b"Subject: three\r\n\r\nbody\r\n"))
        self.assertEqual(self.ok(status(m, "Kept"))["MESSAGES"], 3)
        self.assertEqual(counts("Kept"), (3, 1, 1))

        self.ok(other.select("Kept"))
        self.ok(other.store("1", "+FLAGS", r"(\Deleted)"))
        self.ok(other.expunge())
        self.ok(other.close())
        after = rested("Kept")
        self.assertEqual((after["MESSAGES"], after["RECENT"], after["UNSEEN"]), (2, 0, 1))
        self.assertEqual(after["UIDVALIDITY"], validity)
        self.assertEqual(after["UIDNEXT"], 4)

        self.ok(m.rename("Kept", "Moved"))
        self.ok(m.create("Kept"))
        self.assertEqual(counts("Kept"), (0, 0, 0))
        self.assertEqual(counts("Moved"), (2, 0, 1))

        # Another writer empties the file itself.
        path = self.server.path("Accounts", "postmaster.macnt", "Moved.mbox")
        os.truncate(path, 0)
        self.assertEqual(counts("Moved")[0], 0)
        other.logout()

    def test_a_name_made_again_after_a_restart_gets_a_new_uidvalidity(self):
        """Quick creations take values ahead of the clock; after a restart a mailbox made
        again under an old name must still get one no earlier mailbox of it had, or a client
        would show the messages it cached for that one (RFC 3501 2.3.1.1)."""
        seen = set()
        for _ in range(12):
            self.ok(self.m.create("Again"))
            seen.add(self.ok(status(self.m, "Again"))["UIDVALIDITY"])
            self.ok(self.m.delete("Again"))
        self.assertEqual(len(seen), 12)
        self.m.logout()
        self.assertEqual(self.server.stop(), 0)
        self.server.start()
        self.m = imaplib.IMAP4("127.0.0.1", self.port, timeout=20)
        self.ok(self.m.login("postmaster", self.password))
        self.ok(self.m.create("Again"))
        self.assertGreater(self.ok(status(self.m, "Again"))["UIDVALIDITY"], max(seen))

    @unittest.skipUnless(shutil.which("curl"), "no curl")
    def test_curl_lists(self):
        self.ok(self.m.create("CurlBox"))
        out = subprocess.run(["curl", "-s", "--max-time", "20", "--user", "postmaster:" + self.password,
                              "imap://127.0.0.1:%d/" % self.port], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("INBOX", out.stdout)
        self.assertIn("CurlBox", out.stdout)


if __name__ == "__main__":
    unittest.main()
