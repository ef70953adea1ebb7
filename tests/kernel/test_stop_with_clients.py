"""A stop with a client waiting on every protocol: SMTP sessions are told 421 (between commands
and in the middle of a message's text), IMAP and ACAP sessions an untagged BYE, an LDAP session
the notice of disconnection (RFC 4511 4.4.1), and a POP session is closed without its
deletions; after the restart the message cut off in its text is not there and the one POP
marked deleted still is."""

import socket
import time
import unittest

from pelum_mail import MailPath, listener
from pelum_server import free_port


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), 10)
    s.settimeout(30)
    return s


def read_reply(s, until):
    """Up to the end of the line holding until."""
    data = b""
    while until not in data or not data.endswith(b"\r\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def rest(s):
    """What the server sends until it closes the connection."""
    data = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk
    except OSError:
        return data


class StopWithClients(unittest.TestCase):
    def test_each_session_hears_why_it_ends_and_nothing_unanswered_is_kept(self):
        acap_port, ldap_port = free_port(), free_port()
        with MailPath(settings={"ACAP": listener(acap_port), "LDAP": listener(ldap_port)}) as mail:
            mail.submit([b"Subject: kept\r\n\r\nstays on the server\r\n"])
            self.assertTrue(mail.wait_messages(1))

            idle = connect(mail.smtp_port)
            read_reply(idle, b"\r\n")
            idle.sendall(b"EHLO client.example\r\n")
            read_reply(idle, b"250 ")

            cut = connect(mail.smtp_port)
            read_reply(cut, b"\r\n")
            cut.sendall(b"HELO client.example\r\nMAIL FROM:<a@client.example>\r\n"
                        b"RCPT TO:<postmaster>\r\nDATA\r\n")
            self.assertIn(b"354", read_reply(cut, b"354"))
            cut.sendall(b"Subject: cut off\r\n\r\nhalf of the text\r\n")

            imap = connect(mail.imap_port)
            read_reply(imap, b"\r\n")
            imap.sendall(b"a LOGIN postmaster %s\r\nb SELECT INBOX\r\n" % mail.password.encode())
            self.assertIn(b"b OK", read_reply(imap, b"b OK"))

            acap = connect(acap_port)
            read_reply(acap, b"\r\n")

            ldap = connect(ldap_port)
            # An anonymous simple bind, answered: the session is under way.
            ldap.sendall(bytes.fromhex("300c020101600702010304008000"))
            self.assertEqual(ldap.recv(4096)[:8], bytes.fromhex("300c02010161070a"))

            pop = connect(mail.pop_port)
            read_reply(pop, b"\r\n")
            pop.sendall(b"USER postmaster\r\nPASS %s\r\nDELE 1\r\n" % mail.password.encode())
            self.assertIn(b"deleted", read_reply(pop, b"deleted").lower())
            time.sleep(0.5)

            self.assertEqual(mail.stop(), 0)
            smtp_idle, smtp_cut = rest(idle), rest(cut)
            self.assertRegex(smtp_idle, rb"^421 [^\r\n]*\r\n$")
            self.assertRegex(smtp_cut, rb"^421 [^\r\n]*\r\n$")
            self.assertRegex(rest(imap), rb"^\* BYE [^\r\n]*\r\n$")
            self.assertRegex(rest(acap), rb"^\* BYE [^\r\n]*\r\n$")
            self.assertEqual(rest(pop), b"")
            # Message ID 0, an extended response with "unavailable" and the notice's name.
            notice = rest(ldap)
            self.assertEqual(notice[:1] + notice[2:6], b"\x30\x02\x01\x00\x78", notice)
            self.assertEqual(notice[1], len(notice) - 2)
            self.assertEqual(notice[7:10], b"\x0a\x01\x34", notice)
            self.assertTrue(notice.endswith(b"\x8a\x161.3.6.1.4.1.1466.20036"), notice)
            for s in (idle, cut, imap, acap, pop, ldap):
                s.close()

            mail.start()
            client = mail.pop()
            try:
                self.assertEqual(client.stat()[0], 1)
                self.assertIn(b"Subject: kept", b"\r\n".join(client.retr(1)[1]))
            finally:
                client.quit()

    def test_a_client_that_reads_nothing_does_not_hold_the_stop(self):
        with MailPath() as mail:
            mail.submit([b"Subject: big\r\n\r\n" + (b"y" * 998 + b"\r\n") * 8000])
            self.assertTrue(mail.wait_messages(1))
            imap = connect(mail.imap_port)
            read_reply(imap, b"\r\n")
            imap.sendall(b"a LOGIN postmaster %s\r\nb SELECT INBOX\r\n" % mail.password.encode())
            self.assertIn(b"b OK", read_reply(imap, b"b OK"))
            # Far more than the socket buffers hold, and never read.
            imap.sendall(b"".join(b"f%d FETCH 1 BODY[]\r\n" % n for n in range(20)))
            self.assertIsNotNone(mail.server.wait_for_log(r"FETCH", 20))
            time.sleep(1)
            self.assertEqual(mail.stop(), 0)
            imap.close()


if __name__ == "__main__":
    unittest.main()
