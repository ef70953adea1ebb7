"""Port claims (pelum_server.free_port): two processes that meet one stale claim at once never
both take the port. One claimer is slowed between its first look at the claim and what it
does next; meanwhile the other removes the stale claim and makes its own, which the slow one
must then find rather than remove."""

import os
import select
import shutil
import tempfile
import time
import unittest

import pelum_server

PORT = 20000


class StaleClaim(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pelum-claims-")
        self.saved = pelum_server._PORT_CLAIMS
        pelum_server._PORT_CLAIMS = self.folder
        self.path = os.path.join(self.folder, str(PORT))

    def tearDown(self):
        pelum_server._PORT_CLAIMS = self.saved
        shutil.rmtree(self.folder, ignore_errors=True)

    def claimer(self, looked=None):
        """A child process that claims the port: exit code 0 when it took it, 1 when not. With
        looked (a pipe's end) it writes there once it has first looked at the claim file, then
        pauses half a second."""
        pid = os.fork()
        if pid != 0:
            return pid
        code = 2
        try:
            if looked is not None:
                real, first = os.stat, [True]

                def slow(path, *args, **kwargs):
                    status = real(path, *args, **kwargs)
                    if path == self.path and first[0]:
                        first[0] = False
                        os.write(looked, b"x")
                        time.sleep(0.5)
                    return status
                os.stat = slow
            code = 0 if pelum_server._claim_port(PORT) else 1
        finally:
            os._exit(code)  # no exit handlers: the claims stay to be looked at

    def test_two_claimers_of_one_stale_claim_never_both_take_the_port(self):
        with open(self.path, "w"):
            pass
        old = time.time() - pelum_server._PORT_CLAIM_AGE - 60
        os.utime(self.path, (old, old))
        read, write = os.pipe()
        slow = self.claimer(looked=write)
        self.assertTrue(select.select([read], [], [], 30)[0], "the slow claimer never looked")
        fast = self.claimer()
        codes = sorted(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in (slow, fast))
        os.close(read)
        os.close(write)
        self.assertEqual(codes, [0, 1])
        self.assertGreater(os.stat(self.path).st_mtime, old)


if __name__ == "__main__":
    unittest.main()
