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


def question_end(query):
    """Where the question's name ends (its zero byte) in a query, or -1 when the query is too
    short to hold a name, its type and its class."""
    end = query.find(b"\0", 12) if len(query) >= 12 else -1
    return end if 0 <= end and end + 5 <= len(query) else -1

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
            end = question_end(data)
            if end < 0:
                continue
            self.queries += 1
            reply = self.answer(data, end)
            # None: a name server that keeps silent.
            if reply is not None:
                self.sock.sendto(reply, peer)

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

    def answer(self, data, end):
        query_id, qtype, name = question(data, end)
        records = []
        if qtype == 15 and name in self.mx:
            records = [mx_record(preference, host) for preference, host in self.mx[name]]
        elif qtype == 1 and name in self.a:
            records = [a_record(address) for address in self.a[name]]
        known = name in self.mx or name in self.a
        flags = 0x8182 if name in self.failing else 0x8180 if known else 0x8183
        header = struct.pack(">HHHHHH", query_id, flags, 1, len(records), 0, 0)
        return header + data[12:end + 5] + b"".join(records)


def question(data, end):
    """The ID, type and name (lower case) of a query whose name ends at end; a label that
    jumps past end stops the name there."""
    query_id, qtype = struct.unpack(">H", data[:2])[0], struct.unpack(">H", data[end + 1:end + 3])[0]
    labels, at = [], 12
    while at < end and data[at]:
        labels.append(data[at + 1:at + 1 + data[at]].decode("latin-1"))
        at += 1 + data[at]
    return query_id, qtype, ".".join(labels).lower()


def dns_name(host):
    """The wire form of a dotted name, or of raw labels (a list of bytes)."""
    labels = host if isinstance(host, list) else [l.encode() for l in host.split(".") if l]
    return b"".join(bytes([len(l)]) + l for l in labels) + b"\0"


def dns_record(rtype, rdata, owner=b"\xc0\x0c"):
    """An answer record, its owner by default a pointer to the question's name."""
    return owner + struct.pack(">HHIH", rtype, 1, 60, len(rdata)) + rdata


def mx_record(preference, host):
    return dns_record(15, struct.pack(">H", preference) + dns_name(host))


def a_record(address):
    return dns_record(1, socket.inet_aton(address))


def cname_record(host):
    return dns_record(5, dns_name(host))


class ScriptedResolver(NoSuchDomainResolver):
    """A name server whose answers a script gives: script maps a name (no case) and a query
    type to (rcode, records) or to a function of (ID, question) that returns the whole answer
    (None: no answer at all). Records are the answer's raw records after the question; a
    name or type the script lacks gets "no such domain". tcp maps a name and type the same way
    for the answers over TCP, which the server also listens to."""

    def __init__(self, script, tcp=None):
        self.script = {(k[0].lower(), k[1]): v for k, v in script.items()}
        self.tcp = {(k[0].lower(), k[1]): v for k, v in (tcp or {}).items()}
        super().__init__()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((self.address, 53))
        self.listener.listen(8)
        self.listener.settimeout(0.5)
        self.tcp_thread = threading.Thread(target=self.serve_tcp, daemon=True)
        self.tcp_thread.start()

    @staticmethod
    def reply(query_id, question, rcode=0, records=(), flags=0x8180, answers=None):
        """An answer: flags with rcode, the question echoed, then records; answers, when
        given, is the count the header claims."""
        count = len(records) if answers is None else answers
        header = struct.pack(">HHHHHH", query_id, flags | rcode, 1, count, 0, 0)
        return header + question + b"".join(records)

    def respond(self, table, data, end):
        query_id, qtype, name = question(data, end)
        asked = data[12:end + 5]
        entry = table.get((name, qtype))
        if entry is None:
            return self.reply(query_id, asked, 3)
        if callable(entry):
            return entry(query_id, asked)
        return self.reply(query_id, asked, entry[0], entry[1])

    def answer(self, data, end):
        return self.respond(self.script, data, end)

    def serve_tcp(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            with conn:
                conn.settimeout(5)
                try:
                    query = b""
                    while len(query) < 2 or len(query) < 2 + struct.unpack(">H", query[:2])[0]:
                        part = conn.recv(600)
                        if not part:
                            break
                        query += part
                    data = query[2:]
                    end = question_end(data)
                    reply = None if end < 0 else self.respond(self.tcp, data, end)
                    if reply is not None:
                        conn.sendall(struct.pack(">H", len(reply)) + reply)
                except (OSError, struct.error, IndexError):
                    pass

    def stop(self):
        self.running = False
        self.tcp_thread.join(5)
        self.listener.close()
        super().stop()
