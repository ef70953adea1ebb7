"""Postings to lists on the real server, sent with smtplib and read back with imaplib and
Python's email package: a table of Postings option, sender (subscriber, non-subscriber,
banned, pending, posts field values, the owner by authentication and by a forged return
path), size, format and charset against the outcome (posted, held in "/approval", refused
with its text in the report the poster gets); automatic postings; the list's archive; the
counters a posting wrote read back after a restart; a name the administrator types without a
domain subscribed in the list's domain, so that its owner's own mail finds the line; the
postings a removed list held for approval named in the log."""

import glob
import imaplib
import os
import re
import unittest

from list_rig import DOMAIN, ListRig, message, report_text, subjects
from pelum_server import wait_until

NOT_SUBSCRIBED = "You cannot post messages because you are not subscribed to this list"
NOT_ALLOWED = "You are not allowed to post messages to this list"


def set_field(rig, name, address, index, value):
    """Writes one field of a subscriber line in place (the same width)."""
    path = os.path.join(rig.lists_folder(), name + ".list")
    with open(path, "r+b") as f:
        lines = f.read().split(b"\n")
        for i, line in enumerate(lines):
            fields = line.split(b"\t")
            if fields[0] == address.encode():
                fields[index] = value.encode()
                lines[i] = b"\t".join(fields)
        f.seek(0)
        f.write(b"\n".join(lines))


class PostingTable(unittest.TestCase):
    def test_posting_table(self):
        senders = ["r%d" % n for n in range(30)]
        with ListRig(["owner", "ann"] + senders) as rig:
            common = 'Store = YES; Confirmation = NO;'
            rig.make_list("subs", options=common + ' Postings = "from subscribers"; SizeLimit = 30K; '
                          'Format = "text only"; CheckCharset = YES; Charset = ISO-8859-1; '
                          'OwnerCheck = Authentication;', feed=["ann"])
            rig.make_list("mods", options=common + " Postings = moderated;", feed=["ann"])
            rig.make_list("anyb", options=common + ' Postings = "from anybody"; Format = "plain text only";',
                          feed=["ann"])
            rig.make_list("owners", options=common + ' Postings = "from owner only"; OwnerCheck = Return-Path;',
                          feed=["ann"])
            rig.make_list("alt", options=common + ' Postings = "from anybody"; Format = "text alternative";',
                          feed=["ann"])
            plain = None
            big = "x" * 76 + "\n"
            alternative = ("multipart/alternative; boundary=b1",
                           "--b1\nContent-Type: text/plain\n\nplain\n--b1\nContent-Type: text/html\n\n<p>x</p>\n--b1--\n")
            mixed = ("multipart/mixed; boundary=b2", "--b2\nContent-Type: text/plain\n\nplain\n--b2--\n")
            # (list, sender, how it is subscribed, posts field, how it is sent, content, outcome)
            rows = [
                ("subs", "r0", "feed", None, None, plain, "posted"),
                ("subs", "r1", None, None, None, plain, NOT_SUBSCRIBED),
                ("subs", "r2", "banned", None, None, plain, NOT_ALLOWED),
                ("subs", "r3", "subscribe", None, None, plain, NOT_SUBSCRIBED),
                ("subs", "r4", "feed", "-000003", None, plain, "held"),
                ("subs", "r5", "feed", "-010001", None, plain, NOT_ALLOWED),
                ("subs", "r6", "feed", "-010000", None, plain, "held"),
                ("subs", "owner", None, None, "auth", plain, "posted"),
                ("subs", "owner", None, None, "forged", plain, NOT_SUBSCRIBED),
                ("subs", "r7", "feed", None, None, ("text/plain", big * 410), "Your message size (31K) is bigger than\n"
                 " the allowed maximum for the list (30K)"),
                ("subs", "r8", "feed", None, None, ("application/pdf", "%PDF\n"),
                 "Your message cannot be posted.\n It has the content-type: application/pdf,\n"
                 " and this list accepts text only"),
                ("subs", "r9", "feed", None, None, ("text/plain; charset=koi8-r", "text\n"),
                 "Your message cannot be posted.\n It is composed using the 'KOI8-R' character set,\n"
                 " and this list accepts ISO-8859-1 only"),
                ("subs", "r10", "feed", None, None, ("text/html; charset=koi8-r", "<p>x</p>\n"), "posted"),
                ("subs", "r11", "feed", None, None, ("text/plain; charset=iso-8859-1", "text\n"), "posted"),
                ("mods", "r12", "feed", None, None, plain, "held"),
                ("anyb", "r13", None, None, None, plain, "posted"),
                ("anyb", "r14", None, None, None, ("text/html", "<p>x</p>\n"),
                 "Your message cannot be posted.\n It has the content-type: text/html,\n"
                 " and this list accepts plain text only"),
                ("anyb", "r15", "feed", "-010001", None, plain, "posted"),
                ("anyb", "r16", "banned", None, None, plain, NOT_ALLOWED),
                ("owners", "r17", "feed", None, None, plain, NOT_ALLOWED),
                ("owners", "owner", None, None, "forged", plain, "posted"),
                ("alt", "r18", None, None, None, alternative, "posted"),
                ("alt", "r19", None, None, None, mixed,
                 "Your message cannot be posted.\n It has the content-type: multipart/mixed,\n"
                 " and this list accepts text alternative"),
                ("subs", "r20", "feed", None, "Auto-Submitted: no\n", plain, "posted"),
                ("subs", "r21", "feed", None, "Auto-Submitted: auto-replied\n", plain, "dropped"),
                ("subs", "r22", "feed", None, "Precedence: bulk\n", plain, "dropped"),
                # Another list's copy is a posting; an automatic answer marked as list mail too
                # is not.
                ("subs", "r23", "feed", None, "Precedence: list\nList-Id: <other.far.test>\n", plain, "posted"),
                ("subs", "r24", "feed", None, "Precedence: list\nAuto-Submitted: auto-replied\n", plain, "dropped"),
                ("subs", "r25", None, None, "X-Mailing-List: other@far.test\n", plain, NOT_SUBSCRIBED),
            ]
            for name, sender, mode, posts, _, _, _ in rows:
                address = "%s@%s" % (sender, DOMAIN)
                if mode:
                    rig.subscribe(name, "feed" if mode == "subscribe" else mode, sender)
                if mode == "subscribe":
                    set_field(rig, name, address, 1, "s___")
                if posts:
                    set_field(rig, name, address, 4, posts)
            for n, (name, sender, _, _, how, content, _) in enumerate(rows):
                subject = "row %d" % n
                headers = how if how and ":" in how else ""
                content_type, body = content if content else (None, "hello\n")
                text = message("%s@%s" % (sender, DOMAIN), subject, body, headers=headers,
                               content_type=content_type, to="%s@%s" % (name, DOMAIN))
                rig.send(sender, [name], text, login=sender if how == "auth" else None)
            self.assertTrue(rig.queue_idle())

            archive = {name: subjects(rig.mailbox("owner", name)) for name in ("subs", "mods", "anyb", "owners", "alt")}
            approval = {name: subjects(rig.mailbox("owner", name + "/approval")) for name in archive}
            feed = subjects(rig.mailbox("ann"))
            for n, (name, sender, _, posts, _, _, outcome) in enumerate(rows):
                subject = "row %d" % n
                case = (n, name, sender, outcome)
                self.assertEqual(archive[name].count(subject), outcome == "posted", case)
                self.assertEqual(approval[name].count(subject), outcome == "held", case)
                self.assertEqual(sum(s.endswith(subject) for s in feed), outcome == "posted", case)
                if outcome in ("posted", "held", "dropped"):
                    if sender != "owner":
                        reports = [m for m in rig.mailbox(sender) if str(m["From"]).startswith("MAILER-DAEMON")]
                        self.assertEqual(reports, [], case)
                    continue
                reports = rig.wait_mailbox(sender, 1, timeout=20)
                self.assertIsNotNone(reports, case)
                texts = [report_text(m) for m in reports
                         if str(m["From"]).startswith("MAILER-DAEMON") and str(m["Subject"]).endswith(subject)]
                self.assertEqual(len(texts), 1, case)
                self.assertIn(outcome, texts[0].replace("\r\n", "\n"), case)
            # The posts field counts a posting from an unmoderated subscriber and stays for
            # held ones and for "Moderate All".
            lines = {}
            with open(os.path.join(rig.lists_folder(), "subs.list"), encoding="latin-1") as f:
                for line in f:
                    fields = line.split("\t")
                    lines[fields[0].split("@")[0]] = fields[4]
            self.assertEqual((lines["r0"], lines["r4"], lines["r6"]), ("0000001", "-000003", "-010000"))
            self.assertNotIn("+++", rig.server.log_text())


class InfoAcrossARestart(unittest.TestCase):
    def test_the_info_a_posting_wrote_reads_back(self):
        # A posting before the list's first cleanup writes its counters with no cleanup yet.
        with ListRig(["owner", "ann"]) as rig:
            rig.make_list("team", options="Confirmation = NO;", feed=["ann"])
            rig.send("owner", ["team"], message("owner@" + DOMAIN, "first"))
            self.assertIsNotNone(rig.wait_mailbox("ann", 1))
            with open(os.path.join(rig.lists_folder(), "team.info"), "rb") as f:
                self.assertIn(b"CollectedMessages", f.read())
            rig.mail.stop()
            mark = rig.server.log_mark()
            rig.mail.start()
            log = rig.server.log_text_since(mark)
            self.assertNotIn("Failed to restore the Info", log)
            self.assertNotIn("is not a date", log)


class HeldPostingsOfARemovedList(unittest.TestCase):
    def test_removing_a_list_logs_the_postings_it_held(self):
        with ListRig(["owner", "ann"]) as rig:
            rig.make_list("mod", options="Postings = moderated;", feed=["ann"])
            rig.make_list("calm", options="Postings = moderated;", feed=["ann"])
            for subject in ("first held", "second held"):
                rig.send("ann", ["mod"], message("ann@" + DOMAIN, subject, to="mod@" + DOMAIN))
            self.assertIsNotNone(rig.wait_mailbox("owner", 2, "mod/approval"))
            mark = rig.server.log_mark()
            rig.admin.ok("DELETELIST mod@" + DOMAIN)
            rig.admin.ok("DELETELIST calm@" + DOMAIN)
            self.assertTrue(rig.server.wait_for_log(r"List 'calm' removed", since=mark))
            log = rig.server.log_text_since(mark)
            self.assertEqual(len(re.findall(r"List\(mod@%s\) removing 2 postings waiting for approval" % DOMAIN, log)), 1, log)
            self.assertNotIn("calm@%s) removing" % DOMAIN, log)


if __name__ == "__main__":
    unittest.main()


class NameTypedWithoutDomain(unittest.TestCase):
    def test_a_bare_name_from_the_admin_is_a_member_of_the_lists_domain(self):
        with ListRig(["owner", "ann"]) as rig:
            main = rig.mail.domain
            for name in ("keeper", "bea", "carl"):
                rig.admin.ok("CREATEACCOUNT %s@%s {Password = %spass;}" % (name, main, name))
            rig.admin.ok("CREATELIST home@%s FOR keeper" % main)
            rig.admin.ok('UPDATELIST home@%s {Confirmation = NO; Postings = "from subscribers";}' % main)
            rig.make_list("subs", options="Confirmation = NO;")
            home = glob.glob(rig.server.path("**", "home.list"), recursive=True)[0]

            def modes(path=home):
                with open(path, encoding="utf-8") as f:
                    return {line.split("\t")[0]: line.split("\t")[1] for line in f if line.strip()}

            # A line written earlier without a domain stays as it is and is still found.
            rig.admin.ok("LIST home@%s feed SILENTLY carl@%s" % (main, main))
            with open(home, encoding="utf-8") as f:
                text = f.read()
            with open(home, "w", encoding="utf-8") as f:
                f.write(text.replace("carl@%s\t" % main, "carl\t"))
            rig.admin.ok("LIST home@%s digest SILENTLY carl" % main)
            self.assertEqual(modes(), {"carl": "d___"})

            rig.admin.ok("LIST home@%s feed SILENTLY bea" % main)
            rig.admin.ok("LIST subs@%s feed SILENTLY ann" % DOMAIN)
            self.assertEqual(modes(), {"carl": "d___", "bea@" + main: "f___"})
            self.assertEqual(modes(os.path.join(rig.lists_folder(), "subs.list")), {"ann@" + DOMAIN: "f___"})

            # Her own mail finds her line: she may post, and "-off" takes her off.
            rig.send("bea@" + main, ["home@" + main], message("bea@" + main, "from bea", to="home@" + main))
            client = imaplib.IMAP4("127.0.0.1", rig.mail.imap_port, timeout=30)
            client.login("bea@" + main, "beapass")
            self.assertTrue(wait_until(lambda: client.select("INBOX", readonly=True)[1][0] == b"1",
                                       timeout=30, interval=0.3))
            client.logout()
            rig.send("bea@" + main, ["home-off@" + main], message("bea@" + main, "leave", to="home-off@" + main))
            self.assertTrue(wait_until(lambda: modes().get("bea@" + main) == "u___", timeout=30, interval=0.3),
                            modes())
