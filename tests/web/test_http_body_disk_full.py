"""The real server on a full file system (a size-limited tmpfs as its base): a request body the
server cannot store is its own failure, answered 500 with the reason, whether the write fails
on the part read with the head or further into the body; once room is made the same request is
served. Needs root to mount; skipped otherwise."""

import os
import subprocess
import tempfile
import unittest

from pelum_server import MailServer
from pelum_web import WebSites, raw_request



def fill(path):
    """Writes into path until the file system has no byte left."""
    with open(path, "wb", buffering=0) as f:
        for size in (1 << 20, 1 << 12, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError:
                pass


def post(port, size):
    body = b"Field=" + b"x" * size
    return raw_request(port, b"POST /Login.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                             b"Content-Type: application/x-www-form-urlencoded\r\n"
                             b"Content-Length: %d\r\n\r\n" % len(body) + body, timeout=30)


@unittest.skipUnless(os.geteuid() == 0, "needs root to mount a tmpfs")
class BodyOnAFullDisk(unittest.TestCase):
    def setUp(self):
        self.mount = tempfile.mkdtemp(prefix="pelum-body-full-")
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m,mode=0700", "tmpfs", self.mount],
                              capture_output=True, timeout=30)
        if made.returncode != 0:
            os.rmdir(self.mount)
            self.skipTest("cannot mount a tmpfs: " + made.stderr.decode())
        self.addCleanup(self.unmount)

    def unmount(self):
        subprocess.run(["umount", "-l", self.mount], capture_output=True, timeout=30)
        os.rmdir(self.mount)

    def test_a_body_that_cannot_be_stored_is_answered_500_and_served_with_room(self):
        base = os.path.join(self.mount, "base")
        os.makedirs(base, 0o700)
        sites = WebSites()
        sites.server = MailServer(base=base)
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
