"""What the UUCP integration tests share: a server whose UUCP listener takes a free port, with
nodes written into its nodes file, and a private configuration of Debian's uucico (from the
uucp package) that calls it over TCP and logs every step of the call."""

import os
import shutil
import subprocess
import tempfile

from pelum_plist import write_plist
from pelum_server import MailServer, free_port

UUCICO = "/usr/sbin/uucico"


def can_run_uucico():
    """uucico runs set-user-ID uucp and takes a private configuration only from root."""
    return os.path.exists(UUCICO) and os.geteuid() == 0


def uucp_server(nodes, port=None, extra=None):
    """A started server whose UUCP listener takes `port` (free by default) on 127.0.0.1;
    `nodes` maps node names to their settings (login and password as the file holds them)."""
    port = port or free_port()
    server = MailServer()
    settings = {"Listener": {"MaxInputChannels": "4",
                             "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}}
    settings.update(extra or {})
    server.write_settings("UUCP", settings)
    write_plist(server.path("Settings", "UUCPHosts.data"), nodes)
    server.start()
    server.wait_for_log(r"accepting connections on port %d\(\[127\.0\.0\.1\]\)" % port)
    server.uucp_port = port
    return server


def base_files(base):
    """Every file under the base folder but the logs and the queue's own files."""
    found = set()
    for root, _, names in os.walk(base):
        if "SystemLogs" in root or "Queue" in root:
            continue
        found.update(os.path.join(root, name) for name in names)
    return found


class Uucico:
    """uucico with its own configuration folder: this side is `node`, the server is the system
    `remote`, reached at 127.0.0.1 and `port` with the login chat `login` / `password`."""

    def __init__(self, port, node, login, password, remote="myuucp", protocol="g", parameters=()):
        self.folder = tempfile.mkdtemp(prefix="pelum-uucico-")
        self.remote = remote
        for name in ("spool", "pub", "lock"):
            os.makedirs(self.path(name))
        self.write("config", "".join("%s %s\n" % pair for pair in (
            ("nodename", node), ("spool", self.path("spool")), ("pubdir", self.path("pub")),
            ("lockdir", self.path("lock")), ("logfile", self.path("Log")),
            ("statfile", self.path("Stats")), ("debugfile", self.path("Debug")),
            ("sysfile", self.path("sys")), ("portfile", self.path("port")))))
        self.write("port", "port tcp\ntype tcp\nservice %d\n" % port)
        self.write("sys", "system %s\ntime any\nport tcp\naddress 127.0.0.1\n"
                          "chat ogin: %s ssword: %s\nprotocol %s\n"
                   % (remote, login, password, protocol) +
                   "".join("protocol-parameter %s %s\n" % (protocol, p) for p in parameters))
        # uucico and uucp run as the uucp user: the folder is theirs.
        subprocess.run(["chown", "-R", "uucp:uucp", self.folder], check=True)

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def read(self, name):
        try:
            with open(self.path(name), encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log(self):
        return self.read("Log")

    def debug(self):
        return self.read("Debug")

    def start_call(self):
        """Starts one call of the remote system (no uuxqt afterwards); a Popen."""
        return subprocess.Popen([UUCICO, "-I", self.path("config"), "-x", "all", "-q", "-r1",
                                 "-s", self.remote, "-f"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def call(self, timeout=90):
        process = self.start_call()
        try:
            return process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)
            raise AssertionError("uucico did not end within %ss" % timeout)

    def queue_work(self, source, target, marker):
        """A file transfer (uucp) of `source` to `target` on the remote system and a command
        (uux) that would create `marker` there."""
        for command in (["uucp", "-I", self.path("config"), "-r", source,
                         "%s!%s" % (self.remote, target)],
                        ["uux", "-I", self.path("config"), "-r",
                         "%s!touch %s" % (self.remote, marker)]):
            subprocess.run(command, check=True, timeout=30, stdin=subprocess.DEVNULL)

    def queued(self):
        """The work files waiting in the spool folder."""
        return [name for _, _, names in os.walk(self.path("spool")) for name in names
                if name.startswith("C.")]

    def cleanup(self):
        shutil.rmtree(self.folder, ignore_errors=True)
