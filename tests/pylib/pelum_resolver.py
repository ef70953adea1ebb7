"""A resolver of the test's own for a server started in the machine's network: a name server
on a loopback address of its own that answers every query "no such domain" at once, and the
command prefix that starts the server in a mount namespace whose /etc/resolv.conf names it.
So a test whose server asks about outside names needs neither the machine's resolver nor a
network (needs root, for the mount namespace)."""
import os
import shutil
import socket
import struct
import tempfile
import threading


def available():
    return os.geteuid() == 0 and shutil.which("unshare") is not None


class NoSuchDomainResolver:
    def __init__(self):
        # A loopback address few others use, told apart by the process.
        pid = os.getpid()
        self.address = "127.53.%d.%d" % ((pid >> 8) % 250 + 1, pid % 250 + 1)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((self.address, 53))
        self.sock.settimeout(0.5)
        self.folder = tempfile.mkdtemp(prefix="pelum-resolver-")
        self.conf = os.path.join(self.folder, "resolv.conf")
        with open(self.conf, "w") as f:
            f.write("nameserver %s\n" % self.address)
        self.queries = 0
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(1024)
            except OSError:
                continue
            if len(data) < 12:
                continue
            end = data.find(b"\0", 12)
            if end < 0 or end + 5 > len(data):
                continue
            self.queries += 1
            query_id = struct.unpack(">H", data[:2])[0]
            # QR, RD and RA set, RCODE 3: the name does not exist.
            header = struct.pack(">HHHHHH", query_id, 0x8183, 1, 0, 0, 0)
            self.sock.sendto(header + data[12:end + 5], peer)

    def prefix(self):
        """The words before the server's command line: the same process (unshare and sh exec
        in place), with this resolver's file over /etc/resolv.conf in its own mount namespace."""
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /etc/resolv.conf && exec "$@"', self.conf]

    def stop(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()
        shutil.rmtree(self.folder, ignore_errors=True)
