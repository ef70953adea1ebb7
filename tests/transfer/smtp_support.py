"""What the SMTP integration tests share: a server with the SMTP listener on free ports, and
reading what a message became.

Local delivery into mailboxes does not exist yet, so `stored_messages` reads the queue files:
the envelope, then the text after the server's own header lines. When mailboxes arrive, a
reader of a mailbox with the same result shape slots in beside it and the tests compare the
same bytes.
"""

import glob
import os
import re
import socket
import threading
import time

import unittest

from pelum_resolver import TableResolver
from pelum_server import MailServer, free_port, stop_and_remove, tear_down_if_failed, wait_until


def smtp_server(extra=None, addresses=("127.0.0.1",), port=None, base=None, router=None,
                main=None, prefix=(), env=None):
    """A started server whose SMTP listener takes `port` (free by default) on each address;
    `router` is the routing table text; `prefix` goes before its command line; `env` adds to
    its environment."""
    port = port or free_port()
    server = MailServer(base=base, prefix=prefix, env=env)
    try:
        _start_smtp_server(server, extra, addresses, port, router, main)
    except BaseException:
        # No caller holds the server yet to tear it down.
        stop_and_remove(server)
        raise
    server.smtp_port = port
    return server


def _start_smtp_server(server, extra, addresses, port, router, main):
    if router is not None:
        os.makedirs(server.path("Settings"), exist_ok=True)
        with open(server.path("Settings", "Router.data"), "w") as f:
            f.write(router)
    # Mail for other hosts stays queued (held) unless a test delivers it.
    settings = {"VerifyReturnPath": "nobody",
                "HoldHosts": ["other.example", "remote.example", "b.example", "x.example",
                              "forwarded.example", "evil.example"]
                             + ["other%d.example" % i for i in range(7)],
                "Listener": {"MaxInputChannels": "50",
                             "Ports": [{"PortNumber": str(port), "PortAddress": a}
                                       for a in addresses]}}
    settings.update(extra or {})
    server.write_settings("SMTP", settings)
    if main is not None:
        server.write_settings("Main", main)
    server.start()
    for address in addresses:
        server.wait_for_log(r"accepting connections on port %d\(\[%s\]\)" % (port, re.escape(address)))


class TableResolverCase(unittest.TestCase):
    """Tests sharing one server whose name server is a table of the test's own (needs root):
    `tables()` gives the TableResolver's keyword arguments, `settings` the SMTP settings;
    `resolver()` may give another name server in place of the table."""
    settings = {}

    @classmethod
    def tables(cls):
        return {}

    @classmethod
    def resolver(cls):
        return TableResolver(**cls.tables())

    @classmethod
    def setUpClass(cls):
        cls.name_server, cls.server = None, None
        with tear_down_if_failed(cls):
            cls.name_server = cls.resolver()
            cls.server = smtp_server(cls.settings, prefix=cls.name_server.prefix())

    @classmethod
    def tearDownClass(cls):
        stop_and_remove(cls.server)
        if cls.name_server is not None:
            cls.name_server.stop()


def host_name(port, address="127.0.0.1"):
    """The server's own name, from its greeting."""
    with socket.create_connection((address, port), 10) as s:
        greeting = s.recv(1000).decode()
        s.sendall(b"QUIT\r\n")
    return greeting.split()[1]


class StoredMessage:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            data = f.read()
        envelope, _, rest = data.partition(b"\n\n")
        self.envelope = envelope.decode("latin-1").split("\n")
        lines = rest.split(b"\n")
        # Our own header lines: the Received field with its continuation lines.
        assert lines[0].startswith(b"Received: "), lines[0]
        i = 1
        while i < len(lines) and lines[i][:1] in (b" ", b"\t"):
            i += 1
        self.received = b"\n".join(lines[:i]).decode("latin-1")
        self.text = b"\n".join(lines[i:])

    def recipients(self):
        return [line.split()[-1] for line in self.envelope if line.startswith("R ")]

    def return_path(self):
        return [line.split()[-1] for line in self.envelope if line.startswith("P ")][0]


def stored_messages(server):
    """Every submitted message of the server's queue, in number order."""
    paths = glob.glob(server.path("Queue", "*.msg"))
    paths.sort(key=lambda p: int(os.path.basename(p).split(".")[0]))
    return [StoredMessage(p) for p in paths]


def stored_message(server, number):
    """The submitted message with this number (the argument of the 250 after DATA)."""
    path = server.path("Queue", "%s.msg" % number)
    return StoredMessage(path) if os.path.exists(path) else None


def wait_stored(server, count, timeout=30):
    return wait_until(lambda: len(stored_messages(server)) >= count, timeout=timeout)


def as_stored(text):
    """A message as the server stores it: LF line ends (the text as sent before dot-stuffing)."""
    return text.replace(b"\r\n", b"\n")


class Conversation:
    """A raw SMTP connection: lines out, replies in, each read bounded in time."""

    def __init__(self, port, address="127.0.0.1", timeout=30):
        self.sock = socket.create_connection((address, port), timeout)
        self.buffer = b""
        self.greeting = self.reply()

    def send(self, data):
        self.sock.sendall(data)

    def reply(self):
        """One whole reply (its lines), or [] when the connection closed."""
        lines = []
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            while b"\r\n" in self.buffer:
                line, _, self.buffer = self.buffer.partition(b"\r\n")
                lines.append(line.decode("latin-1"))
                if len(line) < 4 or line[3:4] != b"-":
                    return lines
            chunk = self.sock.recv(65536)
            if not chunk:
                return lines
            self.buffer += chunk
        raise TimeoutError("no reply")

    def command(self, line):
        self.send(line.encode("latin-1") + b"\r\n")
        return self.reply()

    def code(self, line):
        r = self.command(line)
        return int(r[-1][:3]) if r else 0

    def close(self):
        self.sock.close()


class ListeningPeer:
    """A receiving host on a free port of 127.0.0.1: each connection is served on a thread of
    its own by the subclass's _serve(conn, index), index counting connections from 0."""

    def __init__(self, backlog=16, receive_buffer=None):
        self.lock = threading.Lock()
        self.connections = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if receive_buffer:
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(backlog)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                index = self.connections
                self.connections += 1
                self._opened(index)
            threading.Thread(target=self._serve, args=(conn, index), daemon=True).start()

    def _opened(self, index):
        """Called under the lock as connection index comes in."""
