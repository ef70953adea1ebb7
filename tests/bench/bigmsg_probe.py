"""Follows very large messages through one real server and prints the server's peak resident
memory (VmHWM, reset before each step) and whether the bytes came out as they went in:
SMTP in with SIZE, local delivery, IMAP FETCH BODY[], a partial FETCH, BODYSTRUCTURE, SEARCH
TEXT, POP3 RETR and TOP.

    MAILSERVER=build/mailserver PYTHONPATH=tests/pylib python3 tests/bench/bigmsg_probe.py [MB] [shape] [text|dir]

shape: "attach" (default: a text part and a base64 attachment), "plain" (lines of 76 bytes), "parts" (100,000 small MIME parts), "header"
(one header line of MB), "lines" (1,000,000 short lines). The message is written under /tmp
and removed at the end. "dir" delivers into an account of directory mailboxes instead of the
postmaster's text mailbox.
"""

import hashlib
import imaplib
import os
import poplib
import re
import socket
import sys
import threading
import tempfile
import time

from pelum_mail import MailPath, after_server_lines
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until
from pelum_web import WebClient, webuser_login

# Lines as long as the long-header shape makes.
poplib._MAXLINE = imaplib._MAXLINE = 1 << 30

LINE = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmn\r\n"


def head(extra=b""):
    return (b"From: ann@example.test\r\nTo: someone\r\nSubject: big\r\n"
            b"Date: Sat, 02 Jan 2027 10:00:00 +0000\r\nMessage-ID: <big@example.test>\r\n" + extra)


def generate(path, megabytes, shape):
    with open(path, "wb") as f:
        if shape == "parts":
            f.write(head(b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=BB\r\n\r\n"))
            for i in range(100000):
                f.write(b"--BB\r\nContent-Type: text/plain\r\n\r\npart %d needle\r\n" % i)
            f.write(b"--BB--\r\n")
        elif shape == "header":
            f.write(head(b"X-Long: " + b"h" * (megabytes << 20) + b"\r\n\r\nbody needle\r\n"))
        elif shape == "lines":
            f.write(head(b"\r\n"))
            for i in range(1000000):
                f.write(b"l%d\r\n" % i)
            f.write(b"needle\r\n")
        elif shape == "attach":
            f.write(head(b"MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=BB\r\n\r\n"
                         b"--BB\r\nContent-Type: text/plain\r\n\r\nneedle\r\n--BB\r\n"
                         b"Content-Type: application/octet-stream\r\n"
                         b"Content-Transfer-Encoding: base64\r\n"
                         b"Content-Disposition: attachment; filename=big.bin\r\n\r\n"))
            block = LINE * 13797
            for _ in range((megabytes << 20) // len(block)):
                f.write(block)
            f.write(b"--BB--\r\n")
        else:
            f.write(head(b"\r\n"))
            block = LINE * 13797
            for _ in range((megabytes << 20) // len(block)):
                f.write(block)
            f.write(b"needle\r\n")


def digest_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest(), os.path.getsize(path)


class Memory:
    def __init__(self, pid):
        self.pid = pid

    def reset(self):
        with open("/proc/%d/clear_refs" % self.pid, "w") as f:
            f.write("5")

    def peak(self):
        with open("/proc/%d/status" % self.pid) as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1)) // 1024


def smtp_send(port, path, size, declare=True, recipient=b"postmaster"):
    s = socket.create_connection(("127.0.0.1", port), 60)
    f = s.makefile("rb")

    def reply():
        lines = []
        while True:
            line = f.readline()
            lines.append(line)
            if line[3:4] != b"-":
                return b"".join(lines)
    reply()
    s.sendall(b"EHLO probe\r\n")
    ehlo = reply()
    s.sendall(b"MAIL FROM:<ann@example.test>%s\r\n" % ((b" SIZE=%d" % size) if declare else b""))
    mail = reply()
    if not mail.startswith(b"250"):
        return ehlo, mail
    s.sendall(b"RCPT TO:<%s>\r\n" % recipient)
    reply()
    s.sendall(b"DATA\r\n")
    reply()
    with open(path, "rb") as m:
        while chunk := m.read(1 << 20):
            s.sendall(chunk)
    s.sendall(b".\r\n")
    end = reply()
    s.sendall(b"QUIT\r\n")
    s.close()
    return ehlo, end


class HashingSink:
    """One-connection-at-a-time SMTP peer that hashes what it receives (the text after its
    first Received field is the message as sent) and announces the SIZE given."""

    def __init__(self, size_limit):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.size_limit = size_limit
        self.results = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            try:
                self.session(conn)
            except OSError:
                pass
            conn.close()

    def session(self, conn):
        f = conn.makefile("rb")
        conn.sendall(b"220 sink ESMTP\r\n")
        while line := f.readline():
            word = line[:4].upper()
            if word not in (b"MAIL", b"DATA"):
                self.results.append(("CMD", line.strip()[:60]))
            if word == b"EHLO":
                conn.sendall(b"250-sink\r\n250 SIZE %d\r\n" % self.size_limit)
            elif word == b"MAIL":
                self.results.append(("MAIL", line.strip()))
                declared = re.search(rb"SIZE=(\d+)", line, re.I)
                if declared and int(declared.group(1)) > self.size_limit:
                    conn.sendall(b"552 too big\r\n")
                else:
                    conn.sendall(b"250 ok\r\n")
            elif word == b"DATA":
                conn.sendall(b"354 go\r\n")
                h, total, in_head, seen_received = hashlib.sha256(), 0, True, False
                while True:
                    l = f.readline()
                    if l in (b".\r\n", b""):
                        break
                    if l.startswith(b".."):
                        l = l[1:]
                    if in_head and not seen_received and l.startswith(b"Received:"):
                        seen_received = True
                        continue
                    if in_head and seen_received and l[:1] in (b" ", b"\t") and total == 0:
                        continue
                    in_head = False
                    h.update(l)
                    total += len(l)
                self.results.append(("DATA", h.hexdigest(), total))
                conn.sendall(b"250 ok\r\n")
            elif word == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"250 ok\r\n")

    def close(self):
        self.listener.close()


def pop_count(mail, user, password):
    p = poplib.POP3("127.0.0.1", mail.pop_port, timeout=60)
    p.user(user)
    p.pass_(password)
    n = p.stat()[0]
    p.quit()
    return n


def step(memory, name, fn):
    memory.reset()
    t = time.time()
    result = fn()
    shown = result if not isinstance(result, tuple) else tuple(
        r[:70] if isinstance(r, bytes) else r for r in result)
    print("%-28s peak %6d MB  %6.1f s  %s" % (name, memory.peak(), time.time() - t, shown), flush=True)
    return result


def main():
    megabytes = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    shape = sys.argv[2] if len(sys.argv) > 2 else "attach"
    kind = sys.argv[3] if len(sys.argv) > 3 else "text"
    folder = tempfile.mkdtemp(prefix="bigmsg-")
    path = os.path.join(folder, "message")
    generate(path, megabytes, shape)
    digest, size = digest_of(path)
    print("message %s %d bytes sha %s" % (shape, size, digest[:16]), flush=True)
    try:
        web_port = free_port()
        http = {"AdminListener": {"MaxInputChannels": "0", "Ports": []}, "UserListener": {"MaxInputChannels": "5", "Ports": [
            {"PortNumber": str(web_port), "PortAddress": "127.0.0.1"}]}}
        pwd_port = free_port()
        pwd = {"Listener": {"MaxInputChannels": "2", "Ports": [
            {"PortNumber": str(pwd_port), "PortAddress": "127.0.0.1"}]}}
        with MailPath(log_all=False, settings={"HTTP": http, "PWD": pwd}) as mail:
            mail.web_port = web_port
            user, password = "postmaster", mail.password
            if kind == "dir":
                # A directory mailbox: each message a file of its own.
                user, password = "big", "big-pw"
                admin = PWDAdmin(pwd_port, "postmaster", mail.password)
                admin.ok("CREATEACCOUNT big MailDirMailbox {Password = big-pw;}")
                admin.close()
            memory = Memory(mail.server.process.pid)
            print("idle peak %d MB" % memory.peak())
            ehlo, end = step(memory, "smtp in", lambda: smtp_send(mail.smtp_port, path, size, recipient=user.encode()))
            print("   ", end[:70])
            if not end.startswith(b"250"):
                # Refused by SMTP (a line too long, say): put in by IMAP APPEND instead.
                def append():
                    c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=600)
                    c.login(user, password)
                    with open(path, "rb") as m:
                        answer = c.append("INBOX", None, None, m.read())
                    c.logout()
                    return answer
                step(memory, "imap append", append)
            step(memory, "delivery", lambda: bool(wait_until(lambda: pop_count(mail, user, password), timeout=600)))

            def imap():
                c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=600)
                c.login(user, password)
                c.select("INBOX")
                return c
            c = imap()

            def fetch_whole():
                typ, data = c.fetch("1", "(BODY.PEEK[])")
                text = after_server_lines(data[0][1])
                ok = hashlib.sha256(text).hexdigest() == digest
                del data, text
                return ok
            step(memory, "imap fetch body[]", fetch_whole)
            step(memory, "imap fetch body[]<0.1000>",
                 lambda: len(c.fetch("1", "(BODY.PEEK[]<0.1000>)")[1][0][1]))
            step(memory, "imap bodystructure",
                 lambda: len(c.fetch("1", "(BODYSTRUCTURE)")[1][0]))
            step(memory, "imap search text", lambda: c.search(None, "TEXT", "needle"))
            step(memory, "imap search absent", lambda: c.search(None, "TEXT", "zzqqy"))
            c.logout()

            def pop_retr():
                p = poplib.POP3("127.0.0.1", mail.pop_port, timeout=600)
                p.user(user)
                p.pass_(password)
                lines = p.retr(1)[1]
                text = after_server_lines(b"\r\n".join(lines) + b"\r\n")
                p.quit()
                return hashlib.sha256(text).hexdigest() == digest
            step(memory, "pop retr", pop_retr)

            def pop_top():
                p = poplib.POP3("127.0.0.1", mail.pop_port, timeout=600)
                p.user(user)
                p.pass_(password)
                n = len(p.top(1, 5)[1])
                p.quit()
                return n
            step(memory, "pop top 5", pop_top)

            sink = HashingSink(1 << 40)
            target = b"someone%%example.test@127.0.0.1.%d.smtp" % sink.port
            step(memory, "smtp forward in", lambda: smtp_send(mail.smtp_port, path, size, recipient=target)[1])
            step(memory, "smtp forward out", lambda: wait_until(
                lambda: [r for r in sink.results if r[0] == "DATA"], timeout=600, interval=0.5))
            print("    forward copy intact:", [r[1] == digest for r in sink.results if r[0] == "DATA"], flush=True)
            sink.close()

            web = WebClient(mail.web_port, timeout=600)
            base = webuser_login(web, user, password)
            step(memory, "webuser message page",
                 lambda: (lambda r: (r.status, len(r.body)))(web.get(base + "Message/INBOX/1.html")))
            if shape == "attach":
                step(memory, "webuser attachment",
                     lambda: (lambda r: (r.status, len(r.body)))(web.get(base + "Message/INBOX/1-2-B/big.bin")))
    finally:
        os.unlink(path)
        os.rmdir(folder)


if __name__ == "__main__":
    main()
