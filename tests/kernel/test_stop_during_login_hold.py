"""A stop while failed logins wait for their answers: wrong passwords sent at once on POP and
IMAP from one address are answered after delays that grow to half a minute; SIGTERM while they
are held ends the server well inside the longest hold, and no held login is answered as a
success."""

import imaplib
import poplib
import threading
import time
import unittest

import pelum_mail

# Failures of one address in a burst: the last ones are held 16 and 30 seconds.
PER_PROTOCOL = 5
LONGEST_HOLD = 30.0


def pop_login(port, password):
    try:
        client = poplib.POP3("127.0.0.1", port, timeout=60)
        client.user("postmaster")
        client.pass_(password)
        return "ok"
    except poplib.error_proto as e:
        return "refused" if str(e).startswith("b'-ERR") else "closed"
    except OSError:
        return "closed"


def imap_login(port, password):
    try:
        client = imaplib.IMAP4("127.0.0.1", port, timeout=60)
        client.login("postmaster", password)
        return "ok"
    except imaplib.IMAP4.error as e:
        return "refused" if "LOGIN" in str(e) else "closed"
    except (OSError, imaplib.IMAP4.abort):
        return "closed"


class StopDuringLoginHold(unittest.TestCase):
    def test_held_failures_do_not_hold_the_stop(self):
        with pelum_mail.MailPath() as mail:
            outcomes = []
            tries = [(pop_login, mail.pop_port), (imap_login, mail.imap_port)] * PER_PROTOCOL
            threads = [threading.Thread(target=lambda f=f, port=port, n=n: outcomes.append(f(port, "wrong%d" % n)))
                       for n, (f, port) in enumerate(tries)]
            for t in threads:
                t.start()
            self.assertIsNotNone(mail.server.wait_for_log(r"incorrect password", 20))
            # Every login has been checked and is waiting for its answer.
            time.sleep(1)
            began = time.monotonic()
            self.assertEqual(mail.stop(), 0)
            took = time.monotonic() - began
            for t in threads:
                t.join(60)
            self.assertLess(took, LONGEST_HOLD / 2, "the stop waited for the held answers")
            self.assertEqual(len(outcomes), len(tries))
            self.assertNotIn("ok", outcomes)


if __name__ == "__main__":
    unittest.main()
