"""Failing system calls injected into a running server by strace attached to all its threads.

    detach = inject(testcase, server, "fsync", "error=EIO", [path])

skips the test where strace is missing or cannot attach; the test's cleanup detaches it too."""

import glob
import shutil
import signal
import subprocess

from pelum_server import wait_until


def inject(testcase, server, calls, fault, paths=()):
    """Injects fault (strace's error=...:when=...) into calls, on the paths given or all."""
    if shutil.which("strace") is None:
        testcase.skipTest("needs strace")
    pid = server.process.pid
    restrict = [arg for path in paths for arg in ("-P", path)]
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls,
                               "-e", "inject=%s:%s" % (calls, fault)] + restrict + ["-p", str(pid)],
                              stderr=subprocess.PIPE)

    def detach():
        if tracer.poll() is None:
            tracer.send_signal(signal.SIGINT)
        try:
            tracer.wait(20)
        except subprocess.TimeoutExpired:
            tracer.kill()
            tracer.wait()
        tracer.stderr.close()
    testcase.addCleanup(detach)

    def tracer_of(status):
        with open(status) as f:
            return int(f.read().split("TracerPid:")[1].split()[0])

    def traced():
        tasks = glob.glob("/proc/%d/task/*/status" % pid)
        try:
            return bool(tasks) and all(tracer_of(t) != 0 for t in tasks)
        except (OSError, IndexError, ValueError):
            return False
    if not wait_until(lambda: tracer.poll() is None and traced(), timeout=20):
        testcase.skipTest("strace cannot attach")
    return detach
