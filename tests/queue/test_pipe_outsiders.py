"""The PIPE module and program users against an outsider at its own address (a network
namespace on a veth pair). Without AUTH the outsider cannot write a PIPE address, as recipient
or as return path, in any of its forms, while an alias of the routing table to a program takes
its mail; after AUTH, and from a client host, PIPE recipients are taken. Programs start in the
program folder as the PIPE module's ProgramUser (default "nobody", whose home does not exist),
also for an account rule of an account named like a system user; only a Master administrator
sets a system user for programs (a domain's "OSUserName", the module's "ProgramUser"). A rule's
automatic answer to an outsider goes to no PIPE address the outsider wrote in its header. Needs
root and `ip netns`; skipped otherwise."""

import base64
import glob
import json
import os
import re
import shutil
import smtplib
import tempfile
import time
import unittest

from pelum_plist import plist_text
from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, stop_and_remove, tear_down_if_failed, wait_until
from pelum_veth import VethPair, available, free_net

NET = free_net("10.233")
OURS, OUTSIDE = NET + ".1", NET + ".2"
PAIR = VethPair("pipeout%d" % os.getpid(), OURS, OUTSIDE)
FIRST_PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
DENIED = "you do not have the required access right"

# Runs inside the namespace: each session is SMTP lines or a PWD login and its lines; prints
# the replies, session by session.
CLIENT = r"""
import json, socket, sys
server, plan = sys.argv[1], json.loads(sys.argv[2])
def session(s):
    c = socket.create_connection((server, s["port"]), 30)
    f = c.makefile("rb")
    def reply():
        while True:
            line = f.readline().decode("latin-1").rstrip("\r\n")
            if not line or line[3:4] != "-":
                return line
    def ask(text):
        c.sendall(text.encode("latin-1") + b"\r\n")
        return reply()
    reply()
    if s["kind"] == "pwd":
        ask("USER " + s["user"])
        ask("PASS " + s["password"])
        ask("INLINE")
    answers = [ask(line) for line in s["lines"]]
    c.close()
    return answers
print(json.dumps([session(s) for s in plan]))
"""


@unittest.skipUnless(available(), "needs root and ip netns")
class PipeFromOutside(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = None
        cls.folder = tempfile.mkdtemp(prefix="pelum-pipe-")
        os.chmod(cls.folder, 0o755)
        cls.apps = os.path.join(cls.folder, "apps")
        cls.out = os.path.join(cls.folder, "out")
        os.makedirs(cls.apps)
        os.makedirs(cls.out)
        os.chmod(cls.apps, 0o755)
        os.chmod(cls.out, 0o777)
        # Records who ran it, where, and with which words.
        with open(os.path.join(cls.apps, "rec"), "w") as f:
            f.write("#!/bin/sh\nn=$(date +%%s%%N)\n"
                    "{ echo \"user=$(id -un)\"; echo \"dir=$(pwd)\"; printf 'arg=%%s\\n' \"$@\"; } > %s/run.$n\n"
                    "cat >/dev/null\n" % cls.out)
        os.chmod(os.path.join(cls.apps, "rec"), 0o755)
        with tear_down_if_failed(cls):
            PAIR.up()
            cls.start_server()

    @classmethod
    def start_server(cls):
        cls.smtp_port, cls.pwd_port = free_port(), free_port()
        server = cls.server = MailServer()
        cls.domain = "pipe.test"
        server.write_settings("Main", {"DomainName": cls.domain})
        ports = lambda port: {"MaxInputChannels": "10", "Ports": [
            {"PortNumber": str(port), "PortAddress": a} for a in ("127.0.0.1", OURS)]}
        server.write_settings("SMTP", {"VerifyReturnPath": "nobody", "HoldHosts": ["evil.example"],
                                       "Listener": ports(cls.smtp_port)})
        server.write_settings("PWD", {"Listener": ports(cls.pwd_port)})
        # ProgramUser stays at its default, "nobody".
        server.write_settings("PIPE", {"AppDirectory": cls.apps})
        os.makedirs(server.path("Settings"), exist_ok=True)
        with open(server.path("Settings", "Router.data"), "w") as f:
            f.write("<pipealias> = \"rec alias-words\"@pipe\n")
        server.start()
        cls.password = FIRST_PASSWORD.findall(server.stdout_text())[0]
        for port in (cls.smtp_port, cls.pwd_port):
            server.wait_for_log(r"accepting connections on port %d\(\[%s\]\)" % (port, re.escape(OURS)))
        master = PWDAdmin(cls.pwd_port, "postmaster", cls.password)
        master.ok('CREATEACCOUNT ann {Password = "ann-secret";}')
        master.ok("CREATEDOMAIN other.test")
        master.ok('CREATEACCOUNT boss@other.test {Password = "boss-secret";}')
        master.ok("SETACCOUNTRIGHTS boss@other.test (Domain, CanCreateAccounts, BasicSettings, OSUserName)")
        # A server administrator without the Master right.
        master.ok('CREATEACCOUNT setter {Password = "setter-secret";}')
        master.ok("SETACCOUNTRIGHTS setter (ServerSettings, UserAccounts)")
        master.close()

    @classmethod
    def tearDownClass(cls):
        # A stop that fails still leaves no base, pair or folder behind.
        try:
            stop_and_remove(cls.server)
        finally:
            PAIR.down()
            shutil.rmtree(cls.folder, ignore_errors=True)

    def outside(self, plan):
        return json.loads(PAIR.run_python(CLIENT, OURS, json.dumps(plan)))

    def smtp(self, lines):
        return {"kind": "smtp", "port": self.smtp_port, "lines": lines}

    def runs(self):
        found = []
        for path in sorted(glob.glob(os.path.join(self.out, "run.*"))):
            with open(path) as f:
                lines = f.read().splitlines()
            if len(lines) < 2 or not lines[1].startswith("dir="):
                continue  # still being written
            found.append({"user": lines[0][5:], "dir": lines[1][4:],
                          "args": [l[4:] for l in lines[2:]]})
        return found

    def run_with(self, word, timeout=60):
        hits = wait_until(lambda: [r for r in self.runs() if word in r["args"]], timeout=timeout)
        self.assertTrue(hits, "no program run with %r: %r\n%s" % (word, self.runs(), "\n".join(
            l for l in self.server.log_lines() if "alias" in l or "PIPE" in l)))
        return hits[0]

    def test_outsider_writes_no_pipe_address(self):
        d = self.domain
        refused = ['<"rec from-outside a b"@pipe>', "<rec@pipe>", "<rec@PIPE>",
                   "<\"queue[q1] rec queued\"@pipe>", "<pipe!rec@localhost>", "<rec%%pipe@%s>" % d,
                   "<rec%%pipe@[%s]>" % OURS, "<@%s:rec@pipe>" % d, "<rec@pipe.>"]
        plain = ["EHLO outside.example", "MAIL FROM:<eve@evil.example>"] + \
                ["RCPT TO:" + r for r in refused] + ["RCPT TO:<pipealias@%s>" % d, "DATA",
                                                     "Subject: alias\r\n\r\nto the alias\r\n.", "QUIT"]
        auth = base64.b64encode(b"\0ann\0ann-secret").decode()
        authed = ["EHLO outside.example", "AUTH PLAIN " + auth, "MAIL FROM:<ann@%s>" % d,
                  '<"rec authed"@pipe>', "DATA", "Subject: authed\r\n\r\nx\r\n.", "QUIT"]
        authed[3] = "RCPT TO:" + authed[3]
        bounce = ["EHLO outside.example", 'MAIL FROM:<"rec from-bounce"@pipe>', "RSET",
                  "MAIL FROM:<rec@pipe>", "QUIT"]
        first, second, third = self.outside([self.smtp(plain), self.smtp(authed), self.smtp(bounce)])
        replies = dict(zip(["EHLO", "MAIL"] + refused + ["alias", "DATA", "body", "QUIT"], first))
        self.assertTrue(replies["MAIL"].startswith("250 "), replies)
        for form in refused:
            with self.subTest(form):
                self.assertRegex(replies[form], r"^5\d\d ", replies[form])
        self.assertTrue(replies["alias"].startswith("250 "), replies["alias"])
        self.assertTrue(replies["body"].startswith("250 "), replies["body"])
        self.assertTrue(second[1].startswith("235 "), second)
        self.assertTrue(second[3].startswith("250 "), second)
        self.assertTrue(second[5].startswith("250 "), second)
        self.assertRegex(third[1], r"^5\d\d ")
        self.assertRegex(third[3], r"^5\d\d ")

        # A client host (the server's own address) writes one as before.
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as c:
            c.sendmail("ann@" + d, ['"rec from-client"@pipe'], "Subject: client\r\n\r\nx\r\n")

        for word in ("alias-words", "authed", "from-client"):
            record = self.run_with(word)
            # The default ProgramUser's home ("/nonexistent") is no obstacle.
            self.assertEqual(record["dir"], self.apps)
            self.assertEqual(record["user"], "nobody")
        time.sleep(1)
        words = [w for r in self.runs() for w in r["args"]]
        for word in ("from-outside", "queued", "from-bounce"):
            self.assertNotIn(word, words)
        self.assertFalse([r for r in self.runs() if r["args"] in ([], [""])], self.runs())

    def test_an_automatic_answer_never_writes_a_pipe_address_for_an_outsider(self):
        d = self.domain
        master = PWDAdmin(self.pwd_port, "postmaster", self.password)
        master.ok('CREATEACCOUNT vera {Password = "vera-secret";}')
        master.ok('SETACCOUNTRULES vera ((1, away, ((Subject, is, "away*")), (("Reply with", "I am away"))), '
                  '(1, seen, ((Subject, is, "seen*")), (("React with", "To: ^F\\nSubject: seen\\n\\nseen\\n"))))')
        master.close()
        cases = (("away reply-to", 'Reply-To: "rec via-reply-to"@pipe'),
                 ("away from", 'From: "rec via-from"@pipe'),
                 ("seen from", 'From: "rec via-react"@pipe'))
        sessions = [self.smtp(["EHLO outside.example", "MAIL FROM:<eve%d@evil.example>" % n,
                               "RCPT TO:<vera@%s>" % d, "DATA",
                               "%s\r\nSubject: %s\r\n\r\nx\r\n." % (fields, subject), "QUIT"])
                    for n, (subject, fields) in enumerate(cases)]
        for answers in self.outside(sessions):
            self.assertTrue(answers[4].startswith("250 "), answers)
        # Each rule has answered, or found no one to answer.
        acted = lambda: len(re.findall(r"rule '(?:away|seen)'", self.server.log_text())) >= len(cases)
        self.assertTrue(wait_until(acted, timeout=60))
        time.sleep(1)
        words = [w for r in self.runs() for w in r["args"]]
        for word in ("via-reply-to", "via-from", "via-react"):
            self.assertNotIn(word, words)

    def test_a_list_request_from_an_outsider_never_answers_a_pipe_address(self):
        # The requester is the From field, which SMTP does not check: the reply, a confirmation
        # or later postings to it would run the program the outsider named.
        d = self.domain
        master = PWDAdmin(self.pwd_port, "postmaster", self.password)
        master.ok("CREATELIST news@%s FOR ann" % d)
        master.close()
        mark = self.server.log_mark()
        requests = (("listserver@" + d, "subscribe news\r\n"), ("news-on@" + d, "x\r\n"),
                    ("listserver@" + d, "which\r\n"))
        froms = ("rec@pipe", '"rec"@PIPE', "<rec@pipe>")
        sessions = [self.smtp(["EHLO outside.example", "MAIL FROM:<eve%d@evil.example>" % n,
                               "RCPT TO:<%s>" % to, "DATA",
                               "From: %s\r\nSubject: subscribe\r\n\r\n%s." % (sender, body), "QUIT"])
                    for n, ((to, body), sender) in enumerate(zip(requests, froms))]
        for answers in self.outside(sessions):
            self.assertTrue(answers[4].startswith("250 "), answers)
        handled = lambda: len(re.findall(r"DEQUEUER \[\d+\] LIST\(\S*\)<(?:listserver|news-on)@",
                                         self.server.log_text_since(mark))) >= len(requests)
        self.assertTrue(wait_until(handled, timeout=60), self.server.log_text_since(mark)[-3000:])
        # "rec" without words records one empty word.
        bare = lambda: [r for r in self.runs() if r["args"] in ([], [""])]
        self.assertFalse(wait_until(bare, timeout=5), self.server.log_text_since(mark)[-3000:])
        for path in glob.glob(self.server.path("**", "news.list"), recursive=True):
            with open(path, "rb") as f:
                self.assertNotIn(b"pipe", f.read().lower())

    def test_only_a_master_administrator_sets_a_program_user(self):
        d = "other.test"
        boss = {"kind": "pwd", "port": self.pwd_port, "user": "boss@other.test",
                "password": "boss-secret",
                "lines": ["UPDATEDOMAIN {OSUserName = daemon;}",
                          'CREATEACCOUNT daemon {Password = "daemon-secret";}',
                          "GETDOMAIN"]}
        setter = {"kind": "pwd", "port": self.pwd_port, "user": "setter", "password": "setter-secret",
                  "lines": ["UPDATEMODULE PIPE {ProgramUser = daemon;}",
                            "SETMODULE PIPE {ProgramUser = root;}",
                            "UPDATEDOMAIN other.test {OSUserName = daemon;}",
                            "UPDATEDOMAINDEFAULTS {OSUserName = daemon;}",
                            'CREATEDOMAIN third.test {OSUserName = "*";}',
                            "UPDATEMODULE PIPE {ExecTimeOut = 60;}"]}
        boss_replies, setter_replies = self.outside([boss, setter])
        self.assertEqual(boss_replies[0], "501 " + DENIED)
        self.assertEqual(boss_replies[1], "200 OK")
        self.assertNotIn("OSUserName", boss_replies[2])
        for reply in setter_replies[:5]:
            self.assertEqual(reply, "501 " + DENIED)
        self.assertEqual(setter_replies[5], "200 OK")

        master = PWDAdmin(self.pwd_port, "postmaster", self.password)
        master.ok("UPDATEACCOUNT daemon@%s {RulesAllowed = Any; Rules = %s;}" % (d, plist_text(
            [["5", "run", [], [["Execute", "rec rule-default"]]]])))
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as c:
            c.sendmail("ann@" + self.domain, ["daemon@" + d], "Subject: one\r\n\r\nx\r\n")
        # The account's name is not the system user its programs run as.
        self.assertEqual(self.run_with("rule-default")["user"], "nobody")
        master.ok("UPDATEDOMAIN %s {OSUserName = daemon;}" % d)
        master.ok("UPDATEACCOUNT daemon@%s {Rules = %s;}" % (d, plist_text(
            [["5", "run", [], [["Execute", "rec rule-master"]]]])))
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as c:
            c.sendmail("ann@" + self.domain, ["daemon@" + d], "Subject: two\r\n\r\nx\r\n")
        record = self.run_with("rule-master")
        self.assertEqual(record["user"], "daemon")
        self.assertEqual(record["dir"], self.apps)
        master.close()

    def test_new_passwords_are_one_way_and_hidden_from_their_accounts(self):
        master = PWDAdmin(self.pwd_port, "postmaster", self.password)
        master.ok('CREATEACCOUNT carl {Password = "carl-secret";}')
        master.ok('CREATEACCOUNT dina {Password = "dina-secret"; PasswordEncryption = clear;}')
        stored = master.value("GETACCOUNT carl")["Password"]
        self.assertTrue(stored.startswith("\x02$6$"), repr(stored))
        self.assertEqual(master.value("GETACCOUNT dina")["Password"], "dina-secret")
        master.ok('UPDATEACCOUNT dina {Password = "dina-new";}')
        self.assertEqual(master.value("GETACCOUNT dina")["Password"], "dina-new")
        master.ok('UPDATEACCOUNT carl {Password = "carl-new";}')
        self.assertTrue(master.value("GETACCOUNT carl")["Password"].startswith("\x02$6$"))
        master.close()
        # The account logs in with it, from outside too, and never sees it.
        carl = {"kind": "pwd", "port": self.pwd_port, "user": "carl", "password": "carl-new",
                "lines": ["GETACCOUNT *"]}
        boss = {"kind": "pwd", "port": self.pwd_port, "user": "boss@other.test",
                "password": "boss-secret", "lines": ["GETACCOUNT boss"]}
        (seen,), (boss_seen,) = self.outside([carl, boss])
        self.assertTrue(seen.startswith("201 "), seen)
        self.assertNotIn("Password", seen)
        # boss holds BasicSettings, the right to set it.
        self.assertIn("Password", boss_seen)
        with open(self.server.path("Accounts", "carl.macnt", "account.settings"), encoding="latin-1") as f:
            self.assertNotIn("carl-new", f.read())


if __name__ == "__main__":
    unittest.main()
