"""Local delivery through a cluster backend. The real server is the controller of a shared
domain; a Python member on 127.0.0.2 locks its accounts, so local delivery finds each held
there and delivers to the scripted backend (socketserver) on 127.0.0.2's delivery port: the
cluster proof, TARGET and one STORE per batch. Each account gets its own backend replies; the
failures are read from the delivery reports in the sender's INBOX with Python's email, the
delays from the LOCAL wait monitor and from what the backend sees (no report, no retry too
soon, the 15-second retry after 400). Three waiting messages go in one TARGET, a backlog over
several connections, each message once; return paths built to look like items stay one
word; a message whose queue file breaks off half way through its STORE ends that connection at
once; a backend that never answers is timed out."""

import base64
import email
import email.policy
import glob
import mailbox
import os
import re
import smtplib
import socket
import socketserver
import threading
import time
import unittest

from pelum_cluster import descriptor, mac, token
from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until
from pelum_web import WebClient

MEMBER = "127.0.0.2"
DOMAIN = "shared.test"
MAIN = "main.test"

# Per account: the TARGET reply and the STORE reply (None: no reply ever).
REPLIES = {
    "t550": ("550 account is closed for good", None),
    "t401": ("401 account is full", None),
    "t402": ("402 mail is disabled", None),
    "t451": ("451 try later", None),
    "t400": ("400 not here", None),
    "s550": ("250 opened", "550 mailbox refused this message"),
    "s451": ("250 opened", "451 mailbox busy"),
    "ann": ("250 opened", "250 stored"),
    "both": ("250 opened", "250 stored"),
    "three": ("250 opened", "250 stored"),
    "many": ("250 opened", "250 stored"),
    "paths": ("250 opened", "250 stored"),
    "torn": ("250 opened", "250 stored"),
    "mute": (None, None),
}


def unxtext(word):
    return re.sub(r"\+([0-9A-F]{2})", lambda m: chr(int(m.group(1), 16)), word)


class Backend(socketserver.ThreadingTCPServer):
    """The scripted delivery service: every connection's lines are kept in `sessions`."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, secret):
        self.secret = secret
        self.sessions = []
        self.visits = []
        self.lock = threading.Lock()
        self.hold = {}  # account -> Event the TARGET reply waits for
        self.closed = {}  # account -> seconds from TARGET to the client's close
        # Accounts whose STOREs are answered only once a line other than STORE follows, as a
        # backend that makes them durable together does; for these, closed holds the seconds
        # from the first unanswered STORE to the client's end.
        self.late = {"torn"}
        super().__init__((MEMBER, port), Handler)

    def targets(self, account):
        """Every TARGET of the account: its session, its time and the STOREs after it."""
        with self.lock:
            return [v for v in self.visits if v["account"] == account]


class Handler(socketserver.StreamRequestHandler):
    timeout = 90

    def line(self):
        raw = self.rfile.readline()
        return raw.decode("latin-1").rstrip("\r\n") if raw else None

    def send(self, text):
        self.wfile.write(text.encode("latin-1") + b"\r\n")

    def handle(self):
        server = self.server
        session = {"lines": []}
        with server.lock:
            server.sessions.append(session)
        self.send("220 backend ready")
        if self.line() != "AUTH CLUSTER":
            return
        challenge = b"<42.7@backend.test>"
        self.send("334 " + base64.b64encode(challenge).decode())
        answer = base64.b64decode(self.line() or "")
        if answer.decode() != mac(server.secret, b"smtp cluster", challenge).hexdigest():
            self.send("535 authentication failed")
            return
        self.send("235 cluster peer authenticated")
        account = None
        while True:
            line = self.line()
            if line is None:
                return
            words = line.split(" ")
            session["lines"].append(words)
            if words[0] == "TARGET":
                account = words[1]
                visit = {"account": account, "session": session, "time": time.monotonic(),
                         "wall": time.time(), "stores": []}
                with server.lock:
                    server.visits.append(visit)
                held = server.hold.get(account)
                if held is not None:
                    held.wait(30)
                reply = REPLIES[account][0]
                if reply is None:
                    start = time.monotonic()
                    self.rfile.read()
                    server.closed[account] = time.monotonic() - start
                    return
                # The server's wait begins once it has the reply.
                visit["replied"] = time.monotonic()
                self.send(reply)
            elif words[0] == "STORE":
                text = []
                while True:
                    data = self.rfile.readline()
                    if data in (b".\r\n", b""):
                        break
                    text.append(data)
                if account in server.late:
                    held = visit.setdefault("held", time.monotonic())
                    if data == b"":
                        server.closed[account] = time.monotonic() - held
                        return
                    visit["stores"].append((words, b"".join(text)))
                    continue
                visit["stores"].append((words, b"".join(text)))
                self.send(REPLIES[account][1])
            elif words[0] == "NOOP":
                self.send("250 ok")
            elif words[0] == "QUIT":
                self.send("221 bye")
                return
            else:
                self.send("500 unexpected")


class Member:
    """A cluster member's PWD session from 127.0.0.2: logged in with the secret and registered."""

    def __init__(self, port, secret):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(MEMBER, 0))
        self.file = self.sock.makefile("rb")
        greeting = self.line()
        challenge = re.search(r"<[^<>]*>$", greeting).group(0).encode()
        desc = descriptor(*self.sock.getsockname(), *self.sock.getpeername())
        reply = self.ask("CLUSTER %s %s" % (token(secret, challenge, desc), os.urandom(16).hex()))
        assert reply.startswith("200 welcome "), reply
        assert self.ask("CLUSTERMEMBER") == "200 welcome to the Controller"
        self.counter = 0

    def line(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def ask(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.line()

    def lock(self, account):
        self.counter += 1
        return self.ask("CTL %04d LOCK %s %s" % (self.counter, account, DOMAIN))

    def close(self):
        self.file.close()
        self.sock.close()


class BackendDelivery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pwd_port, cls.delivery_port, cls.web_port = free_port(), free_port(), free_port()
        cls.path = MailPath(main={"DomainName": MAIN}, args=[], settings={
            "PWD": listener(cls.pwd_port),
            "HTTP": {"AdminListener": listener(cls.web_port)["Listener"],
                     "UserListener": {"MaxInputChannels": "0", "Ports": []}},
            "Cluster": {"BackendAddresses": MEMBER, "DeliveryPort": str(cls.delivery_port)},
            "LOCAL": {"WaitIfFull": "0"}})
        server = cls.path.server
        cls.shared = os.path.join(server.workdir, "shared")
        os.makedirs(cls.shared)
        server.args += ["--ClusterController", "--SharedBase", cls.shared]
        cls.path.__enter__()
        cls.addClassCleanup(cls.path.__exit__, None, None, None)
        admin = cls.admin()
        admin.ok("CREATEACCOUNT bob {Password=pw;}")
        admin.ok("CREATESHAREDDOMAIN %s" % DOMAIN)
        for name in REPLIES:
            admin.ok("CREATEACCOUNT %s@%s {Password=pw;}" % (name, DOMAIN))
        admin.close()
        # An account the controller opened stays directed to it for a while: a fresh start.
        cls.path.stop()
        cls.path.start()
        assert server.wait_for_log(r" PWD .*accepting connections on port %d" % cls.pwd_port)
        with open(server.path("Settings", "Cluster.secret"), "rb") as f:
            secret = f.read().strip()
        cls.backend = Backend(cls.delivery_port, secret)
        cls.backend_thread = threading.Thread(target=cls.backend.serve_forever, daemon=True)
        cls.backend_thread.start()
        cls.addClassCleanup(cls.backend.server_close)
        cls.addClassCleanup(cls.backend.shutdown)
        cls.member = Member(cls.pwd_port, secret)
        cls.addClassCleanup(cls.member.close)
        for name in REPLIES:
            reply = cls.member.lock(name)
            assert re.match(r"^CTL \d+ 201 ", reply), reply

    @classmethod
    def admin(cls):
        session = PWDAdmin(cls.pwd_port, "postmaster", cls.path.password)
        assert session.login == "200 login OK, proceed", session.login
        return session

    def send(self, recipients, subject, sender="bob@" + MAIN):
        with smtplib.SMTP("127.0.0.1", self.path.smtp_port, timeout=30) as smtp:
            smtp.sendmail(sender, recipients, "From: %s\r\nSubject: %s\r\n\r\nbody of %s\r\n" % (
                sender, subject, subject))

    def reports(self):
        """(recipient, action, text of the report) of every delivery report in bob's INBOX."""
        path = self.path.server.path("Accounts", "bob.macnt", "INBOX.mbox")
        if not os.path.exists(path):
            return []
        found = []
        box = mailbox.mbox(path, factory=None, create=False)
        self.addCleanup(box.close)
        for raw in box:
            message = email.message_from_bytes(raw.as_bytes(), policy=email.policy.compat32)
            if message.get_content_type() != "multipart/report":
                continue
            parts = message.get_payload()
            text = parts[0].get_payload(decode=True).decode("latin-1")
            for status in (p for p in parts if p.get_content_type() == "message/delivery-status"):
                for block in status.get_payload()[1:]:
                    found.append((block["Final-Recipient"], block["Action"], text))
        return found

    def waiting(self, account):
        """From the LOCAL module's wait monitor: the seconds from the account's last TARGET to
        its host's next try, and the host's last error."""
        web = WebClient(self.web_port, user="postmaster", password=self.path.password)
        page = web.get("/Monitors/LOCALWait.html").text
        found = re.search(r">%s@%s</A></TD><TD NOWRAP>(\d\d):(\d\d):(\d\d)</TD><TD NOWRAP><FONT SIZE=-1>([^<]*)</FONT>"
                          % (account, DOMAIN), page)
        self.assertIsNotNone(found, account)
        h, m, sec = (int(x) for x in found.groups()[:3])
        tried = time.gmtime(self.backend.targets(account)[-1]["wall"])
        wait = (h * 3600 + m * 60 + sec - (tried.tm_hour * 3600 + tried.tm_min * 60 + tried.tm_sec)) % 86400
        return wait, found.group(4)

    def batches_held(self, account):
        """From the LOCAL module's store monitor: the batches of the account's host that its
        deliverer holds now (0 when none is at it)."""
        web = WebClient(self.web_port, user="postmaster", password=self.path.password)
        page = web.get("/Monitors/LOCALStore.html").text
        found = re.search(r"<TD>%s@%s</TD><TD>(\d+)</TD>" % (account, DOMAIN), page)
        return int(found.group(1)) if found else 0

    def report_for(self, account, timeout=30):
        def found():
            return [r for r in self.reports() if r[0] == "rfc822;%s@%s" % (account, DOMAIN)]
        return wait_until(found, timeout=timeout) or []

    def test_the_reply_table(self):
        for account in ("t550", "t401", "t402", "t451", "s550", "s451", "ann"):
            self.send(["%s@%s" % (account, DOMAIN)], "to " + account)
        # Failures: every batch of the host (TARGET) or that batch (STORE), with the reason.
        failed = {"t550": "account is closed for good", "t401": "account is full (quota exceeded)",
                  "s550": "mailbox refused this message"}
        for account, reason in failed.items():
            with self.subTest(account=account):
                reports = self.report_for(account)
                self.assertEqual(len(reports), 1, reports)
                self.assertEqual(reports[0][1], "failed")
                self.assertIn(reason, reports[0][2])
        # Delayed: tried once, no report, no second try within the minute.
        for account in ("t402", "t451", "s451", "ann"):
            self.assertTrue(wait_until(lambda: self.backend.targets(account), timeout=30), account)
        time.sleep(3)
        # The next tries and the reasons the monitor shows: 900 s for mail disabled, a minute
        # for a backend problem and for a delayed STORE (that batch's own wait).
        for account, delay, reason in (("t402", 900, "mail receiving disabled"),
                                       ("t451", 60, "local delivery backend server error"), ("s451", 60, "")):
            with self.subTest(account=account):
                wait, shown = self.waiting(account)
                self.assertTrue(delay - 2 <= wait <= delay + 2, wait)
                self.assertEqual(shown, reason)
        for account in ("t402", "t451", "s451", "ann"):
            with self.subTest(account=account):
                self.assertEqual(len(self.backend.targets(account)), 1)
                self.assertEqual(self.report_for(account, timeout=0.1), [])
        stored = self.backend.targets("ann")[0]["stores"]
        # The envelope address goes along for the backend's envelope header.
        self.assertEqual([w for w, _ in stored], [["STORE", "<bob@%s>" % MAIN, "<ann@%s>" % DOMAIN]])
        self.assertIn(b"Subject: to ann\r\n", stored[0][1])
        for line in ("backend [%s] says mail is disabled" % MEMBER, "backend [%s] problem: 451 try later" % MEMBER,
                     "delayed by [%s]: 451 mailbox busy" % MEMBER):
            self.assertTrue(self.path.server.wait_for_log(re.escape(line), 20), line)

    def test_a_moved_account_is_tried_again_after_fifteen_seconds(self):
        self.send(["t400@" + DOMAIN], "moved")
        self.assertTrue(wait_until(lambda: len(self.backend.targets("t400")) >= 2, timeout=40))
        first, second = self.backend.targets("t400")[:2]
        # From the reply on: this peer's own delay in taking the first TARGET (under load)
        # is no part of the server's wait.
        # The queue's clock is whole seconds and ticks once a second: the retry can come up to
        # two seconds before fifteen have passed.
        waited = second["time"] - first["replied"]
        self.assertGreaterEqual(waited, 13)
        self.assertLess(waited, 30)
        self.assertEqual(self.report_for("t400", timeout=0.1), [])
        self.assertTrue(self.path.server.wait_for_log(re.escape("account processor has moved from [%s]" % MEMBER), 20))

    def test_three_waiting_messages_share_one_target(self):
        held = self.backend.hold["three"] = threading.Event()
        for n in range(3):
            self.send(["three@" + DOMAIN], "three %d" % n)
        # Released once the first TARGET waits for it, however late a loaded machine sends it,
        # and all three wait behind it: a reply to SMTP does not mean the message has reached
        # local delivery yet, and one that comes after the batch is done opens a TARGET of its own.
        self.assertTrue(wait_until(lambda: self.backend.targets("three"), timeout=30))
        self.assertTrue(wait_until(lambda: self.batches_held("three") == 3, timeout=30))
        held.set()
        self.assertTrue(wait_until(lambda: sum(len(s["stores"]) for s in self.backend.targets("three")) == 3,
                                   timeout=30))
        visits = self.backend.targets("three")
        self.assertEqual(len(visits), 1)
        self.assertEqual(len(visits[0]["stores"]), 3)
        # One connection: no other session greeted for it.
        self.assertEqual(sum(1 for v in visits if v["session"] is visits[0]["session"]), 1)
        self.assertEqual(self.report_for("three", timeout=0.1), [])

    def test_a_backlog_spreads_over_connections_and_each_message_goes_once(self):
        held = self.backend.hold["many"] = threading.Event()
        subjects = ["many %d" % n for n in range(12)]
        for subject in subjects:
            self.send(["many@" + DOMAIN], subject)
        self.assertTrue(wait_until(lambda: self.backend.targets("many"), timeout=30))
        # The enqueuer puts the rest behind the first while its TARGET waits.
        time.sleep(3)
        held.set()

        def stored():
            return [re.search(rb"Subject: (.*)\r\n", text).group(1).decode()
                    for visit in self.backend.targets("many") for _, text in visit["stores"]]
        self.assertTrue(wait_until(lambda: len(stored()) >= 12, timeout=30))
        time.sleep(0.5)
        self.assertEqual(sorted(stored()), sorted(subjects))
        # More than one connection carried them, each after its own TARGET.
        sessions = {id(v["session"]) for v in self.backend.targets("many") if v["stores"]}
        self.assertGreater(len(sessions), 1)
        self.assertEqual(self.report_for("many", timeout=0.1), [])

    def test_return_paths_never_add_items(self):
        senders = ['"a b"@elsewhere.example', "#INBOX@elsewhere.example", '"x #INBOX *"@elsewhere.example']
        for sender in senders:
            self.send(["paths@" + DOMAIN], "path", sender=sender)
        # A line end inside MAIL FROM: the server sees two lines, neither a return path.
        with socket.create_connection(("127.0.0.1", self.path.smtp_port), timeout=30) as raw:
            raw.sendall(b"HELO x\r\nMAIL FROM:<\"a\r\nSTORE #INBOX\"@main.test>\r\nQUIT\r\n")
            raw.recv(4096)
        self.assertTrue(wait_until(lambda: sum(len(s["stores"]) for s in self.backend.targets("paths")) == 3,
                                   timeout=30))
        stores = [w for s in self.backend.targets("paths") for w, _ in s["stores"]]
        self.assertEqual(sorted(unxtext(w[1]) for w in stores), sorted("<%s>" % s for s in senders))
        for words in stores:
            self.assertEqual(words[2:], ["<paths@%s>" % DOMAIN])

    def test_a_mailbox_and_the_inbox_in_one_batch(self):
        self.send(["both@" + DOMAIN, "Box#both@" + DOMAIN], "both")
        # The TARGET is seen before its STORE is read.
        self.assertTrue(wait_until(lambda: any(v["stores"] for v in self.backend.targets("both")), timeout=30))
        self.assertEqual([w for v in self.backend.targets("both") for w, _ in v["stores"]],
                         [["STORE", "<bob@%s>" % MAIN, "<both@%s>" % DOMAIN, "#Box"]])

    def test_a_message_unreadable_half_way_ends_its_connection_at_once(self):
        # Two messages go back to back; the second's queue file loses its end once both wait,
        # so that its text breaks off after the first pieces, while the backend still holds
        # the first STORE's answer until it has the rest.
        held = self.backend.hold["torn"] = threading.Event()
        body = "".join("line %05d of a long body\r\n" % n for n in range(800))
        for n in range(2):
            with smtplib.SMTP("127.0.0.1", self.path.smtp_port, timeout=30) as smtp:
                smtp.sendmail("bob@" + MAIN, ["torn@" + DOMAIN],
                              "From: bob@%s\r\nSubject: torn %d\r\n\r\n%s" % (MAIN, n, body))
        self.assertTrue(wait_until(lambda: self.backend.targets("torn"), timeout=30))
        self.assertTrue(wait_until(lambda: self.batches_held("torn") == 2, timeout=30))
        for name in glob.glob(self.path.server.path("Queue", "*.msg")):
            with open(name, "rb") as f:
                if re.search(rb"Subject: torn 1\r?\n", f.read()):
                    os.truncate(name, os.path.getsize(name) - 12000)
                    break
        else:
            self.fail("no queue file of the second message")
        held.set()
        self.assertTrue(self.path.server.wait_for_log(r"failed to read at \d+"))
        # Without the member's end of the stream, both sides would wait for the other until
        # the member's reply time-out, a minute.
        self.assertTrue(wait_until(lambda: "torn" in self.backend.closed, timeout=90))
        self.assertLess(self.backend.closed["torn"], 30)
        self.assertTrue(self.path.server.wait_for_log(r"backend \[%s\] problem\. " % re.escape(MEMBER)))

    def test_a_backend_that_never_answers_is_timed_out(self):
        self.send(["mute@" + DOMAIN], "silence")
        self.assertTrue(wait_until(lambda: "mute" in self.backend.closed, timeout=40))
        self.assertGreaterEqual(self.backend.closed["mute"], 14)
        self.assertLess(self.backend.closed["mute"], 25)
        self.assertTrue(self.path.server.wait_for_log(r"backend \[%s\] problem\. " % re.escape(MEMBER)))
        wait, shown = self.waiting("mute")
        self.assertEqual(shown, "local delivery backend server error")
        # A minute after the TARGET's 15 seconds ran out.
        self.assertTrue(73 <= wait <= 78, wait)
        self.assertEqual(self.report_for("mute", timeout=0.1), [])


if __name__ == "__main__":
    unittest.main()
