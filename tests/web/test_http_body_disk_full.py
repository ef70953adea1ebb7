"""The real server on a full file system (a size-limited tmpfs as its base): a request body the
server cannot store is its own failure, answered 500 with the reason, whether the write fails
on the part read with the head or further into the body; once room is made the same request is
served. Needs root to mount; skipped otherwise."""

import os
import unittest

from pelum_disk import fill, small_tmpfs
from pelum_web import WebSites, raw_request


def post(port, size):
    body = b"Field=" + b"x" * size
    return raw_request(port, b"POST /Login.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             b"Content-Type: application/x-www-form-urlencoded\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(body) + body, timeout=30)


@unittest.skipUnless(os.geteuid() == 0, "needs root to mount a tmpfs")
class BodyOnAFullDisk(unittest.TestCase):
    def setUp(self):
        self.mount = small_tmpfs(self, "pelum-body-full-")

    def test_a_body_that_cannot_be_stored_is_answered_500_and_served_with_room(self):
        base = os.path.join(self.mount, "base")
        os.makedirs(base, 0o700)
        sites = WebSites(base=base)
        sites.start()
        self.addCleanup(sites.stop)
        filler = os.path.join(self.mount, "filler")
        fill(filler)
        # Within what the head's read brings along, and well past it.
        for size in (2000, 600000):
            with self.subTest(size=size):
                text = post(sites.user, size)
                self.assertEqual(text.split(b" ")[1], b"500", text[:300])
                self.assertIn(b"disk is full", text)
        os.unlink(filler)
        for size in (2000, 600000):
            with self.subTest(size=size, room=True):
                self.assertNotEqual(post(sites.user, size).split(b" ")[1], b"500")


if __name__ == "__main__":
    unittest.main()
