"""A scripted SMTP peer for delivery tests, run as its own process (inside a namespace).

    smtp_peer.py --listen ADDR:PORT --script S.json --record R.jsonl    # a server
    smtp_peer.py --connect ADDR:PORT --script S.json --record R.jsonl   # a client that may
                                                                        # turn round (ATRN)
The script (JSON, every key optional):
  "greeting": the 220 line, or null: accept and never say anything;
  "ehlo": the lines of the EHLO reply; "helo": the HELO reply;
  "replies": {"MAIL"|"RCPT"|"DATA"|"DOT"|"RSET"|"ETRN"|"ATRN"|"AUTH"|"HELO"|"EHLO": a reply or a
             list of replies used in turn across sessions (the last one repeats)};
  "rcpt": {address: reply} for single recipients;
  "turn": on a 2xx reply to ATRN the peer becomes the client and sends "send" (below);
  "client": for --connect: command lines sent one by one after the greeting (stops at a reply
            that is no 2xx/3xx); when the last one was accepted the peer serves the rest of the
            connection as a server (the other side turned round), with "serve" as its script;
  "send": {"from": ..., "to": [...], "data": text}: what the peer sends when it is the client.
Each session is one JSON line appended to the record when it ends: the peer address, when it
was accepted (seconds since the epoch), whether the other side had closed it by then ("gone":
a connection left in the backlog by a process that has ended), every line received, the
messages (return path, recipients, text), the AUTH lines decoded, and for a turned connection
what the other side answered. Every read has a 300 s limit."""

import argparse
import base64
import json
import socket
import struct
import threading
import time

LOCK = threading.Lock()
# How often each reply list was used, across sessions (a refusal then a success spans two).
USED = {}


class Session:
    def __init__(self, sock, script, record, peer):
        self.sock = sock
        self.file = sock.makefile("rb")
        self.script = script
        self.record = record
        self.log = {"peer": peer, "accepted": time.time(), "lines": [], "messages": [], "auth": [],
                    "turned": []}

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")

    def line(self):
        line = self.file.readline(65536)
        if not line:
            return None
        text = line.decode("latin-1").rstrip("\r\n")
        self.log["lines"].append(text)
        return text

    def reply_for(self, verb, default):
        value = self.script.get("replies", {}).get(verb, default)
        if isinstance(value, list):
            with LOCK:
                n = USED.get(verb, 0)
                USED[verb] = n + 1
            value = value[min(n, len(value) - 1)]
        return value

    def finish(self):
        with LOCK, open(self.record, "a") as f:
            f.write(json.dumps(self.log) + "\n")

    # The server side.
    def serve(self):
        greeting = self.script.get("greeting", "220 far.test ESMTP scripted")
        if greeting is None:
            self.sock.recv(1)  # never answers; ends when the other side gives up
            return
        self.send(greeting)
        mail = None
        while True:
            text = self.line()
            if text is None:
                return
            verb = text.split(" ", 1)[0].upper()
            if verb == "EHLO":
                lines = self.script.get("ehlo", ["250-far.test", "250-SIZE", "250-DSN",
                                                 "250-ETRN", "250 AUTH LOGIN PLAIN"])
                reply = self.reply_for("EHLO", None)
                self.send(reply if reply else "\r\n".join(lines))
            elif verb == "HELO":
                self.send(self.reply_for("HELO", "250 far.test"))
            elif verb == "MAIL":
                reply = self.reply_for("MAIL", "250 ok")
                if reply.startswith("2"):
                    mail = {"from": text[10:].strip().split(" ")[0].strip("<>"), "to": [], "data": ""}
                self.send(reply)
            elif verb == "RCPT":
                address = text[8:].strip().split(" ")[0].strip("<>")
                reply = self.script.get("rcpt", {}).get(address) or self.reply_for("RCPT", "250 ok")
                if reply.startswith("2") and mail is not None:
                    mail["to"].append(address)
                self.send(reply)
            elif verb == "DATA":
                reply = self.reply_for("DATA", "354 go ahead")
                self.send(reply)
                if reply.startswith("354"):
                    body = []
                    while True:
                        raw = self.file.readline(1 << 20)
                        if not raw or raw in (b".\r\n", b".\n"):
                            break
                        body.append(raw[1:] if raw.startswith(b"..") else raw)
                    final = self.reply_for("DOT", "250 queued")
                    if mail is not None and final.startswith("2"):
                        mail["data"] = b"".join(body).decode("latin-1")
                        self.log["messages"].append(mail)
                        self.flush_message(mail)
                    mail = None
                    self.send(final)
            elif verb == "RSET":
                mail = None
                self.send(self.reply_for("RSET", "250 reset"))
            elif verb == "AUTH":
                self.auth(text)
            elif verb == "ETRN":
                self.send(self.reply_for("ETRN", "250 queue started"))
            elif verb == "ATRN":
                reply = self.reply_for("ATRN", "250 turning")
                self.send(reply)
                if reply.startswith("2") and "send" in self.script:
                    self.turn()
                    return
            elif verb == "QUIT":
                self.send("221 bye")
                return
            else:
                self.send("502 unknown")

    def flush_message(self, mail):
        with LOCK, open(self.record + ".messages", "a") as f:
            f.write(json.dumps(mail) + "\n")

    def auth(self, text):
        words = text.split()
        method = words[1].upper() if len(words) > 1 else ""
        if method == "PLAIN":
            data = words[2] if len(words) > 2 else None
            if data is None:
                self.send("334 ")
                data = self.line()
            self.log["auth"].append(["PLAIN", base64.b64decode(data).decode("latin-1")])
        elif method == "LOGIN":
            self.send("334 " + base64.b64encode(b"Username:").decode())
            user = base64.b64decode(self.line() or "").decode("latin-1")
            self.send("334 " + base64.b64encode(b"Password:").decode())
            password = base64.b64decode(self.line() or "").decode("latin-1")
            self.log["auth"].append(["LOGIN", user, password])
        elif method == "CRAM-MD5":
            challenge = "<1.2@far.test>"
            self.send("334 " + base64.b64encode(challenge.encode()).decode())
            answer = base64.b64decode(self.line() or "").decode("latin-1")
            self.log["auth"].append(["CRAM-MD5", challenge, answer])
        self.send(self.reply_for("AUTH", "235 authenticated"))

    # The client side (the connection turned round).
    def read_reply(self):
        lines = []
        while True:
            text = self.line()
            if text is None:
                return lines
            lines.append(text)
            if text[3:4] != "-":
                return lines

    def turn(self):
        send = self.script.get("send", {})
        talk = self.log["turned"]
        talk.append(self.read_reply())
        steps = ["EHLO far.test", "MAIL FROM:<%s>" % send.get("from", "")]
        steps += ["RCPT TO:<%s>" % to for to in send.get("to", [])]
        for step in steps:
            self.send(step)
            talk.append(self.read_reply())
        self.send("DATA")
        reply = self.read_reply()
        talk.append(reply)
        if reply and reply[-1].startswith("354"):
            data = send.get("data", "Subject: turned\r\n\r\nturned round\r\n")
            body = "".join(("." + l if l.startswith(".") else l) for l in data.splitlines(True))
            self.sock.sendall(body.encode("latin-1") + b".\r\n")
            talk.append(self.read_reply())
        self.send("QUIT")
        talk.append(self.read_reply())


# TCP states (linux/tcp.h) of a connection whose other side has closed or reset it.
TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8


def closed_by_the_other_side(sock):
    """Before the greeting: a client still there waits for it, so a closed connection was made
    by one that gave up or ended while it lay in the backlog."""
    try:
        state = struct.unpack("B", sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1))[0]
    except OSError:
        return False
    return state in (TCP_CLOSE, TCP_CLOSE_WAIT)


def serve_connection(sock, peer, script, record):
    sock.settimeout(300)
    session = Session(sock, script, record, peer)
    session.log["gone"] = closed_by_the_other_side(sock)
    try:
        session.serve()
    except (OSError, ValueError) as e:
        session.log["error"] = str(e)
    finally:
        session.finish()
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen")
    parser.add_argument("--connect")
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    if args.connect:
        host, port = args.connect.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)), 300)
        session = Session(sock, script, args.record, args.connect)
        try:
            session.log["replies"] = [session.read_reply()]
            accepted = False
            for command in script.get("client", []):
                session.send(command)
                reply = session.read_reply()
                session.log["replies"].append(reply)
                accepted = bool(reply) and reply[-1][:1] in "23"
                if not accepted:
                    break
            if accepted:
                session.script = script.get("serve", {})
                session.serve()
        except (OSError, ValueError) as e:
            session.log["error"] = str(e)
        finally:
            session.finish()
            sock.close()
        return
    host, port = args.listen.rsplit(":", 1)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, int(port)))
    server.listen(128)
    while True:
        sock, peer = server.accept()
        threading.Thread(target=serve_connection, args=(sock, peer[0], script, args.record),
                         daemon=True).start()


if __name__ == "__main__":
    main()
