"""The UUCP session against a client written from the protocol's tables (uucp_gpeer): login
prompts, the S and U messages, the hang-up, the end of a session that asks for more or whose
command message never completes; a node that one caller holds, refused to others and free again
once that caller resets its connection; the nodes file as the server leaves it; and mail for the
local UUCP name, which SMTP delivers to the local account of that name."""

import os
import re
import shutil
import smtplib
import socket
import stat
import struct
import tempfile
import time
import unittest

from pelum_mail import MailPath
from pelum_plist import read_plist
from pelum_server import short_tempdir
from uucp_gpeer import INITA, RR, GPeer, UUCPClient, control_packet
from uucp_support import base_files, uucp_server

NODES = {"nodeone": {"IncomingLogin": "uone", "IncomingPassword": "first-pw"}}


class Session(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = uucp_server(NODES)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def client(self):
        client = UUCPClient(self.server.uucp_port)
        self.addCleanup(client.close)
        return client

    def logged_in(self):
        client = self.client()
        client.login("uone", "first-pw")
        return client

    def test_empty_answers_get_the_login_prompt_again_and_three_end_the_session(self):
        client = self.client()
        for _ in range(3):
            client.read_until(b"\r\nlogin:")
            client.sock.sendall(b"\r")
        rest, closed = client.read_rest()
        self.assertTrue(closed)
        self.assertEqual(rest, b"")

    def test_a_silent_or_trickling_caller_is_cut_off_after_the_prompt_time_out(self):
        # 15 seconds for a whole answer; the longer server-wide login time-out must not apply.
        for trickle in (False, True):
            with self.subTest(trickle=trickle):
                client = self.client()
                client.read_until(b"\r\nlogin:")
                start = time.monotonic()
                ended = False
                while not ended and time.monotonic() - start < 45:
                    try:
                        if trickle:
                            client.sock.sendall(b"u")
                        ended = client.read_rest(1.0)[1]
                    except OSError:
                        ended = True
                self.assertTrue(ended)
                self.assertLess(time.monotonic() - start, 35)

    def test_the_S_message_may_carry_options_but_the_name_must_end(self):
        client = self.logged_in()
        self.assertEqual(client.shere(), "myuucp")
        client.send_dle("Snodeone -x5 -R")
        self.assertEqual(client.read_dle(), "ROK")
        self.assertEqual(client.read_dle(), "PgG")
        client.close()
        other = self.logged_in()
        other.shere()
        other.send_dle("Snodeonex")
        self.assertEqual(other.read_dle(), "RYou are unknown to me")
        self.assertEqual(other.read_rest(), (b"", True))

    def test_a_protocol_not_offered_ends_the_session(self):
        client = self.logged_in()
        client.shere()
        client.send_dle("Snodeone")
        self.assertEqual((client.read_dle(), client.read_dle()), ("ROK", "PgG"))
        client.send_dle("Ut")
        self.assertEqual(client.read_rest(), (b"", True))
        self.assertTrue(self.server.wait_for_log(r"Host\(nodeone\): unsupported protocol: Ut$"))

    def test_a_hang_up_is_answered_and_the_protocol_closed(self):
        client = self.logged_in()
        peer = client.start("nodeone", "G")
        peer.send_message("H")
        self.assertEqual(peer.read_message(), "HY")
        peer.send_message("HY")
        peer.wait_close()
        peer.send(b"\x10\x09\xa2\xaa\x08\x09")  # CLOSE, y 0 (as the tables give it)
        self.assertEqual(client.read_rest()[1], True)
        line = self.server.wait_for_log(r"message inp: HY$")
        self.assertTrue(line)
        label = line.split()[2]
        self.assertTrue(self.server.wait_for_log(re.escape(label) + r" releasing stream$"))
        self.assertNotIn(label + " close error", self.server.log_text())

    def test_any_other_request_ends_the_session_without_a_reply_or_a_trace_on_disk(self):
        # Whatever a hostile peer asks for (files in or out, commands to run, names reaching
        # outside any folder), nothing is answered, written or run.
        # Each request must fit one 64-byte packet.
        outside = tempfile.mkdtemp(prefix="pu-", dir=short_tempdir(21 - len("/pu-12345678")))
        self.addCleanup(shutil.rmtree, outside, ignore_errors=True)
        before = base_files(self.server.base)
        requests = (
            "S D.nodeoneA0001 D.nodeoneA0001 uone - D.nodeoneA0001 0666",
            "S D.x ../../X.nodeoneX0001 uone - D.x 0666",
            "S D.x %s/got uone - D.x 0666" % outside,
            "S D.a\rb X.a\rb uone - D.a 0666",
            "E D.x X.x uone - D.x 0666 rmail;touch %s/ran" % outside,
            "R /etc/passwd %s/got uone -" % outside,
            "X /etc/passwd nodeone!%s/got uone -" % outside,
            "C rmail -f root|touch %s/ran" % outside,
        )
        for request in requests:
            with self.subTest(request):
                self.assertLess(len(request), 64, "one packet, so no acknowledgement is due")
                client = self.accepted()
                client.send_dle("Ug")
                peer = GPeer(client.sock, client.pending)
                peer.init()
                mark = self.server.log_mark()
                peer.send_message(request)
                self.assertEqual(client.read_rest(), (b"", True))
                # Refused at the level of the session's other refusals, not only in the trace.
                self.assertTrue(self.server.wait_for_log(r" 3 UUCP\S* .*request refused: %s " % request[0],
                                                         since=mark))
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(base_files(self.server.base), before)

    def test_a_command_message_of_empty_packets_is_cut_off_after_the_message_time_out(self):
        # Each packet answers its read but carries no byte of the message: the 40 seconds
        # must bound the whole message, or the peer holds the channel for as long as it likes.
        client = self.logged_in()
        peer = client.start("nodeone")
        start = time.monotonic()
        ended = False
        while not ended and time.monotonic() - start < 75:
            try:
                peer.send_data(b"", short=True)
                ended = client.read_rest(2.0)[1]
            except OSError:
                ended = True
        self.assertTrue(ended)
        self.assertLess(time.monotonic() - start, 60)
        self.assertTrue(self.server.wait_for_log(r"failed to read uucp message\. .*G-protocol: time-out$"))

    def accepted(self):
        """A caller whose S message for nodeone got ROK and PgG, asking again while a session
        that just ended may still hold the node."""
        deadline = time.monotonic() + 15
        while True:
            client = self.logged_in()
            client.shere()
            client.send_dle("Snodeone")
            answer = client.read_dle()
            if answer != "RLCK" or time.monotonic() > deadline:
                self.assertEqual((answer, client.read_dle()), ("ROK", "PgG"))
                return client
            client.close()
            time.sleep(0.2)

    def test_a_node_in_a_session_is_refused_to_others_and_freed_by_a_reset_at_any_stage(self):
        # A caller that drops its connection (RST) wherever it is must not leave the node busy,
        # or the node could never call again.
        def after_accept(client):
            pass

        def inside_init(client):
            client.send_dle("Ug")
            peer = GPeer(client.sock, client.pending)
            peer.send(control_packet(INITA, 3))
            peer.expect_control(INITA)

        def in_a_message(client):
            client.send_dle("Ug")
            peer = GPeer(client.sock, client.pending)
            peer.init()
            peer.send_data(b"H")  # no NUL: the server waits for the rest
            peer.expect_control(RR)

        def reset(client):
            client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            client.close()

        for stage in (after_accept, inside_init, in_a_message):
            with self.subTest(stage.__name__):
                client = self.accepted()
                stage(client)
                other = self.logged_in()
                other.shere()
                other.send_dle("Snodeone")
                self.assertEqual(other.read_dle(), "RLCK")
                self.assertEqual(other.read_rest(), (b"", True))
                reset(client)
                # Free once the session has seen the reset (its next read); a session that the
                # server ends itself frees the node before the connection closes.
                free = self.accepted()
                free.send_dle("Ut")
                self.assertEqual(free.read_rest(), (b"", True))

    def test_the_nodes_file_holds_only_digests_and_only_its_owner_reads_it(self):
        path = self.server.path("Settings", "UUCPHosts.data")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            text = f.read()
        self.assertNotIn("first-pw", text)
        stored = read_plist(path)["nodeone"]
        self.assertEqual(stored["IncomingLogin"], "uone")
        self.assertTrue(stored["IncomingPassword"].startswith("$6$"), stored)


class LocalName(unittest.TestCase):
    def test_mail_for_the_local_UUCP_name_reaches_the_local_account(self):
        with MailPath() as mail:
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=60) as client:
                client.sendmail("s@remote.example", ["postmaster@MyUucp"],
                                b"Subject: via the uucp name\r\n\r\nbody\r\n")
            texts = mail.pop_texts(1)
            self.assertIn(b"Subject: via the uucp name", texts[0])
            self.assertIsNotNone(mail.server.wait_for_log(r"rerouted with UUCP to <postmaster> at <>"))


if __name__ == "__main__":
    unittest.main()
