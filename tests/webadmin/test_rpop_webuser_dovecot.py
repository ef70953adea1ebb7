"""A remote POP record an account user makes on the WebUser RPOP page polls a throw-away
Dovecot. A user's record may name only port 110 and no address of this host, so our server runs
in the "near" namespace of tests/net/netrig.py and Dovecot serves POP3 on port 110 of a "far"
address, found by its name. Every message Dovecot held arrives in the account, byte for byte
after our own header lines (read over IMAP), leaves Dovecot (delete mode), and the poll is in
the log; no answer and no log line carries the password. A wrong password and an address where
nothing listens show as each record's error on the page, and nothing is fetched."""

import imaplib
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "transfer"))

from netrig import NearClient, NetRig, available, inside  # noqa: E402
from pelum_server import wait_until  # noqa: E402
from pelum_web import WebSites, form_token  # noqa: E402
from rpop_support import Dovecot, after_received, dovecot_available, message  # noqa: E402

MAIN = "main.test"
POP_HOST = "pop.far.test"
JUMP = re.compile(r'URL=/Session/([^/"]+)/')
WHY_NOT = available() or (None if dovecot_available() else "needs dovecot-pop3d and the mail benches")


def result(page):
    found = re.search(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", page.text)
    return found.group(1) if found else None


class FarDovecot(Dovecot):
    """The mail benches' Dovecot run in a namespace of the rig, its POP3 on address:110 there
    (IMAP stays on the namespace's loopback, for seeding and counting)."""

    def __init__(self, rig, which, address):
        super().__init__()
        self.rig, self.ns, self.address = rig, rig.ns(which), address
        self.pop_port = 110

    def start(self):
        with open(os.path.join(self.dir, "start.log"), "wb") as out:
            subprocess.run(["ip", "netns", "exec", self.ns, self.script, "start", self.dir,
                            str(self.imap_port), str(self.pop_port)],
                           check=True, timeout=60, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        conf = os.path.join(self.dir, "dovecot.conf")
        with open(conf) as f:
            text = f.read()
        loopback = "    address = 127.0.0.1\n    port = %d\n" % self.pop_port
        assert loopback in text, text
        with open(conf, "w") as f:
            f.write(text.replace(loopback, "    address = %s\n    port = %d\n" % (self.address, self.pop_port)))
        # Started again rather than reloaded: a login in the middle of a reload's change of
        # processes can meet "Internal error".
        self.stop()
        subprocess.run(["ip", "netns", "exec", self.ns, "dovecot", "-c", conf], check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        self.rig.wait_port(self.ns, self.address, self.pop_port)
        self.rig.wait_port(self.ns, "127.0.0.1", self.imap_port)
        return self

    def imap(self, user, password):
        with inside(self.ns):
            return super().imap(user, password)


@unittest.skipIf(WHY_NOT, WHY_NOT)
class WebUserRecordPollsDovecot(unittest.TestCase):
    def setUp(self):
        rig = self.rig = NetRig(far_addresses=2)
        rig.__enter__()
        self.addCleanup(rig.close)
        rig.dns(a={POP_HOST: rig.far_ips[1]})
        self.dovecot = FarDovecot(rig, "far", rig.far_ips[1]).start()
        self.addCleanup(self.dovecot.cleanup)

        # The first start, outside the namespace, makes the base; every later one is inside.
        self.sites = WebSites(modules={"IMAP": {}}).start()
        self.addCleanup(self.sites.stop)
        server = self.sites.server
        server.stop()
        server.write_settings("Main", {"DomainName": MAIN})
        server.write_settings("RPOP", {"LogLevel": "5"})
        rig.mail_server("near", server, start=False)
        self.sites._started()
        with inside(rig.ns("near")):
            self.sites.cli("CREATEACCOUNT ann {Password = ann-pw; RPOPAllowed = YES;}")

    def inbox(self):
        with inside(self.rig.ns("near")):
            client = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"])
        try:
            client.login("ann", "ann-pw")
            count = int(client.select("INBOX")[1][0])
            return [client.fetch(str(n), "(BODY.PEEK[])")[1][0][1] for n in range(1, count + 1)]
        finally:
            client.logout()

    def test_a_record_made_on_the_webuser_page_polls_dovecot(self):
        texts = [message(60 + i, 800) for i in range(3)]
        self.dovecot.seed("alice", "alicepw", texts)
        self.assertEqual(self.dovecot.count("alice", "alicepw"), 3)

        client = NearClient(self.rig.ns("near"), self.sites.user)
        hello = client.post("/", {"username": "ann", "password": "ann-pw"})
        found = JUMP.search(hello.text)
        self.assertIsNotNone(found, hello.text)
        path = "/Session/%s/RPOP.html" % found.group(1)
        page = client.get(path)
        self.assertEqual(page.status, 200)
        mark = self.sites.server.log_mark()
        answer = client.post(path, {"RPOPID": "0", "f000000": "3600", "a000000": "alice", "h000000": POP_HOST,
                                    "p000000": "alicepw", "Update": "Update"}, token=form_token(page.text))
        self.assertEqual(result(answer), "Updated", answer.text[-2000:])
        self.assertNotIn("alicepw", answer.text)

        self.assertTrue(wait_until(lambda: len(self.inbox()) >= 3, timeout=40, interval=0.3),
                        self.sites.server.log_text_since(mark)[-3000:])
        self.assertEqual(sorted(after_received(raw) for raw in self.inbox()), sorted(texts))
        self.assertTrue(wait_until(lambda: self.dovecot.count("alice", "alicepw") == 0, timeout=15))
        log = self.sites.server.log_text_since(mark)
        self.assertRegex(log, r"RPOP-\d+.*polling account alice for ann@%s" % MAIN)
        self.assertRegex(log, r"RPOP-\d+.*connected to \[%s\]:110" % re.escape(self.rig.far_ips[1]))
        self.assertTrue(wait_until(lambda: re.search(r"RPOP-\d+.*finished polling account alice for ann@",
                                                     self.sites.server.log_text_since(mark)), timeout=15))
        shown = client.get(path).text
        self.assertIn(POP_HOST, shown)
        self.assertIn("********", shown)
        self.assertNotIn("alicepw", shown)
        self.assertNotIn("alicepw", self.sites.server.log_text())

    def test_a_wrong_password_and_a_host_that_refuses_show_on_the_page(self):
        self.dovecot.seed("alice", "alicepw", [message(70, 300)])
        client = NearClient(self.rig.ns("near"), self.sites.user)
        found = JUMP.search(client.post("/", {"username": "ann", "password": "ann-pw"}).text)
        path = "/Session/%s/RPOP.html" % found.group(1)
        page = client.get(path)
        # Row 0 gives Dovecot a wrong password; row 1 names an address where nothing listens.
        fields = [("RPOPID", "0"), ("f000000", "3600"), ("a000000", "alice"), ("h000000", POP_HOST),
                  ("p000000", "wrong-pw"), ("RPOPID", "1"), ("f000001", "3600"), ("a000001", "bob"),
                  ("h000001", self.rig.far_ips[0]), ("p000001", "bob-pw"), ("Update", "Update")]
        answer = client.post(path, fields, token=form_token(page.text))
        self.assertEqual(result(answer), "Updated", answer.text[-2000:])

        def shown():
            text = client.get(path).text
            done = "Not Yet" not in text and "connection refused" in text
            return text if done and "negative response on PASS" in text else None
        text = wait_until(shown, timeout=40, interval=0.5)
        self.assertIsNotNone(text, client.get(path).text[-3000:])
        self.assertNotIn("wrong-pw", text)
        self.assertNotIn("bob-pw", text)
        self.assertEqual(self.inbox(), [])
        self.assertEqual(self.dovecot.count("alice", "alicepw"), 1)


if __name__ == "__main__":
    unittest.main()
