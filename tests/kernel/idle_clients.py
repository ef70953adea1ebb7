"""Holds many idle connections to a greeting line-echo listener on 127.0.0.1: every connection
reads its greeting, every other one also has one line echoed (so half wait before any command
and half between commands). Writes READY into the control pipe, waits for CHECK from it, then
has one more line echoed on every connection and prints one JSON object with the count."""

import json
import resource
import socket
import sys


def read_line(sock):
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(1)
        if not chunk:
            return b""
        data += chunk
    return data


def main(port, count, control):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sockets = []
    greeted = 0
    for number in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(60)
        # A client's own TIME_WAIT would otherwise block listeners on that port for a minute.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Source addresses spread over 127.1.x.1, so the ephemeral ports of one address suffice.
        sock.bind((f"127.1.{number // 5000}.1", 0))
        sock.connect(("127.0.0.1", port))
        if read_line(sock) == b"HELLO\r\n":
            greeted += 1
        if number % 2 == 1:
            line = f"first {number}\r\n".encode()
            sock.sendall(line)
            read_line(sock)
        sockets.append(sock)
    with open(control, "w") as pipe:
        pipe.write("READY\n")
    with open(control) as pipe:
        pipe.readline()
    answered = 0
    for number, sock in enumerate(sockets):
        line = f"check {number}\r\n".encode()
        try:
            sock.sendall(line)
            if read_line(sock) == line:
                answered += 1
        except OSError:
            pass
    # The server closes first (QUIT), so the TIME_WAIT states stay on its listening port.
    for sock in sockets:
        try:
            sock.sendall(b"QUIT\r\n")
        except OSError:
            pass
    for sock in sockets:
        try:
            while sock.recv(64):
                pass
        except OSError:
            pass
        sock.close()
    print(json.dumps({"opened": len(sockets), "greeted": greeted, "answered": answered}))


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3])
