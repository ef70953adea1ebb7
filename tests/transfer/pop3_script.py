"""A scripted POP3 server (socketserver) for the remote POP tests: it serves a list of messages
with their UIDs, or misbehaves as its script says (no greeting, an endless reply, a listing out
of order...), and records the commands each session sent."""

import contextlib
import hashlib
import re
import socketserver
import threading
import time


class Script:
    """What the server does; every field left alone is the plain POP3 behaviour."""

    def __init__(self, messages=(), greeting=b"+OK scripted POP3 ready\r\n", stat=None, uidl=None,
                 retr=None, hang_on_dele=False, cut_once=(),
                 refuse_dele=(), drop_after=(), stall_once=(), apop_password=None):
        self.messages = list(messages)      # (uid, bytes with CR LF line ends)
        self.greeting = greeting            # None: never greets
        self.stat = stat                    # a reply line instead of the real one
        self.uidl = uidl                    # the listing lines instead of the real ones
        self.retr = retr                    # a function writing the RETR answer to a socket
        self.hang_on_dele = hang_on_dele    # the first session never answers a DELE
        self.cut_once = set(cut_once)       # UIDs whose first RETR breaks off mid-message
        self.retrieved = []                 # the UID of every RETR answered, in order
        self.refuse_dele = set(refuse_dele) # UIDs whose DELE is answered "-ERR"
        self.drop_after = set(drop_after)   # UIDs whose first RETR is answered whole, then the line drops
        self.stall_once = set(stall_once)   # UIDs whose first RETR stops mid-message, the line left open
        self.apop_password = apop_password  # APOP answered: the digest of the greeting's stamp and this
        self.sessions = []                  # the commands of each session
        self.deleted = set()
        self.lock = threading.Lock()
        self.stop = threading.Event()


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        script = self.server.script
        sock = self.request
        sock.settimeout(1)
        with script.lock:
            commands = []
            script.sessions.append(commands)
            first = len(script.sessions) == 1
        if script.greeting is None:
            script.stop.wait(30)
            return
        try:
            sock.sendall(script.greeting)
            buffer = b""
            marked = set()
            while not script.stop.is_set():
                try:
                    data = sock.recv(4096)
                except TimeoutError:
                    continue
                if not data:
                    return
                buffer += data
                while b"\r\n" in buffer:
                    line, buffer = buffer.split(b"\r\n", 1)
                    words = line.decode("latin-1").split()
                    verb = words[0].upper() if words else ""
                    commands.append(verb)
                    live = [(n + 1, uid, text) for n, (uid, text) in enumerate(script.messages)
                            if uid not in script.deleted]
                    if verb in ("USER", "PASS", "NOOP", "RSET"):
                        sock.sendall(b"+OK\r\n")
                    elif verb == "APOP":
                        stamp = re.search(rb"<[^>]*>", script.greeting or b"")
                        good = script.apop_password is not None and stamp is not None and len(words) == 3 and \
                            words[2] == hashlib.md5(stamp.group(0) + script.apop_password.encode()).hexdigest()
                        sock.sendall(b"+OK\r\n" if good else b"-ERR authentication failed\r\n")
                    elif verb == "STAT":
                        sock.sendall(script.stat or b"+OK %d %d\r\n" % (len(live), sum(len(t) for _, _, t in live)))
                    elif verb == "UIDL":
                        lines = script.uidl if script.uidl is not None else [
                            b"%d %s" % (i, uid.encode()) for i, (_, uid, _) in enumerate(live, 1)]
                        sock.sendall(b"+OK\r\n" + b"".join(l + b"\r\n" for l in lines) + b".\r\n")
                    elif verb == "RETR":
                        if script.retr is not None:
                            script.retr(sock, script.stop)
                            return
                        n = int(words[1])
                        uid, text = live[n - 1][1], live[n - 1][2]
                        script.retrieved.append(uid)
                        if uid in script.cut_once:
                            script.cut_once.discard(uid)
                            sock.sendall(b"+OK\r\n" + text[:len(text) // 2])
                            return
                        if uid in script.stall_once:
                            script.stall_once.discard(uid)
                            sock.sendall(b"+OK\r\n" + text[:len(text) // 2])
                            script.stop.wait(30)
                            return
                        stuffed = b"\r\n".join(b"." + l if l.startswith(b".") else l
                                               for l in text.split(b"\r\n"))
                        sock.sendall(b"+OK %d octets\r\n" % len(text) + stuffed +
                                     (b"" if stuffed.endswith(b"\r\n") else b"\r\n") + b".\r\n")
                        if uid in script.drop_after:
                            script.drop_after.discard(uid)
                            return
                    elif verb == "DELE":
                        if script.hang_on_dele and first:
                            script.stop.wait(60)
                            return
                        uid = live[int(words[1]) - 1][1]
                        if uid in script.refuse_dele:
                            sock.sendall(b"-ERR message is locked\r\n")
                            continue
                        marked.add(uid)
                        sock.sendall(b"+OK\r\n")
                    elif verb == "QUIT":
                        script.deleted |= marked
                        sock.sendall(b"+OK bye\r\n")
                        return
                    else:
                        sock.sendall(b"-ERR unknown\r\n")
        except OSError:
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, script):
        self.script = script
        super().__init__(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server_address[1]

    def close(self):
        self.script.stop.set()
        self.shutdown()
        self.server_close()


@contextlib.contextmanager
def serving(scripts):
    """A started Server for each script, all closed at the end."""
    servers = []
    try:
        for script in scripts:
            servers.append(Server(script))
        yield servers
    finally:
        for server in servers:
            server.close()


def endless_body(sock, stop):
    """An answer to RETR that never ends."""
    sock.sendall(b"+OK\r\nSubject: endless\r\n\r\n")
    line = b"x" * 998 + b"\r\n"
    block = line * 64
    deadline = time.monotonic() + 60
    try:
        while not stop.is_set() and time.monotonic() < deadline:
            sock.sendall(block)
    except OSError:
        pass


def huge_header(sock, stop):
    """A 10 MB header of short fields, then a body and the end."""
    sock.sendall(b"+OK\r\n")
    field = b"X-Junk: " + b"j" * 990 + b"\r\n"
    try:
        for _ in range(10 * 1024):
            if stop.is_set():
                return
            sock.sendall(field)
        sock.sendall(b"\r\nbody\r\n.\r\n")
    except OSError:
        pass
