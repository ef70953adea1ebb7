"""A request that arrives a byte now and then is cut off once five minutes passed from its first
byte, also one too long for the session's read buffer, so a peer cannot hold a session (and the
worker it runs on) for ever by keeping a request unfinished."""

import socket
import time
import unittest

from pelum_mail import listener
from pelum_server import MailServer, free_port

REQUEST_SECONDS = 300
TRICKLE_SECONDS = 20


class LDAPSlowRequests(unittest.TestCase):
    def test_a_trickled_request_is_cut_off(self):
        port = free_port()
        server = MailServer()
        try:
            server.write_settings("LDAP", listener(port))
            server.start()
            self.assertTrue(server.wait_for_log(r"LDAP .*accepting connections on port %d\(" % port, 30))
            with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
                # 8,000 bytes announced, more than the 4,096 the session buffers while it waits.
                started = time.monotonic()
                sock.sendall(b"\x30\x82\x1f\x40" + b"\x02" * 5000)
                cut = None
                while cut is None and time.monotonic() - started < REQUEST_SECONDS + 120:
                    time.sleep(TRICKLE_SECONDS)
                    try:
                        sock.sendall(b"\x02")
                        sock.settimeout(0.5)
                        cut = time.monotonic() if sock.recv(1) == b"" else None
                    except socket.timeout:
                        pass
                    except OSError:
                        cut = time.monotonic()
                    finally:
                        sock.settimeout(30)
                self.assertIsNotNone(cut, "a request a byte every %d seconds stayed open" % TRICKLE_SECONDS)
                self.assertGreater(cut - started, REQUEST_SECONDS - TRICKLE_SECONDS)
        finally:
            server.stop()
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
