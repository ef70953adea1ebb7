"""A throw-away Postfix instance inside a namespace of the rig (or, with no rig, on this host),
as a peer of delivery tests and benchmarks: its own configuration, queue and mail folders under
a temporary folder, no system service touched, stopped and removed by stop() (also when start
fails half-way).

    pf = PostfixPeer(rig, "far", listen=["127.0.0.1:2525"], main={...}, smtp_processes=20)
    pf.start() ... pf.delivered() ... pf.maildir_count("bob") ... pf.stop()
"""

import os
import shutil
import socket
import subprocess
import tempfile
import time

from pelum_server import short_tempdir

MASTER = """\
{listeners}pickup    unix n - n 60 1 pickup
cleanup   unix n - n -  0 cleanup
qmgr      unix n - n 300 1 qmgr
rewrite   unix - - n -  - trivial-rewrite
bounce    unix - - n -  0 bounce
defer     unix - - n -  0 bounce
trace     unix - - n -  0 bounce
verify    unix - - n -  1 verify
flush     unix n - n 1000? 0 flush
proxymap  unix - - n -  - proxymap
smtp      unix - - n -  {smtp} smtp
relay     unix - - n -  {smtp} smtp
showq     unix n - n -  - showq
error     unix - - n -  - error
retry     unix - - n -  - error
discard   unix - - n -  - discard
virtual   unix - n n -  - virtual
local     unix - n n -  - local
anvil     unix - - n -  1 anvil
scache    unix - - n -  1 scache
postlog   unix-dgram n - n - 1 postlogd
"""


def available():
    return os.path.exists("/usr/sbin/postfix")


class PostfixPeer:
    def __init__(self, rig, which, listen, main=None, smtp_processes=20, virtual_domains=()):
        self.rig, self.which = rig, which
        self.top = _short_tempdir("postfix-peer-")
        os.chmod(self.top, 0o755)
        for sub in ("etc", "queue", "data", "mail"):
            os.makedirs(os.path.join(self.top, sub))
        shutil.chown(os.path.join(self.top, "data"), "postfix")
        shutil.chown(os.path.join(self.top, "mail"), "nobody", "nogroup")
        settings = {
            "compatibility_level": "3.6", "queue_directory": self.top + "/queue",
            "data_directory": self.top + "/data", "syslog_name": "postfix-peer",
            "maillog_file": self.top + "/maillog", "maillog_file_prefixes": self.top,
            "myhostname": "postfix.test", "mydestination": "", "alias_maps": "",
            "inet_interfaces": "all", "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8", "smtp_tls_security_level": "none",
            "smtpd_relay_restrictions": "permit_mynetworks, reject_unauth_destination",
            "default_destination_concurrency_limit": str(smtp_processes),
            "default_process_limit": str(smtp_processes),
            "virtual_mailbox_domains": " ".join(virtual_domains),
            "virtual_mailbox_base": self.top + "/mail",
            "virtual_mailbox_maps": "static:box/",
            "virtual_uid_maps": "static:%d" % _id("-u", "nobody"),
            "virtual_gid_maps": "static:%d" % _id("-g", "nobody"),
        }
        settings.update(main or {})
        with open(os.path.join(self.top, "etc", "main.cf"), "w") as f:
            for key, value in settings.items():
                f.write("%s = %s\n" % (key, value))
        listeners = "".join("%s inet n - n - - smtpd\n" % address for address in listen)
        with open(os.path.join(self.top, "etc", "master.cf"), "w") as f:
            f.write(MASTER.format(listeners=listeners, smtp=smtp_processes))
        self.listen = listen

    def run(self, argv, timeout=60):
        if self.rig is None:
            return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
        return self.rig.run_in(self.which, argv, timeout=timeout)

    def start(self):
        started = self.run(["postfix", "-c", self.top + "/etc", "start"])
        if started.returncode != 0:
            self.stop()
            raise AssertionError("postfix did not start: " + started.stderr + self.log())
        for address in self.listen:
            host, port = address.rsplit(":", 1)
            if self.rig is not None:
                self.rig.wait_port(self.which, host, int(port))
            elif not _answers(host, int(port)):
                self.stop()
                raise AssertionError("postfix does not listen on " + address + self.log())
        return self

    def log(self):
        try:
            with open(self.top + "/maillog", encoding="latin-1") as f:
                return f.read()
        except OSError:
            return ""

    def delivered(self, folder="box"):
        """The messages Postfix put into a Maildir (its one by default), as texts."""
        folder = os.path.join(self.top, "mail", folder, "new")
        texts = []
        if os.path.isdir(folder):
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name), encoding="latin-1") as f:
                    texts.append(f.read())
        return texts

    def maildir_count(self, folder="box"):
        """How many messages a Maildir holds."""
        try:
            return len(os.listdir(os.path.join(self.top, "mail", folder, "new")))
        except OSError:
            return 0

    def stop(self):
        self.run(["postfix", "-c", self.top + "/etc", "stop"])
        pid_file = os.path.join(self.top, "queue", "pid", "master.pid")
        for _ in range(100):
            try:
                with open(pid_file) as f:
                    os.kill(int(f.read().strip()), 0)
            except (OSError, ValueError):
                break
            time.sleep(0.1)
        shutil.rmtree(self.top, ignore_errors=True)


def _short_tempdir(prefix):
    # Postfix's commands reach its log service through a unix socket named by its absolute path
    # under the queue folder, which must fit in 108 bytes, and its daemons (other users) must
    # reach the folders.
    folder = short_tempdir(99 - len("/%sXXXXXXXX/queue/public/postlog" % prefix))
    return tempfile.mkdtemp(prefix=prefix, dir=folder if _enterable(folder) else "/tmp")


def _enterable(folder):
    while True:
        if not os.stat(folder).st_mode & 0o001:
            return False
        parent = os.path.dirname(folder)
        if parent == folder:
            return True
        folder = parent


def _answers(host, port, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), 5) as s:
                if s.recv(4).startswith(b"220"):
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def _id(flag, user):
    return int(subprocess.run(["id", flag, user], capture_output=True, text=True).stdout)
