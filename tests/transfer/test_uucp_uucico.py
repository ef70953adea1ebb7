"""UUCP logins of Debian's uucico against the real server, each with a private configuration:
a call with no work completes over g and over G, also for a caller asking for a window of 7
and larger packets; a wrong password and an unknown login fail with the same text; a node
already in a session gets RLCK; and with file and command jobs queued the session ends after
the protocol start, with nothing written and nothing run."""

import os
import threading
import time
import unittest

from pelum_server import wait_until
from uucp_gpeer import UUCPClient
from uucp_support import Uucico, base_files, can_run_uucico, uucp_server

NODES = {"nodeone": {"IncomingLogin": "uone", "IncomingPassword": "first-pw"},
         "nodetwo": {"IncomingLogin": "utwo", "IncomingPassword": "second-pw"}}


@unittest.skipUnless(can_run_uucico(), "needs uucico (Debian's uucp package) and root")
class UucicoCalls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = uucp_server(NODES)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def log_since(self, mark, *needles):
        """The server's log lines since the mark, once they hold every needle (lines reach
        the file a moment after they are written)."""
        text = wait_until(lambda: (lambda t: t if all(n in t for n in needles) else None)(
            self.server.log_text_since(mark)))
        self.assertIsNotNone(text, needles)
        return text

    def uucico(self, node="nodeone", login="uone", password="first-pw", protocol="g", parameters=()):
        client = Uucico(self.server.uucp_port, node, login, password, protocol=protocol,
                        parameters=parameters)
        self.addCleanup(client.cleanup)
        return client

    def test_a_call_without_work_completes_over_g_and_G(self):
        # A caller that asks for a window of 7 and larger packets gets ours (3 and 128 bytes).
        larger = ("window 7", "packet-size 1024")
        for letter, parameters in (("g", ()), ("G", ()), ("g", larger), ("G", larger + ("short-packets true",))):
            with self.subTest(protocol=letter, parameters=parameters):
                mark = self.server.log_mark()
                client = self.uucico(protocol=letter, parameters=parameters)
                self.assertEqual(client.call(), 0, client.log())
                log = client.log()
                self.assertIn("Login successful", log)
                self.assertIn("Handshake successful (protocol '%s' sending packet/window 128/3" % letter, log)
                self.assertIn("Call complete", log)
                ours = self.log_since(mark, "message inp: HY", "releasing stream")
                self.assertIn("Host(nodeone): connecting from [127.0.0.1] using %s-protocol"
                              % letter, ours)
                self.assertIn("message out: HY", ours)
                self.assertNotIn("first-pw", ours)
                # The caller sends its CLOSE first; that ends the call well on this side too.
                self.assertNotIn("close error", ours)

    def test_a_wrong_password_and_an_unknown_login_fail_alike(self):
        mark = self.server.log_mark()
        wrong = self.uucico(password="not-the-pw")
        unknown = self.uucico(node="nobody", login="nobody")
        calls = [wrong.start_call(), unknown.start_call()]
        for call in calls:
            self.assertNotEqual(call.wait(90), 0)
        texts = []
        for client in (wrong, unknown):
            debug = client.debug()
            at = debug.find("uucp login password is incorrect")
            self.assertGreaterEqual(at, 0, debug[-2000:])
            texts.append(debug[debug.rfind('Got "', 0, at):at + 40])
            self.assertNotIn("Login successful", client.log())
        self.assertEqual(texts[0], texts[1])
        ours = self.log_since(mark, "'nobody' login failed", "'uone' login failed")
        self.assertIn("'uone' login failed. Error Code=uucp login password is incorrect", ours)
        self.assertIn("'nobody' login failed. Error Code=unknown uucp name", ours)
        self.assertNotIn("not-the-pw", ours)

    def test_a_node_in_a_session_gets_RLCK(self):
        holder = UUCPClient(self.server.uucp_port)
        self.addCleanup(holder.close)
        holder.login("utwo", "second-pw")
        holder.shere()
        holder.send_dle("Snodetwo")
        self.assertEqual(holder.read_dle(), "ROK")
        client = self.uucico(node="nodetwo", login="utwo", password="second-pw")
        self.assertNotEqual(client.call(), 0)
        self.assertIn('Got "\\020RLCK\\000"', client.debug())
        self.assertIn("Handshake failed (LCK)", client.log())
        self.assertTrue(self.server.wait_for_log("cannot lock host 'nodetwo': already locked"))

    def test_queued_work_ends_the_session_with_nothing_written_or_run(self):
        before = base_files(self.server.base)
        client = self.uucico()
        source = client.path("payload.txt")
        client.write("payload.txt", "a file for the server\n")
        os.chmod(source, 0o644)
        target = os.path.join(self.server.base, "copied.txt")
        marker = os.path.join(self.server.base, "ran-a-command")
        client.queue_work(source, target, marker)
        self.assertTrue(client.queued())
        mark = self.server.log_mark()
        self.assertNotEqual(client.call(), 0, client.log())
        self.assertIn("Handshake successful", client.log())
        ours = self.log_since(mark, "message inp: S ")
        self.assertNotIn("message out:", ours)
        self.assertTrue(client.queued(), "the work is still waiting")
        self.assertFalse(os.path.exists(target))
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(base_files(self.server.base), before)


if __name__ == "__main__":
    unittest.main()
