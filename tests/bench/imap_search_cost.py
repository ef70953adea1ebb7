#!/usr/bin/env python3
"""The server CPU one SEARCH with many text keys costs, from /proc (not a timed test).

A mailbox "big" of MESSAGES messages of SIZE bytes (a quoted-printable part and a base64 part
of random words). One SEARCH of KEYS distinct TEXT and BODY keys, each in a NOT (some around an
OR), none of which occurs, so that every key holds and must read every message. Prints the server's CPU seconds for
the command and its reply line. With HANGUP=1 the client closes right after sending the
command and the CPU the server spends in the next WAIT seconds is printed instead.
Usage: imap_search_cost.py [BUILD_DIR]; MESSAGES (4), SIZE (1000000), KEYS (1000), WAIT (20).
"""
import base64
import os
import random
import re
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "pylib"))
from mailbox_open_compare import Lean  # noqa: E402
from pelum_server import MailServer, cpu_seconds, free_port  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
MESSAGES = int(os.environ.get("MESSAGES", "4"))
SIZE = int(os.environ.get("SIZE", "1000000"))
KEYS = int(os.environ.get("KEYS", "1000"))
WAIT = float(os.environ.get("WAIT", "20"))
HANGUP = os.environ.get("HANGUP") == "1"


def message(rng):
    words = ["alpha", "beta", "gamma", "delta", "omega", "sigma"]
    text = " ".join(rng.choice(words) for _ in range(SIZE // 12))
    half = len(text) // 2
    qp = "\r\n".join(text[i:i + 70] + "=" for i in range(0, half, 70))
    b64 = base64.encodebytes(text[half:].encode()).decode().replace("\n", "\r\n")
    return ("Subject: search cost\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\n" + qp + "\r\n--b\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" + b64 + "--b--\r\n").encode()


def main():
    rng = random.Random(5)
    port = free_port()
    server = MailServer(log_all=False, binary=os.path.join(build, "mailserver"))
    server.write_settings("IMAP", {"Listener": {"Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
    server.start()
    try:
        password = None
        for _ in range(100):
            found = re.findall(r"password: (\S+)", server.stdout_text())
            if found:
                password = found[0]
                break
            time.sleep(0.1)
        lean = Lean(port, "postmaster", password)
        lean.command(b"CREATE big")
        for k in range(MESSAGES):
            body = message(rng)
            lean.sock.sendall(b"A%d APPEND big {%d+}\r\n" % (k, len(body)) + body + b"\r\n")
            lean.read_until(b"A%d OK" % k)
            lean.read_until(b"\r\n")
        lean.command(b"SELECT big")
        keys = []
        for i in range(KEYS):
            word = "zq%dx%d" % (i, rng.randrange(1000))
            keys.append(("NOT TEXT %s" if i % 2 else "NOT BODY %s") % word if i % 5 else "NOT (OR BODY %s TEXT %s)" % (word, word + "y"))
        command = ("SEARCH " + " ".join(keys)).encode()
        pid = server.process.pid
        before = cpu_seconds(pid)
        if HANGUP:
            lean.sock.sendall(b"S " + command + b"\r\n")
            lean.sock.close()
            time.sleep(WAIT)
            print(f"hangup: {cpu_seconds(pid) - before:.2f} s of server CPU in {WAIT:.0f} s after the client left"
                  f" ({MESSAGES} x {SIZE} bytes, {KEYS} keys)")
        else:
            reply = lean.command(command)
            print(f"{cpu_seconds(pid) - before:.2f} s of server CPU ({MESSAGES} x {SIZE} bytes, {KEYS} keys):"
                  f" {reply.decode().strip()[:60]}")
            lean.close()
    finally:
        server.stop()
        server.cleanup()


if __name__ == "__main__":
    main()
