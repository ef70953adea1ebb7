"""A stop that comes while delivery waits for the name server: the server stops its resolver
before its modules, so the look-up ends in a time-out that is the stop's doing, not the host's.
The host must not be held back for it: after the restart its mail is tried again at once, not
after the retry delay of a failed host, which the stop would remember over the restart; nor is
it taken up again during the stop. The
name server is a scripted one of the test's own that never answers for the domain (the server
runs in a mount namespace whose resolv.conf names it). Needs root; skipped otherwise."""

import os
import smtplib
import threading
import unittest

import pelum_resolver
from pelum_resolver import ScriptedResolver
from pelum_server import stop_and_remove, wait_until
from smtp_support import host_name, smtp_server

MX = 15


@unittest.skipUnless(pelum_resolver.available(), "needs root and unshare")
class StopMidLookUp(unittest.TestCase):
    def test_a_look_up_the_stop_cuts_short_leaves_the_host_due(self):
        lock = threading.Lock()
        asked = []

        def silent(query_id, question):
            with lock:
                asked.append(query_id)
            return None

        resolver = ScriptedResolver({("wait.test", MX): silent})
        server = None
        try:
            server = smtp_server(prefix=resolver.prefix())
            sender = "postmaster@" + host_name(server.smtp_port)
            with smtplib.SMTP("127.0.0.1", server.smtp_port, timeout=30) as client:
                client.sendmail(sender, ["someone@wait.test"], b"Subject: wait\r\n\r\nhi\r\n")
            self.assertTrue(wait_until(lambda: asked, 30), server.log_text()[-3000:])
            self.assertEqual(server.stop(), 0)
            # Nor is the host taken up again once the stop has begun: each new try would fail
            # at once, the resolver being gone.
            log = server.log_text()
            during = log[log.rindex("Interrupt signal 15 has been received"):]
            self.assertFalse("sending to wait.test" in during, during[:3000])
            delayed = server.path("Settings", "SMTP.delayed")
            if os.path.exists(delayed):
                with open(delayed) as f:
                    self.assertNotIn("wait.test", f.read())
            with lock:
                before = len(asked)
            server.start()
            self.assertTrue(wait_until(lambda: len(asked) > before, 30), server.log_text()[-3000:])
            self.assertNotIn("+++", server.log_text())
        finally:
            stop_and_remove(server)
            resolver.stop()


if __name__ == "__main__":
    unittest.main()
