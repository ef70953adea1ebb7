"""Rules against the real server, with messages dropped into "Submitted": a server-wide rule and
an account rule file messages into mailboxes, an account rule redirects, replies (a vacation
answer goes once per sender and never to bulk mail) and rejects; a subject put into a reply's own
header lines adds no recipients; a copy that comes back to the account whose rules sent it on
(two accounts forwarding or mirroring to each other, an account redirecting to itself, a
server-wide redirect whose copy meets it again) goes no further, and no reaction answers an
automatic answer; hostile "Execute" commands never run anything outside the program folder. Mail to "all" reaches every account. The 'From' Name is the phrase
of the From address, never a comment inside it. A vacation answer goes to a person once even
when each message brings a new return path, and an account's memory of answered senders, once
full, forgets the one answered longest ago; a non-ASCII RealName leaves in RFC 2047 words. An
answer folds a long subject, a line holding encoded words within 76, and no answer goes to a
mail system's or a list's own address, nor to a group."""

import email.header
import glob
import os
import pwd
import re
import shutil
import stat
import tempfile
import time
import unittest

from pelum_plist import plist_text, read_plist, write_plist
from pelum_server import MailServer, wait_until

ACCOUNTS = ("ann", "bob", "carl", "dora", "erin")
REAL_NAME = "Ånna Ærø Ødegård-Ünal (Çelik) Þór"


def rule(priority, name, conditions, actions):
    return [str(priority), name, conditions, actions]


def subject_is(pattern):
    return ["Subject", "is", pattern]


class Rules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Logging everything, a loop's burst of lines outgrows the log's ring whenever its writer
        # is left unscheduled for a moment, and the lines the cases wait for are lost; the rules'
        # own level 4 still shows the programs they launch.
        cls.server = MailServer(log_all=False)
        server = cls.server
        cls.domain = "rules.example"
        server.write_settings("Main", {"DomainName": cls.domain, "EnqueuerLogLevel": "4"})
        server.start()
        server.stop()
        # The program folder (reachable by an unprivileged user) and a folder programs may write.
        cls.outside = tempfile.mkdtemp(prefix="pelum-rules-")
        os.chmod(cls.outside, 0o755)
        cls.apps = os.path.join(cls.outside, "apps")
        cls.out = os.path.join(cls.outside, "out")
        os.makedirs(cls.apps)
        os.makedirs(cls.out)
        os.chmod(cls.apps, 0o755)
        os.chmod(cls.out, 0o777)
        recorder = os.path.join(cls.apps, "rec")
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\nn=$(date +%%s%%N)\nprintf '%%s\\n' \"$@\" > %s/args.$n\ncat > %s/input.$n\n"
                    % (cls.out, cls.out))
        later = os.path.join(cls.apps, "later")
        with open(later, "w") as f:
            f.write("#!/bin/sh\ncat >/dev/null\nexit 75\n")
        complainer = os.path.join(cls.apps, "complain")
        with open(complainer, "w") as f:
            f.write("#!/bin/sh\ncat >/dev/null\necho 'spam found' >&2\n")
        # A program beside the folder: running it would leave a mark.
        evil = os.path.join(cls.outside, "evil")
        with open(evil, "w") as f:
            f.write("#!/bin/sh\ntouch %s/EVIL\n" % cls.out)
        for path in (recorder, complainer, later, evil):
            os.chmod(path, 0o755)
        pipe = {"AppDirectory": cls.apps, "PollInterval": "1"}
        if os.geteuid() == 0:
            pipe["ProgramUser"] = "daemon"
        server.write_settings("PIPE", pipe)

        d = cls.domain
        hostile = ["../evil", "/bin/sh -c %s/evil" % cls.outside, "rec;%s/evil" % cls.outside,
                   "rec $(%s/evil)" % cls.outside, "rec `%s/evil`" % cls.outside, "rec | ../evil",
                   ".evil", "~/evil", "rec " + "a" * 5000, "x" * 3000,
                   "rec ../evil", "\"rec\" x"]
        cls.hostile = hostile
        server_rules = [rule(20, "file-server", [subject_is("server-file")],
                             [["Store in", "~dora/Filed"], ["Discard"]])]
        for n, command in enumerate(hostile):
            server_rules.append(rule(10, "hostile%d" % n, [subject_is("hostile-%d" % n)], [["Execute", command]]))
        server_rules.append(rule(10, "urgent", [subject_is("*urgent*")], [["Redirect to", "carl@" + d]]))
        server_rules.append(rule(10, "complain", [subject_is("complain")], [["Execute", "complain"]]))
        server_rules.append(rule(10, "later", [subject_is("try later")], [["Execute", "later"]]))
        server.write_settings("Rules", server_rules)

        rules = {
            "ann": [
                rule(30, "archive", [subject_is("acct-file")], [["Mark", "Read, Flagged"], ["Store in", "Archive"], ["Discard"]]),
                rule(20, "redirect", [subject_is("redir")], [["Redirect to", "bob@" + d]]),
                rule(20, "vacation", [subject_is("vacation*")], [["Reply with", "I am away: ^S"]]),
                rule(20, "reject", [subject_is("reject-me")], [["Reject with", "Go away"]]),
                rule(20, "loop", [subject_is("*loop*")], [["Forward to", "bob@" + d]]),
                rule(20, "mirror", [subject_is("*mirror*")], [["Mirror to", "bob@" + d]]),
                rule(25, "by name", [["'From' Name", "is", "Boss*"]], [["Store in", "Boss"], ["Discard"]]),
                # The folder as the mailbox lists show it and the user types it, not as stored.
                rule(30, "typed name", [subject_is("acct-typed")],
                     [["Store in", "B\u00fccher-\u00c4rger".encode("utf-8").decode("latin-1")], ["Discard"]]),
                rule(20, "react", [subject_is("*noted*")], [["React with", "To: carl@%s\nSubject: seen ^S\n\nok\n" % d]]),
                rule(20, "full", [subject_is("*away*")], [["Reply with", "+Subject: away ^S\n\nI am away\n"]]),
                rule(20, "ping", [subject_is("*ping*")], [["React with", "To: bob@%s\nSubject: ping back\n\nseen\n" % d]]),
                rule(20, "relay", [subject_is("*relay*")], [["Forward to", "bob@" + d]]),
            ],
            "bob": [rule(20, "loop", [subject_is("*loop*")], [["Forward to", "ann@" + d]]),
                    rule(20, "mirror", [subject_is("*mirror*")], [["Mirror to", "ann@" + d]]),
                    rule(20, "ping", [subject_is("*ping*")], [["React with", "To: ann@%s\nSubject: ping again\n\nseen\n" % d]]),
                    rule(20, "relay", [subject_is("*relay*")], [["React with", "To: ann@%s\nSubject: relay back\n\nok\n" % d]])],
            "dora": [rule(20, "self", [subject_is("to myself")], [["Redirect to", "dora@" + d], ["Discard"]]),
                     # Two rules reading the message's header lines: the second still finds its line.
                     rule(30, "never", [["Header Field", "is", "X-Never: *"]], [["Discard"]]),
                     rule(25, "flagged", [["Header Field", "is", "x-flag: YES"]], [["Store in", "Filed"], ["Discard"]])],
            # Typed in UTF-8 on the rule page; subjects arrive in RFC 2047 words of any charset.
            "erin": [rule(20, "typed", [subject_is("*Urlaubs\u00fcbersicht*".encode("utf-8").decode("latin-1"))],
                          [["Store in", "Sorted"], ["Discard"]]),
                     rule(20, "away", [subject_is("erin away*")], [["Reply with", "Erin is away"]])],
        }
        for name in ACCOUNTS:
            folder = server.path("Accounts", name + ".macnt")
            os.makedirs(folder, mode=0o700)
            settings = {"Password": "secret-" + name}
            if name in rules:
                settings["Rules"] = rules[name]
            if name == "ann":
                settings["RealName"] = REAL_NAME.encode("utf-8").decode("latin-1")
            with open(os.path.join(folder, "account.settings"), "w", encoding="latin-1") as f:
                f.write(plist_text(settings) + "\n")
        with open(server.path("Accounts", "Settings", "groups.data"), "w") as f:
            f.write(plist_text({"crew": {"Members": ["ann", "carl"], "Expand": "YES", "SetReplyTo": "YES",
                                         "RemoveToAndCc": "YES"}}) + "\n")
        for name, box in [(a, "INBOX") for a in ACCOUNTS] + [("ann", "Archive"), ("ann", "Boss"), ("dora", "Filed"),
                                                             ("ann", "B&APw-cher-&AMQ-rger"), ("erin", "Sorted")]:
            open(server.path("Accounts", name + ".macnt", box + ".mbox"), "w").close()
        server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()
        shutil.rmtree(cls.outside, ignore_errors=True)

    counter = 0

    def drop(self, text):
        Rules.counter += 1
        folder = self.server.path("Submitted")
        temporary = os.path.join(folder, "m%d.tmp" % Rules.counter)
        with open(temporary, "w") as f:
            f.write(text)
        os.rename(temporary, os.path.join(folder, "m%d.sub" % Rules.counter))

    def message(self, sender, to, subject, extra=""):
        d = self.domain
        self.drop("From: %s@%s\nTo: %s@%s\nSubject: %s\n%s\nbody of %s\n" % (sender, d, to, d, subject, extra, subject))

    def mailbox(self, account, box="INBOX"):
        path = self.server.path("Accounts", account + ".macnt", box + ".mbox")
        if not os.path.exists(path):
            return []
        with open(path, encoding="latin-1") as f:
            text = f.read()
        return [m for m in re.split(r"(?m)^From ", text) if m.strip()]

    def wait_for(self, account, predicate, box="INBOX", timeout=60):
        def found():
            hits = [m for m in self.mailbox(account, box) if predicate(m)]
            return hits or None
        return wait_until(found, timeout=timeout, interval=0.2) or []

    def test_server_and_account_rules_file_into_mailboxes(self):
        self.message("carl", "dora", "server-file")
        self.message("carl", "ann", "acct-file")
        self.message("carl", "ann", "plain")
        self.message("carl", "ann", "acct-typed")
        self.message("carl", "dora", "header flagged", "X-Flag: yes\n")
        self.assertTrue(self.wait_for("dora", lambda m: "Subject: server-file" in m, box="Filed"))
        self.assertTrue(self.wait_for("dora", lambda m: "Subject: header flagged" in m, box="Filed"))
        self.assertTrue(self.wait_for("ann", lambda m: "Subject: acct-typed" in m, box="B&APw-cher-&AMQ-rger"))
        archived = self.wait_for("ann", lambda m: "Subject: acct-file" in m, box="Archive")
        self.assertTrue(archived)
        self.assertTrue(self.wait_for("ann", lambda m: "Subject: plain" in m))
        # Discarded after filing: not in the INBOX as well.
        self.assertFalse([m for m in self.mailbox("dora") if "Subject: server-file" in m or "header flagged" in m])
        self.assertFalse([m for m in self.mailbox("ann") if "Subject: acct-file" in m or "Subject: acct-typed" in m])
        # Marked "Read, Flagged": the separator line's flag field.
        flags = re.match(r"[^\n]*\(([A-Z_]{8})-\d{12}\)", archived[0]).group(1)
        self.assertIn("S", flags)
        self.assertIn("F", flags)

    def test_a_subject_rule_typed_in_utf8_matches_encoded_subjects_of_any_length(self):
        d = self.domain
        subjects = {"short": "Urlaubs\u00fcbersicht f\u00fcr M\u00e4rz",
                    # Folded into two words: the matching one starts past the first 100 bytes.
                    "long": "R\u00fcckfrage zur Abrechnung f\u00fcr M\u00e4rz \u2014 \u00dcberstunden und "
                            "Urlaubs\u00fcbersicht"}
        charsets = {"short": "iso-8859-1", "long": "utf-8"}
        for key, text in subjects.items():
            encoded = email.header.Header(text, charsets[key], header_name="Subject").encode()
            self.drop("From: carl@%s\nTo: erin@%s\nSubject: %s\nX-Case: %s\n\nx\n" % (d, d, encoded, key))
        self.drop("From: carl@%s\nTo: erin@%s\nSubject: =?utf-8?q?Urlaub=C3=BCbersicht_da?=\n"
                  "X-Case: plural\n\nx\n" % (d, d))
        for key in ("short", "long"):
            self.assertTrue(self.wait_for("erin", lambda m: "X-Case: %s" % key in m, box="Sorted"), key)
        self.assertTrue(self.wait_for("erin", lambda m: "X-Case: plural" in m))
        self.assertFalse([m for m in self.mailbox("erin") if re.search(r"X-Case: (short|long)", m)])

    def test_from_name_is_the_phrase_not_a_comment_inside_the_address(self):
        d = self.domain
        self.drop("From: Boss Person <carl@%s>\nTo: ann@%s\nSubject: named\n\nx\n" % (d, d))
        self.drop("From: <carl (Boss) @%s>\nTo: ann@%s\nSubject: commented\n\nx\n" % (d, d))
        self.assertTrue(self.wait_for("ann", lambda m: "Subject: named" in m, box="Boss"))
        self.assertTrue(self.wait_for("ann", lambda m: "Subject: commented" in m))
        self.assertFalse([m for m in self.mailbox("ann", "Boss") if "Subject: commented" in m])

    def test_redirect_and_reject(self):
        self.message("carl", "ann", "redir")
        copy = self.wait_for("bob", lambda m: "Subject: redir" in m)
        self.assertTrue(copy)
        self.assertIn("X-Autogenerated: Redirect", copy[0])
        self.assertRegex(copy[0], r"(?m)^Sender: <ann@")
        self.assertRegex(copy[0], r"(?m)^X-Original-To: ")
        # The original reaches ann as well.
        self.assertTrue(self.wait_for("ann", lambda m: "Subject: redir" in m))

        self.message("carl", "ann", "reject-me")
        report = self.wait_for("carl", lambda m: "Go away" in m)
        self.assertTrue(report, self.server.log_text()[-3000:])
        self.assertFalse([m for m in self.mailbox("ann") if "Subject: reject-me" in m])

    def test_vacation_answers_once_per_sender_and_never_bulk_mail(self):
        self.message("dora", "ann", "vacation bulk", "Precedence: bulk\n")
        self.message("dora", "ann", "vacation list", "List-Id: <news.example.org>\n")
        # A list that names only where to post (RFC 2369) is a list all the same.
        self.message("dora", "ann", "vacation post", "List-Post: <mailto:news@example.org>\n")
        self.assertTrue(self.wait_for("ann", lambda m: "Subject: vacation list" in m))
        self.assertTrue(self.wait_for("ann", lambda m: "Subject: vacation post" in m))
        self.message("dora", "ann", "vacation one")
        replies = self.wait_for("dora", lambda m: "X-Autogenerated: Reply" in m)
        self.assertEqual(len(replies), 1)
        self.assertIn("Subject: Re: vacation one", replies[0])
        self.assertIn("I am away: vacation one", replies[0])
        self.assertRegex(replies[0], r"(?m)^Return-Path: <>$")
        self.message("dora", "ann", "vacation two")
        self.assertTrue(self.wait_for("ann", lambda m: "Subject: vacation two" in m))
        self.assertTrue(self.server.wait_for_log(r"Reply already sent to", timeout=30))
        # Remembered across a restart, in the account's info.
        with open(self.server.path("Accounts", "ann.macnt", "account.info"), encoding="latin-1") as f:
            self.assertIn("#AutoReplies", f.read())
        self.server.stop()
        self.server.start()
        self.message("dora", "ann", "vacation three")
        self.assertTrue(self.wait_for("ann", lambda m: "Subject: vacation three" in m))
        time.sleep(1)
        self.assertEqual(len([m for m in self.mailbox("dora") if "X-Autogenerated: Reply" in m]), 1)

    def test_vacation_answers_a_person_once_whatever_return_path_carries_the_mail(self):
        # A forwarder that rewrites the return path gives each message a new one; the answer
        # still goes to the From address, and only once.
        for n in range(3):
            self.drop("Return-Path: <srs%d=bob=rules.example@fwd.example>\nFrom: Bob <bob@%s>\nTo: ann@%s\n"
                      "Subject: vacation forwarded %d\n\nx\n" % (n, self.domain, self.domain, n))
        self.assertTrue(self.wait_for("ann", lambda m: "Subject: vacation forwarded 2" in m))
        self.assertTrue(self.wait_for("bob", lambda m: "I am away: vacation forwarded" in m))
        self.assertTrue(self.server.wait_for_log(r"Reply already sent to <bob@", timeout=30))
        time.sleep(1)
        self.assertEqual(len([m for m in self.mailbox("bob") if "I am away: vacation forwarded" in m]), 1)

    def test_a_full_reply_memory_forgets_its_oldest_sender_not_the_first_by_name(self):
        sent = r"rule 'away'\(Reply\) -> "

        def ask(sender, n, replies):
            self.drop("From: %s@%s\nTo: erin@%s\nSubject: erin away %d\n\nx\n" % (sender, self.domain, self.domain, n))
            self.assertTrue(wait_until(lambda: len(re.findall(sent, self.server.log_text_since(mark))) >= replies,
                                       timeout=60), sender)

        mark = self.server.log_mark()
        ask("aaa", 1, 1)
        # The memory filled up to one short of its 2000 senders, all answered before aaa.
        self.server.stop()
        info_path = self.server.path("Accounts", "erin.macnt", "account.info")
        info = read_plist(info_path)
        kept = info["#AutoReplies"]
        answered = int(kept["away <aaa@%s>" % self.domain])
        for n in range(1998):
            kept["away <zz%04d@%s>" % (n, self.domain)] = str(answered - 100)
        write_plist(info_path, info)
        mark = self.server.log_mark()
        self.server.start()
        ask("bbb", 2, 1)
        ask("ccc", 3, 2)
        self.drop("From: aaa@%s\nTo: erin@%s\nSubject: erin away 4\n\nx\n" % (self.domain, self.domain))
        self.assertTrue(self.server.wait_for_log(r"Reply already sent to <aaa@", timeout=60, since=mark))
        self.assertEqual(len(re.findall(sent, self.server.log_text_since(mark))), 2)

    def test_a_non_ascii_real_name_goes_out_as_encoded_words(self):
        d = self.domain
        self.drop("From: carl@%s\nTo: ann@%s\nSubject: vacation named\n\nx\n" % (d, d))
        self.drop("From: carl@%s\nTo: ann@%s\nSubject: redir\n\nnamed copy\n" % (d, d))
        reply = self.wait_for("carl", lambda m: "I am away: vacation named" in m)
        copy = self.wait_for("bob", lambda m: "named copy" in m)
        self.assertTrue(reply and copy)
        for text in (reply[0], copy[0]):
            header = text.split("\n\n")[0]
            self.assertTrue(header.isascii(), header)
        # The name takes more than one encoded word: decoded as RFC 2047 reads them, folded
        # between the words so that no line holding one passes 76 (RFC 2047 2).
        decoded = lambda words: str(email.header.make_header(email.header.decode_header(words)))

        def whole(text, name):
            found = re.search(r"(?m)^%s: .*(?:\n[ \t].*)*" % name, text.split("\n\n")[0]).group(0)
            self.assertLessEqual(max(len(line) for line in found.split("\n")), 76, found)
            return re.sub(r"\n(?=[ \t])", "", found)
        phrase = re.fullmatch(r"From: (.*) <ann@%s>" % re.escape(d), whole(reply[0], "From")).group(1)
        self.assertEqual(decoded(phrase), REAL_NAME)
        comment = re.fullmatch(r"Sender: <ann@[^>]+> \((.*)\)", whole(copy[0], "Sender")).group(1)
        self.assertEqual(decoded(comment), REAL_NAME)

    def test_an_answer_folds_a_long_subject(self):
        d = self.domain
        # Thirty folded words: joined, the subject takes some 1800 characters.
        words = "\n ".join("fold%02d-abcdefghijklmnopqrstuvwxyz-abcdefghijklmnopqrstuvwxyz" % i for i in range(30))
        for word in ("vacation", "away", "noted"):
            self.drop("From: erin@%s\nTo: ann@%s\nSubject: %s %s\n\nx\n" % (d, d, word, words))
        for word, subject in (("vacation", "Re: vacation"), ("away", "away away"), ("noted", "seen noted")):
            found = self.wait_for("erin" if word != "noted" else "carl",
                                  lambda m: re.search(r"(?m)^Subject: %s\s+fold00" % subject, m))
            self.assertTrue(found, word)
            header = found[0].split("\n\n")[0]
            field = re.search(r"(?m)^Subject: (.*(?:\n[ \t].*)*)", header).group(1)
            self.assertEqual(re.sub(r"\n(?=[ \t])", "", field), subject + " " + words.replace("\n", ""))
            self.assertLessEqual(max(len(line) for line in field.split("\n")), 78 - len("Subject: "), word)
            self.assertLessEqual(max(len(line) for line in header.split("\n")), 998, word)

    def test_an_answer_keeps_lines_with_encoded_words_within_76(self):
        # A non-ASCII subject that its own Subject line repeats: the first word after
        # "Subject: " and every later one keep to 76 characters a line (RFC 2047 2).
        d = self.domain
        subject = "noted Grüße aus dem Büro für Öffentlichkeitsarbeit und Kommunikation, wide"
        self.drop("From: bob@%s\nTo: ann@%s\nSubject: %s\n\nx\n"
                  % (d, d, email.header.Header(subject, "utf-8", header_name="Subject").encode()))

        def field(message):
            found = re.search(r"(?m)^Subject: (.*(?:\n[ \t].*)*)", message.split("\n\n")[0])
            return found.group(0) if found else ""

        def decoded(line):
            value = line.replace("\n", "").split(":", 1)[1].lstrip(" ")
            return "".join(b.decode(c or "ascii") for b, c in email.header.decode_header(value))
        found = self.wait_for("carl", lambda m: "=?utf-8?" in field(m) and decoded(field(m)) == "seen " + subject)
        self.assertTrue(found, self.mailbox("carl"))
        lines = field(found[0]).split("\n")
        self.assertGreater(len(lines), 1, lines)
        self.assertLessEqual(max(len(line) for line in lines), 76, lines)

    def test_no_answer_to_a_mail_system_or_a_list_address(self):
        d = self.domain
        mark = self.server.log_mark()
        senders = ("MAILER-DAEMON@other.example", "Owner-News@other.example", "news-request@other.example")
        for n, sender in enumerate(senders):
            self.drop("Return-Path: <%s>\nFrom: %s\nTo: ann@%s\nSubject: vacation robot %d\n\nx\n" % (sender, sender, d, n))
        # The list's return path with its poster's From: list mail all the same.
        self.drop("Return-Path: <owner-news@other.example>\nFrom: erin@%s\nTo: ann@%s\nSubject: vacation robot 3\n\nx\n"
                  % (d, d))
        # A group's copy asks for replies to the group: an answer would reach every member.
        self.drop("From: erin@%s\nTo: crew@%s\nSubject: vacation robot 4\n\nx\n" % (d, d))
        for n in range(5):
            self.assertTrue(self.wait_for("ann", lambda m: "Subject: vacation robot %d" % n in m))
        self.assertTrue(self.wait_for("carl", lambda m: "Subject: vacation robot 4" in m))
        self.assertTrue(wait_until(lambda: len(re.findall(r"'vacation' action #0: no Reply: ",
                                                          self.server.log_text_since(mark))) >= 5, timeout=30))
        self.assertNotIn("'vacation'(Reply) ->", self.server.log_text_since(mark))
        for account in ("erin", "carl", "ann"):
            self.assertFalse([m for m in self.mailbox(account) if "I am away: vacation robot" in m], account)

    def test_a_subject_never_adds_recipients_to_a_text_that_names_them(self):
        d = self.domain
        # An encoded line break in the subject would put a Bcc line into the text's header.
        for word in ("noted", "away"):
            self.drop("From: carl@%s\nTo: ann@%s\nSubject: =?us-ascii?Q?%s=0D=0ABcc:_dora@%s?=\n\nx\n" % (d, d, word, d))
        for word in ("seen noted", "away away"):
            answer = self.wait_for("carl", lambda m: re.search(r"(?m)^Subject: %s +Bcc: dora@" % word, m))
            self.assertTrue(answer, word)
        time.sleep(1)
        self.assertFalse([m for m in self.mailbox("dora") if "Bcc: dora@" in m])

    def test_forwarding_loops_end_where_the_copy_comes_back(self):
        self.message("carl", "ann", "a loop")
        self.message("carl", "dora", "to myself")
        self.message("carl", "ann", "a mirror")
        self.message("dora", "bob", "urgent news")
        for source in (r"LOCALRULES\(ann\).*Forward", r"LOCALRULES\(dora\)", r"LOCALRULES\(ann\).*Mirror",
                       r"ENQUEUERRULES"):
            self.assertTrue(self.server.wait_for_log(source + r".*already sent this message on", timeout=60), source)
        counted = (("ann", "a loop"), ("bob", "a loop"), ("dora", "to myself"), ("ann", "a mirror"),
                   ("bob", "a mirror"), ("bob", "urgent news"), ("carl", "urgent news"))

        def counts():
            return [len([m for m in self.mailbox(a) if s in m]) for a, s in counted]
        # ann keeps the message and bob's copy, bob ann's copy; dora's discarding redirect to
        # herself keeps the copy that came back rather than losing the message; the server's
        # redirect of urgent mail sends its own copy on no more.
        expected = [2, 1, 1, 2, 1, 1, 1]
        wait_until(lambda: counts() == expected, timeout=60, interval=0.2)
        time.sleep(2)
        self.assertEqual(counts(), expected)

    def test_reactions_never_answer_automatic_answers(self):
        # Two accounts reacting to each other's mail, and a reaction to a forwarded copy that
        # is forwarded back: each answer is made once and the second reaction is not sent.
        self.message("carl", "ann", "ping")
        self.message("carl", "ann", "relay")
        counted = (("ann", "ping"), ("bob", "ping"), ("ann", "relay"), ("bob", "relay"))

        def counts():
            return [len([m for m in self.mailbox(a) if re.search(r"(?m)^Subject: .*%s" % s, m)]) for a, s in counted]
        # ping: ann keeps the message, bob ann's answer and answers it no more; relay: ann the
        # message and bob's answer, bob the forwarded message and the forwarded answer.
        expected = [1, 1, 2, 2]
        self.assertTrue(self.server.wait_for_log(r"LOCALRULES\(bob\).*'ping'.*no React: the message is", timeout=60))
        self.assertTrue(self.server.wait_for_log(r"LOCALRULES\(bob\).*'relay'.*no React: the message is", timeout=60))
        wait_until(lambda: counts() == expected, timeout=60, interval=0.2)
        time.sleep(2)
        self.assertEqual(counts(), expected)

    def test_a_program_asking_for_a_later_try_keeps_the_message_queued(self):
        self.message("carl", "bob", "try later")
        self.assertTrue(self.server.wait_for_log(r"Rules delayed the message", timeout=30))
        time.sleep(1)
        self.assertFalse([m for m in self.mailbox("bob") if "Subject: try later" in m])
        self.assertFalse([m for m in self.mailbox("carl") if "try later" in m])
        # Neither delivered nor failed: the file stays for the next start.
        texts = []
        for path in glob.glob(self.server.path("Queue", "*.msg")):
            with open(path, encoding="latin-1") as f:
                texts.append(f.read())
        self.assertTrue(any("Subject: try later" in t for t in texts))

    def test_distribution_to_all_accounts(self):
        self.message("carl", "all", "to everyone")
        for name in ACCOUNTS + ("postmaster",):
            self.assertTrue(self.wait_for(name, lambda m: "Subject: to everyone" in m), name)
        self.assertTrue(self.server.wait_for_log(r"DEQUEUER .*delivered", timeout=30))

    def test_hostile_commands_never_leave_the_program_folder(self):
        for n in range(len(self.hostile)):
            self.message("carl", "dora", "hostile-%d" % n)
        self.message("carl", "dora", "complain")
        self.assertTrue(self.wait_for("carl", lambda m: "external processor failed" in m))
        for n in range(len(self.hostile)):
            self.assertTrue(self.server.wait_for_log(r"rule\(hostile%d\) action #0" % n, timeout=60))
        time.sleep(1)
        self.assertFalse(os.path.exists(os.path.join(self.out, "EVIL")))
        # What ran was the folder's own program, with every word a literal argument.
        seen = []
        for path in glob.glob(os.path.join(self.out, "args.*")):
            with open(path) as f:
                seen.append(f.read().splitlines())
        self.assertIn(["$(%s/evil)" % self.outside], seen)
        self.assertIn(["`%s/evil`" % self.outside], seen)
        self.assertIn(["../evil"], seen)
        if os.geteuid() == 0:
            for path in glob.glob(os.path.join(self.out, "input.*")):
                self.assertNotEqual(os.stat(path).st_uid, 0)


if __name__ == "__main__":
    unittest.main()
