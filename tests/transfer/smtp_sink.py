"""A scripted SMTP sink for delivery tests: listens on 127.0.0.1 (one or more ports), answers
every command, keeps each message with its envelope, and refuses recipients by their local
part: "bad..." gets 550, "busy..." gets 451 the first time it is offered and 250 after."""

import socket
import threading
import time


def shut_all(sockets):
    """Shuts down and closes each socket, so that a thread blocked on one returns."""
    for s in sockets:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        s.close()


class Message:
    def __init__(self, port, sender, recipients, data):
        self.port = port
        self.sender = sender
        self.recipients = recipients
        self.data = data
        self.mail = None  # the MAIL command line as received


class Sink:
    def __init__(self, ports=1, ehlo=(b"250-sink.example", b"250-DSN", b"250 SIZE 100000000")):
        self.ehlo = ehlo
        self.dot_reply = b"250 queued"
        self.lock = threading.Lock()
        self.messages = []
        self.lines = []
        self.offered = {}
        self.active = 0
        self.most_active = 0
        self.stopping = False
        # Called with each RCPT address before its reply goes out.
        self.on_rcpt = None
        self.listeners = []
        for _ in range(ports):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("127.0.0.1", 0))
            s.listen(128)
            self.listeners.append(s)
        self.ports = [s.getsockname()[1] for s in self.listeners]
        self.threads = [threading.Thread(target=self._accept, args=(s,), daemon=True) for s in self.listeners]
        for t in self.threads:
            t.start()

    def close(self):
        self.stopping = True
        shut_all(self.listeners)

    def received(self):
        with self.lock:
            return list(self.messages)

    def wait_for(self, predicate, timeout=60.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate(self.received()):
                return True
            time.sleep(0.1)
        return predicate(self.received())

    def _accept(self, listener):
        port = listener.getsockname()[1]
        while not self.stopping:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn, port), daemon=True).start()

    def _rcpt_reply(self, address):
        local = address.strip("<>").split("@")[0]
        with self.lock:
            n = self.offered.get(address, 0)
            self.offered[address] = n + 1
        if local.startswith("bad"):
            return b"550 5.1.1 no such mailbox here"
        if local.startswith("busy") and n == 0:
            return b"451 4.2.1 mailbox busy, try later"
        return b"250 ok"

    def _serve(self, conn, port):
        with self.lock:
            self.active += 1
            self.most_active = max(self.most_active, self.active)
        conn.settimeout(60)
        f = conn.makefile("rb")
        send = lambda *lines: conn.sendall(b"".join(l + b"\r\n" for l in lines))
        try:
            send(b"220 sink.example ESMTP ready")
            sender, recipients, mail = None, [], None
            while True:
                line = f.readline()
                if not line:
                    return
                line = line.rstrip(b"\r\n")
                with self.lock:
                    self.lines.append(line.decode("latin-1"))
                verb = line.split(b" ")[0].split(b":")[0].upper()
                if verb == b"EHLO":
                    send(*self.ehlo)
                elif verb == b"HELO":
                    send(b"250 sink.example")
                elif verb == b"MAIL":
                    sender, recipients, mail = line[10:].split(b" ")[0].decode(), [], line.decode("latin-1")
                    send(b"250 sender ok")
                elif verb == b"RCPT":
                    address = line[8:].split(b" ")[0].decode()
                    reply = self._rcpt_reply(address)
                    if self.on_rcpt is not None:
                        self.on_rcpt(address)
                    if reply.startswith(b"250"):
                        recipients.append(address)
                    send(reply)
                elif verb == b"DATA":
                    send(b"354 go ahead")
                    data = b""
                    while True:
                        piece = f.readline()
                        if not piece or piece == b".\r\n":
                            break
                        data += piece
                    message = Message(port, sender, recipients, data)
                    message.mail = mail
                    with self.lock:
                        self.messages.append(message)
                    send(self.dot_reply)
                elif verb == b"RSET":
                    sender, recipients = None, []
                    send(b"250 reset")
                elif verb == b"QUIT":
                    send(b"221 bye")
                    return
                else:
                    send(b"500 unknown command")
        except OSError:
            return
        finally:
            with self.lock:
                self.active -= 1
            conn.close()
