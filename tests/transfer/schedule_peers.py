"""SMTP peers on 127.0.0.1 that behave as the hosts an administrator tunes delivery for: one
accepts ("accept", optionally slow to answer the text), one refuses MAIL with 451 a number of
times and then accepts ("tempfail"), one refuses MAIL with 554 ("reject"), one takes the
connection and never speaks ("silent"), one closes the connection in the middle of the text
a number of times and then accepts ("dropdata"). Each keeps what it took, when, and how many
connections it had open at once."""

import socket
import threading
import time

from smtp_sink import shut_all


class Taken:
    def __init__(self, sender, recipients, data, at):
        self.sender, self.recipients, self.data, self.at = sender, recipients, data, at


class Group:
    """Connections open at once over several peers."""

    def __init__(self):
        self.lock = threading.Lock()
        self.active = 0
        self.most_active = 0

    def change(self, step):
        with self.lock:
            self.active += step
            self.most_active = max(self.most_active, self.active)


class Peer:
    def __init__(self, mode, fails=0, reply_delay=0.0, group=None):
        self.mode, self.fails, self.reply_delay = mode, fails, reply_delay
        self.group = group or Group()
        self.lock = threading.Lock()
        self.messages = []
        self.mail_times = []  # when each MAIL command came
        self.senders = []  # the reverse path of each MAIL command
        self.connections = 0
        self.active = 0
        self.most_active = 0
        self.refused = 0
        self.stopping = False
        self.open = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.stopping = True
        shut_all([self.listener] + self.open)

    def taken(self):
        with self.lock:
            return list(self.messages)

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                self.open.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _failing(self):
        """Whether this transaction is one of the first `fails`; counts it."""
        with self.lock:
            if self.refused < self.fails:
                self.refused += 1
                return True
            return False

    def _serve(self, conn):
        with self.lock:
            self.active += 1
            self.most_active = max(self.most_active, self.active)
        self.group.change(1)
        conn.settimeout(120)
        try:
            if self.mode == "silent":
                while not self.stopping and conn.recv(4096):
                    pass
                return
            self._dialogue(conn)
        except OSError:
            return
        finally:
            with self.lock:
                self.active -= 1
            self.group.change(-1)
            conn.close()

    def _dialogue(self, conn):
        f = conn.makefile("rb")
        send = lambda line: conn.sendall(line + b"\r\n")
        send(b"220 peer.example ESMTP")
        sender, recipients = None, []
        while True:
            line = f.readline(4096)
            if not line:
                return
            verb = line.split(b" ")[0].split(b":")[0].strip().upper()
            if verb in (b"EHLO", b"HELO"):
                send(b"250 peer.example")
            elif verb == b"MAIL":
                sender, recipients = line[10:].split(b">")[0].decode() + ">", []
                with self.lock:
                    self.mail_times.append(time.time())
                    self.senders.append(sender)
                if self.mode == "reject":
                    send(b"554 5.7.1 no mail from you here")
                elif self.mode == "tempfail" and self._failing():
                    send(b"451 4.3.0 try again later")
                else:
                    send(b"250 ok")
            elif verb == b"RCPT":
                recipients.append(line[8:].split(b">")[0].decode() + ">")
                send(b"250 ok")
            elif verb == b"DATA":
                send(b"354 go on")
                data = b""
                drop = self.mode == "dropdata" and self._failing()
                while True:
                    piece = f.readline(65536)
                    if not piece or piece == b".\r\n":
                        break
                    data += piece
                    if drop and len(data) > 200:
                        return
                if not piece:
                    return
                if self.reply_delay:
                    time.sleep(self.reply_delay)
                with self.lock:
                    self.messages.append(Taken(sender, recipients, data, time.time()))
                send(b"250 queued")
            elif verb == b"RSET":
                send(b"250 ok")
            elif verb == b"QUIT":
                send(b"221 bye")
                return
            else:
                send(b"502 not here")
