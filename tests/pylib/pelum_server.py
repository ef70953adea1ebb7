"""Run the real mailserver in integration tests.

    from pelum_server import MailServer

    with MailServer() as server:              # a fresh temporary base directory
        text = server.log_text()              # every log file of the base, in name order
        ...
    # leaving the block stops the server (SIGTERM, then SIGKILL after a time-out) and removes
    # the base directory unless it was given by the caller

The binary comes from $MAILSERVER. Output goes to files in the base's parent folder (never to
pipes, so a chatty server cannot block on a full pipe). Every wait is bounded in time.
"""

import atexit
import contextlib
import fcntl
import glob
import os
import random
import re
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time

from pelum_plist import write_plist

# smtplib names its client by socket.getfqdn(), a look-up of this host's name that waits on the
# machine's name server when no hosts file knows the name: the tests' clients say localhost.
_smtp_init = smtplib.SMTP.__init__

# What the first start on a new base prints: the password of the postmaster it makes.
CONSOLE = ("Initiating Pelandorium Vym Server", "Pelandorium Vym Server finished OK")
FIRST_PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)


def _smtp_init_named(self, host="", port=0, local_hostname=None, *args, **kwargs):
    _smtp_init(self, host, port, local_hostname or "localhost", *args, **kwargs)


smtplib.SMTP.__init__ = _smtp_init_named

# Log lines that mark the end of start-up: "initiated" needs level 4 (--LogAll); the level-0
# "started" line is the best a default log level shows.
READY_INITIATED = r"^\S+ 4 SYSTEM server \S+ initiated$"
READY_STARTED = r"^\S+ 0 SYSTEM server \S+ started under "


_given_ports = set()


_PORT_CLAIMS = os.path.join(tempfile.gettempdir(), "pelum-test-ports")
_PORT_CLAIM_AGE = 900  # seconds a port stays another process's after it drew it
# (drawing process, path, identity of the file it made): a freed inode number can come back at
# once, but the claim file is never written, so its time tells the two apart.
_claimed = []


def _identity(status):
    return status.st_dev, status.st_ino, status.st_mtime_ns


def _remove_claim_if(path, still):
    """Removes the claim file at path if still(its status) holds, deciding under the claims
    folder's lock: two processes that found the same stale claim would else both remove it, the
    second the claim the first had made meanwhile, and both draw the port."""
    with contextlib.suppress(OSError):
        folder = os.open(os.path.dirname(path), os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(folder, fcntl.LOCK_EX)
            if still(os.stat(path)):
                os.unlink(path)
        finally:
            os.close(folder)


def _is_stale(status):
    return time.time() - status.st_mtime > _PORT_CLAIM_AGE


def _drop_claims():
    """At exit the servers this process started are gone: its claims go with them, not those of
    the process a fork copied them from, nor a claim a later process made at the same path after
    this one's had grown old."""
    for owner, path, made in _claimed:
        if owner == os.getpid():
            _remove_claim_if(path, lambda found, made=made: _identity(found) == made)


atexit.register(_drop_claims)  # a forked child runs it too, for the claims it made itself


def _claim_port(port):
    """Marks the port as drawn by this process, so tests running beside it draw others: without
    it two of them can draw one port in the seconds before either server binds it."""
    try:
        os.makedirs(_PORT_CLAIMS, exist_ok=True)
        path = os.path.join(_PORT_CLAIMS, str(port))
        with contextlib.suppress(OSError):
            if _is_stale(os.stat(path)):
                _remove_claim_if(path, _is_stale)
        fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o666)
        try:
            made = os.fstat(fd)
        finally:
            os.close(fd)
        _claimed.append((os.getpid(), path, _identity(made)))
        return True
    except FileExistsError:
        return False
    except OSError:
        return True  # no claims folder: the bind check alone


def free_port():
    """A free TCP port on 127.0.0.1 (free when asked; bind it soon). Drawn below the kernel's
    ephemeral range, where the outgoing connections of tests running beside this one cannot
    take it before the server binds it, and claimed so that no other test draws it too."""
    for _ in range(1000):
        port = random.randrange(10000, 32768)
        if port in _given_ports:
            continue
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        if not _claim_port(port):
            continue
        _given_ports.add(port)
        return port
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_udp_port():
    """A UDP port on 127.0.0.1 that was free when asked (the kernel's pick)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=20.0, interval=0.05):
    """Polls predicate until it returns a true value (returned) or the time-out passes (None)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


class MailServer:
    """One mailserver process on its own base directory."""

    def __init__(self, base=None, args=(), env=None, log_all=True, binary=None,
                 base_option=True, loud=(), quiet=True, prefix=()):
        self.binary = binary or os.environ["MAILSERVER"]
        # Words that run the binary in place (e.g. pelum_resolver's), the same process.
        self.prefix = list(prefix)
        self.workdir = tempfile.mkdtemp(prefix="pelum-")
        self.own_base = base is None
        self.base = base or os.path.join(self.workdir, "base")
        # The caller's words last, so that a word taking an argument sees the test's own.
        self.args = (["--PelumBase", self.base] if base_option else []) + \
            (["--LogAll"] if log_all else []) + list(args)
        self.log_all = log_all
        # Modules left to open their built-in listeners (in a private network namespace).
        self.loud = tuple(loud)
        # False: write nothing into the base before the start (tests of a start that must
        # make nothing, or that fails on the base itself).
        self.quiet = quiet
        # A clean environment: the server's own variables only when the test sets them.
        self.env = {k: v for k, v in os.environ.items() if k not in ("PelumBase", "LogToConsole")}
        self.env.update(env or {})
        self.process = None
        self.stdout_path = os.path.join(self.workdir, "stdout")
        self.stderr_path = os.path.join(self.workdir, "stderr")

    # Files of the base directory.
    def path(self, *parts):
        return os.path.join(self.base, *parts)

    # Modules whose listeners would otherwise open their standard ports on every address.
    LISTENING_MODULES = ("SMTP", "POP", "IMAP", "PWD", "ACAP", "LDAP", "HTTP")

    def quiet_listeners(self):
        """Tests listen only where they say: a module whose settings the test did not write
        gets a listener with no channels, so it opens no port."""
        # A start that cannot open a configured port fails, so every test server keeps off
        # the standard ports unless the test says otherwise: its own new base is made here.
        if not self.quiet or (not self.own_base and not os.path.isdir(self.base)):
            return
        for module in self.LISTENING_MODULES:
            if module in self.loud:
                continue
            if not os.path.exists(self.path("Settings", module + ".settings")):
                off = {"MaxInputChannels": "0", "Ports": []}
                if module == "HTTP":
                    self.write_settings(module, {"AdminListener": off, "UserListener": off})
                else:
                    self.write_settings(module, {"Listener": off})

    def write_settings(self, name, value):
        """Writes Settings/NAME.settings as a text property list (dict, list or str values)."""
        # Owner-only whatever the umask, as the server makes its own folders: a test made
        # under a loose umask must not find the test's folders looser than the server's.
        for folder in (self.base, self.path("Settings")):
            os.makedirs(folder, 0o700, exist_ok=True)
        write_plist(self.path("Settings", name + ".settings"), value)

    def log_files(self):
        return sorted(glob.glob(self.path("SystemLogs", "*.log")))

    def log_text(self):
        text = ""
        for name in self.log_files():
            with open(name, encoding="latin-1") as f:
                text += f.read()
        return text

    def log_lines(self):
        return self.log_text().splitlines()

    def log_mark(self):
        """Where the log ends now, for log_text_since (the base may hold older runs' lines)."""
        return {name: os.path.getsize(name) for name in self.log_files()}

    def log_text_since(self, mark):
        text = ""
        for name in self.log_files():
            with open(name, "rb") as f:
                f.seek(mark.get(name, 0))
                text += f.read().decode("latin-1")
        return text

    def stdout_text(self):
        with open(self.stdout_path, encoding="latin-1") as f:
            return f.read()

    def stderr_text(self):
        with open(self.stderr_path, encoding="latin-1") as f:
            return f.read()

    def odd_console_lines(self):
        """What the server wrote on its console besides the start and clean-stop lines."""
        return [line for line in self.stderr_text().splitlines() if line not in CONSOLE]

    def first_password(self):
        """The postmaster's password the first start printed; None when it has printed none."""
        found = FIRST_PASSWORD.findall(self.stdout_text())
        return found[0] if found else None

    def wait_for_log(self, pattern, timeout=20.0, since=None):
        """The first log line matching the regular expression, or None after the time-out; with
        since (a log_mark), only lines written after it count."""
        regex = re.compile(pattern)

        def found():
            lines = self.log_lines() if since is None else self.log_text_since(since).splitlines()
            for line in lines:
                if regex.search(line):
                    return line
            return None

        return wait_until(found, timeout)

    # Process control.
    def start(self, wait=True, timeout=30.0):
        """Starts the server; with wait, returns once start-up is done (AssertionError if the
        server exits first or the time-out passes). Only lines of this run count."""
        mark = self.log_mark()
        self.quiet_listeners()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(self.prefix + [self.binary] + self.args, stdout=out, stderr=err,
                                            stdin=subprocess.DEVNULL, env=self.env,
                                            cwd=self.workdir)
        if wait:
            ready = READY_INITIATED if self.log_all else READY_STARTED
            regex = re.compile(ready, re.M)
            ok = wait_until(lambda: self.process.poll() is not None
                            or regex.search(self.log_text_since(mark)), timeout)
            if self.process.poll() is not None:
                raise AssertionError("mailserver exited with %s during start-up: %s"
                                     % (self.process.returncode, self.stderr_text()))
            if not ok:
                self.kill()
                # What it was doing, for a start that hangs only on a loaded machine.
                lines = self.log_text_since(mark).splitlines()
                tail = "\n".join(lines[-40:])
                # A full log ring writes "***" for each line it drops; the start's own line
                # may be one of them.
                lost = lines.count("***")
                dropped = "the log dropped %d lines to a full ring; " % lost if lost else ""
                raise AssertionError("mailserver did not finish start-up in %ss; %sits last log lines:"
                                     "\n%s\nstderr: %s" % (timeout, dropped, tail, self.stderr_text()[-2000:]))
        return self

    def wait(self, timeout=30.0):
        """The exit code once the process ends; kills it and fails after the time-out."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("mailserver did not exit within %ss" % timeout)

    def stop(self, sig=signal.SIGTERM, timeout=30.0):
        """Sends the signal and returns the exit code (kills the server after the time-out)."""
        if self.process is None or self.process.poll() is not None:
            return None if self.process is None else self.process.returncode
        self.process.send_signal(sig)
        return self.wait(timeout)

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)

    def cleanup(self):
        self.kill()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        if self.process is None:
            self.start()
        return self

    def __exit__(self, *exc):
        stop_and_remove(self)
        return False


@contextlib.contextmanager
def tear_down_if_failed(cls):
    """Holds the body of a setUpClass: unittest calls no tearDownClass after a failed
    setUpClass, so a failure part-way tears down what was set up by then, and goes on."""
    try:
        yield
    except BaseException:
        cls.tearDownClass()
        raise


def short_tempdir(longest):
    """TMPDIR's folder when its path is at most longest bytes, else /tmp: for files whose whole
    path must fit somewhere small, such as the 108 bytes of a unix socket's name."""
    folder = tempfile.gettempdir()
    return folder if len(folder) <= longest else "/tmp"


def cpu_seconds(pid):
    """The user and system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stop_and_remove(server):
    """Stops the server and removes its base; nothing where a failed set-up made none (None)."""
    if server is None:
        return
    try:
        server.stop()
    finally:
        server.cleanup()
