"""Our server's own wake-ups to a backup server, against scripted peers in a private network
(tests/net): one server sends ETRN with its domain (a 458 refusal is logged and the session quits); another logs in (AUTH LOGIN) and sends
ATRN, and once the peer accepts, takes the mail the peer sends over the turned connection
into its INBOX, never quitting first and never logging the password; a third is told there
is no mail (453), which it takes as no failure. The first wake-up comes
one WakeupInterval (the least, 60 s) after the start, so both run side by side."""

import smtplib
import unittest

from delivery_support import (WHY_NOT, RigTestCase, inbox_text, inside, our_server,
                              read_record, wait_inbox, wait_until)

SECRET = "atrn-Pass-77"


@unittest.skipIf(WHY_NOT, WHY_NOT)
class OutgoingWakeups(RigTestCase):
    far_addresses = 3
    stopped = ("etrn_server", "atrn_server", "idle_server")

    @classmethod
    def build(cls, rig):
        rig.dns()
        cls.etrn_peer = rig.peer("far", rig.far_ips[1], 25,
                                 {"replies": {"ETRN": "458 Unable to queue messages"}})
        cls.atrn_peer = rig.peer("near", rig.near_ip, 2525, {
            "replies": {"ATRN": "250 now you are the server"},
            "send": {"from": "someone@outside.test", "to": ["postmaster@far.test"],
                     "data": "Subject: turned round\r\n\r\nheld for far.test\r\n"}})
        cls.idle_peer = rig.peer("near", rig.near_ip, 2526,
                                 {"replies": {"ATRN": "453 You have no mail"}})
        cls.etrn_server = our_server(rig, "near", "near.test", ["127.0.0.1", rig.near_ip], smtp={
            "SendWakeups": "YES", "BackupServer": "[%s]" % rig.far_ips[1],
            "WakeupInterval": "60"})
        cls.atrn_server = our_server(rig, "far", "far.test", ["127.0.0.1"], smtp={
            "SendWakeups": "YES", "BackupServer": "%s:2525" % rig.near_ip,
            "WakeupInterval": "60", "UseATRN": "YES", "ATRNLoginName": "far.test",
            "ATRNPassword": SECRET})
        cls.idle_server = our_server(rig, "far", "idle.test", [rig.far_ips[2]], smtp={
            "SendWakeups": "YES", "BackupServer": "%s:2526" % rig.near_ip,
            "WakeupInterval": "60", "UseATRN": "YES", "ATRNLoginName": "idle.test",
            "ATRNPassword": SECRET})

    def sessions(self, record, timeout=200):
        return wait_until(lambda: read_record(record), timeout, 0.5) or []

    def test_etrn_names_our_domain_and_a_refusal_is_logged(self):
        sessions = self.sessions(self.etrn_peer)
        self.assertTrue(sessions, "no wake-up came")
        lines = [line.upper() for line in sessions[0]["lines"]]
        self.assertEqual(lines[0].split()[0], "EHLO")
        self.assertEqual(lines[1:], ["ETRN NEAR.TEST", "QUIT"])
        self.assertIsNotNone(self.etrn_server.wait_for_log(
            r"'ETRN near\.test' rejected, got:458 Unable to queue messages", 10))

    def test_strangers_may_not_release_queues(self):
        # "ReleaseClients" is on by default: a host that is no client gets 459.
        with inside(self.rig.ns("far")):
            with smtplib.SMTP(self.rig.near_ip, 25, timeout=60) as client:
                client.ehlo("stranger.test")
                self.assertEqual(client.docmd("ETRN far.test"), (
                    459, b"you are not authorized to release queues on this server"))

    def test_atrn_turns_round_and_receives(self):
        self.assertTrue(wait_inbox(self.atrn_server, "held for far.test", timeout=200),
                        "the turned connection brought nothing")
        session = self.sessions(self.atrn_peer)[0]
        self.assertEqual(session["auth"], [["LOGIN", "far.test", SECRET]])
        lines = session["lines"]
        turn = [line.upper() for line in lines].index("ATRN FAR.TEST")
        self.assertNotIn("QUIT", [line.upper() for line in lines[:turn]])
        talk = session["turned"]
        self.assertTrue(talk[0][-1].startswith("220 "), talk)
        self.assertTrue(all(reply[-1][:1] in "23" for reply in talk), talk)
        self.assertIn("Subject: turned round", inbox_text(self.atrn_server))
        self.assertNotIn(SECRET, self.atrn_server.log_text())

    def test_atrn_with_no_mail_waiting_is_no_failure(self):
        sessions = self.sessions(self.idle_peer)
        self.assertTrue(sessions, "no wake-up came")
        lines = [line.upper() for line in sessions[0]["lines"]]
        self.assertEqual(lines[-2:], ["ATRN IDLE.TEST", "QUIT"])
        self.assertIsNotNone(self.idle_server.wait_for_log(r"'ATRN idle\.test': no mail waiting", 10))
        self.assertNotIn("rejected", self.idle_server.log_text())


if __name__ == "__main__":
    unittest.main()
