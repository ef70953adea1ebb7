"""Remote POP in leave mode on a full file system (a size-limited tmpfs holding the domain's
settings, the queue on one of its own): the identifier of a message fetched while the
identifiers file could take only part of its line, and of one fetched once room came back, are
both known after a restart, so neither message is fetched a second time; and the poller's
waits do not fill the disk with log lines. Needs root to mount; skipped otherwise."""

import glob
import os
import unittest

from pelum_disk import fill, mount_tmpfs, small_tmpfs
from pop3_script import Script, Server
from pelum_server import wait_until
from rpop_support import QUICK_ENV, SHORT_PERIOD, RPOPServer, message, record, records


def space_report(mount):
    """What holds the file system's space: its free bytes and its ten largest files."""
    st = os.statvfs(mount)
    sizes = []
    for folder, _, names in os.walk(mount):
        for name in names:
            path = os.path.join(folder, name)
            try:
                sizes.append((os.lstat(path).st_size, os.path.relpath(path, mount)))
            except OSError:
                pass
    largest = "\n".join("%10d %s" % entry for entry in sorted(sizes, reverse=True)[:10])
    return "free %d of %d bytes; largest files:\n%s" % (st.f_bavail * st.f_frsize, st.f_blocks * st.f_frsize, largest)


@unittest.skipUnless(os.geteuid() == 0, "needs root to mount a tmpfs")
class IdentifiersOnAFullDisk(unittest.TestCase):
    def test_a_message_is_fetched_once_across_a_full_disk_and_a_restart(self):
        mount = small_tmpfs(self, "pelum-rpop-full-")
        base = os.path.join(mount, "base")
        queue = os.path.join(base, "Queue")
        os.makedirs(queue, 0o700)
        mount_tmpfs(self, queue)
        script = Script([("q1", message(1))])
        server = Server(script)
        self.addCleanup(server.close)
        ours = RPOPServer(env=QUICK_ENV, rpop={"FailedSessionDelay": "15s"}, base=base)
        with ours:
            admin = ours.admin()
            admin.ok("CREATEACCOUNT keep {Password = pw;}")
            admin.ok("SETACCOUNTRPOP keep " + records(record("127.0.0.1:%d" % server.port, "keep", "pw",
                                                              period=SHORT_PERIOD, leave=True)))
            admin.close()

            def fetched(uid):
                return wait_until(lambda: uid in script.retrieved and "QUIT" in script.sessions[-1],
                                  timeout=60, interval=0.2)

            self.assertTrue(fetched("q1"))
            [uids] = glob.glob(os.path.join(base, "**", "RPOP.uids"), recursive=True)
            # Lines of an account with no record (dropped when read) bring the file to a few
            # bytes short of a page's end: the next line is cut there once no page is left.
            with open(uids, "ab") as f:
                pad = (4096 - 3 - f.tell() % 4096) % 4096
                pad += 4096 if pad < 40 else 0
                f.write(b"(+, nobody, host, user, " + b"p" * (pad - 26) + b")\n")
            filler = os.path.join(mount, "filler")
            fill(filler)
            with script.lock:
                script.messages.append(("q2", message(2)))
            self.assertTrue(fetched("q2"))
            os.unlink(filler)
            with script.lock:
                script.messages.append(("q3", message(3)))
            self.assertTrue(fetched("q3"))
            try:
                ours.restart()
            except AssertionError as failed:
                raise AssertionError("%s\n%s" % (failed, space_report(mount))) from None
            sessions = len(script.sessions)
            # Two polls after the restart, each reading the listing anew.
            self.assertTrue(wait_until(lambda: len(script.sessions) >= sessions + 2 and
                                       "QUIT" in script.sessions[-1], timeout=120, interval=0.2))
            self.assertEqual([script.retrieved.count(uid) for uid in ("q1", "q2", "q3")], [1, 1, 1],
                             script.retrieved)
        # The poller logs once for each sleep (a few a poll period), never once for each turn of a
        # loop that wakes early: that filled this small disk while the cached clock lagged.
        sleeps = 0
        for path in glob.glob(os.path.join(base, "SystemLogs", "*")):
            with open(path, "rb") as f:
                sleeps += f.read().count(b"RPOP next polling request")
        self.assertLess(sleeps, 200, space_report(mount))


if __name__ == "__main__":
    unittest.main()
