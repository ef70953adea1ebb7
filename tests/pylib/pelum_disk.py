"""A small file system to fill: a size-limited tmpfs mounted for one test (needs root), and a
writer that takes its last byte."""

import os
import subprocess
import tempfile


def mount_tmpfs(testcase, folder, size="24m"):
    """Mounts a tmpfs on folder, unmounted at the test's end; skips the test if none can be had."""
    made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", folder],
                          capture_output=True, timeout=30)
    if made.returncode != 0:
        testcase.skipTest("cannot mount a tmpfs: " + made.stderr.decode())
    testcase.addCleanup(subprocess.run, ["umount", "-l", folder], capture_output=True, timeout=30)


def small_tmpfs(testcase, prefix):
    """A new folder with a tmpfs of its own, both gone at the test's end."""
    folder = tempfile.mkdtemp(prefix=prefix)
    testcase.addCleanup(os.rmdir, folder)
    mount_tmpfs(testcase, folder)
    return folder


def fill(path):
    """Writes zeros into path until the file system has no byte left."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for size in (1 << 20, 1 << 14, 1 << 9, 1):
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError:
                pass
    finally:
        os.close(fd)
