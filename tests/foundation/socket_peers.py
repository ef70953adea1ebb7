#!/usr/bin/env python3
"""Independent socket peers for the socket tests, on 127.0.0.1 only.

  socket_peers.py MODE [ARGS]

Each mode prints one line when it is ready (its port, or "done") and then stays until its
standard input reaches end of file, so that the test that started it controls its life. A hard
alarm ends every peer after 120 seconds whatever happens.

  silent          accepts one connection and never reads from it
  closer          accepts one connection, sends half a line and closes
  slow            accepts one connection, reads a line, answers it 3 seconds later
  backlog         listens with a full backlog, so that a new connect gets no answer
  burst PORT N    opens N connections to PORT at once, each sending its number and a LF
  udpecho         sends every datagram back to its sender
"""
import os
import select
import signal
import socket
import sys
import threading
import time

HOST = '127.0.0.1'


def ready(text):
    sys.stdout.write('%s\n' % text)
    sys.stdout.flush()


def wait_for_parent():
    while sys.stdin.buffer.read(4096):
        pass


def listener(backlog=5):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((HOST, 0))
    s.listen(backlog)
    return s


def silent():
    s = listener()
    ready(s.getsockname()[1])
    c, _ = s.accept()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    wait_for_parent()


def closer():
    s = listener()
    ready(s.getsockname()[1])
    c, _ = s.accept()
    c.sendall(b'half a li')
    time.sleep(0.2)
    c.close()
    wait_for_parent()


def slow():
    s = listener()
    ready(s.getsockname()[1])
    c, _ = s.accept()
    line = b''
    while not line.endswith(b'\n'):
        part = c.recv(1024)
        if not part:
            return
        line += part
    time.sleep(3)
    c.sendall(b'answer: ' + line)
    wait_for_parent()


def backlog():
    # Backlog 0 admits one queued connection; the next SYN is dropped, so a connect hangs.
    s = listener(0)
    port = s.getsockname()[1]
    held = []
    for _ in range(16):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.settimeout(0.5)
        held.append(c)
        try:
            c.connect((HOST, port))
        except (socket.timeout, OSError):
            break
    ready(port)
    wait_for_parent()


def burst(port, count):
    socks = [None] * count
    errors = []

    def connect(first, last):
        for i in range(first, last):
            try:
                c = socket.create_connection((HOST, port), timeout=30)
                c.sendall(b'%d\n' % i)
                socks[i] = c
            except OSError as e:
                errors.append((i, e))

    threads = [threading.Thread(target=connect, args=(k, min(k + 50, count)))
               for k in range(0, count, 50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ready('done %d %d' % (sum(1 for c in socks if c), len(errors)))
    wait_for_parent()


def udpecho():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((HOST, 0))
    ready(s.getsockname()[1])
    while True:
        r, _, _ = select.select([s, sys.stdin], [], [])
        if sys.stdin in r:
            if not os.read(sys.stdin.fileno(), 4096):
                return
        if s in r:
            data, peer = s.recvfrom(65536)
            s.sendto(data, peer)


def main():
    signal.alarm(120)
    mode = sys.argv[1]
    if mode == 'burst':
        burst(int(sys.argv[2]), int(sys.argv[3]))
    else:
        {'silent': silent, 'closer': closer, 'slow': slow, 'backlog': backlog,
         'udpecho': udpecho}[mode]()


if __name__ == '__main__':
    main()
