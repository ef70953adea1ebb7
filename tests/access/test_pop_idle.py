"""A logged-in POP session that says nothing for five and a half minutes is still there (RFC
1939 lets a server log an idle client out after ten minutes at the earliest): its next command
is answered, and the message it marked before the pause is removed by its QUIT."""

import socket
import time
import unittest

from pelum_mail import MailPath

IDLE_SECONDS = 330


class POPIdle(unittest.TestCase):
    def test_marks_survive_a_pause_under_ten_minutes(self):
        with MailPath() as mail:
            mail.submit([b"Subject: one\n\nfirst\n", b"Subject: two\n\nsecond\n"])
            self.assertTrue(mail.wait_messages(2))
            with socket.create_connection(("127.0.0.1", mail.pop_port), 30) as s:
                f = s.makefile("rb")

                def ask(command):
                    s.sendall(command.encode() + b"\r\n")
                    return f.readline()

                self.assertTrue(f.readline().startswith(b"+OK"))
                ask("USER postmaster")
                self.assertTrue(ask("PASS " + mail.password).startswith(b"+OK 2 "))
                kept = ask("UIDL 2").split()[2]
                self.assertEqual(ask("DELE 1"), b"+OK marked deleted\r\n")
                time.sleep(IDLE_SECONDS)
                s.settimeout(60)
                self.assertTrue(ask("STAT").startswith(b"+OK 1 "))
                self.assertTrue(ask("QUIT").startswith(b"+OK"))
                f.close()
            client = mail.pop()
            self.assertEqual([line.split()[1] for line in client.uidl()[1]], [kept])
            client.quit()


if __name__ == "__main__":
    unittest.main()
