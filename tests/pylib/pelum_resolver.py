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
            end = data.find(b"\0", 12) if len(data) >= 12 else -1
            if end < 0 or end + 5 > len(data):
                continue
            self.queries += 1
            self.sock.sendto(self.answer(data, end), peer)

    def answer(self, data, end):
        """The reply to a query whose name ends at end."""
        query_id = struct.unpack(">H", data[:2])[0]
        # QR, RD and RA set, RCODE 3: the name does not exist.
        header = struct.pack(">HHHHHH", query_id, 0x8183, 1, 0, 0, 0)
        return header + data[12:end + 5]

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


class TableResolver(NoSuchDomainResolver):
    """A name server that answers from tables: mx maps a name (no case) to (preference, host)
    pairs, a to dotted quads; a host is a text or the raw labels (a list of bytes), so that an
    answer may hold what no host name does. The names of failing get "server failure" for
    every question; any other question gets "no such domain"."""

    def __init__(self, mx=None, a=None, failing=()):
        self.mx = {k.lower(): v for k, v in (mx or {}).items()}
        self.a = {k.lower(): v for k, v in (a or {}).items()}
        self.failing = {k.lower() for k in failing}
        super().__init__()

    @staticmethod
    def encode(host):
        labels = host if isinstance(host, list) else [l.encode() for l in host.split(".") if l]
        return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"

    def answer(self, data, end):
        query_id, qtype = struct.unpack(">H", data[:2])[0], struct.unpack(">H", data[end + 1:end + 3])[0]
        labels, at = [], 12
        while data[at]:
            labels.append(data[at + 1:at + 1 + data[at]].decode("latin-1"))
            at += 1 + data[at]
        name = ".".join(labels).lower()
        records = []
        if qtype == 15 and name in self.mx:
            for preference, host in self.mx[name]:
                rdata = struct.pack(">H", preference) + self.encode(host)
                records.append(b"\xc0\x0c" + struct.pack(">HHIH", 15, 1, 60, len(rdata)) + rdata)
        elif qtype == 1 and name in self.a:
            for address in self.a[name]:
                records.append(b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(address))
        known = name in self.mx or name in self.a
        flags = 0x8182 if name in self.failing else 0x8180 if known else 0x8183
        header = struct.pack(">HHHHHH", query_id, flags, 1, len(records), 0, 0)
        return header + data[12:end + 5] + b"".join(records)
