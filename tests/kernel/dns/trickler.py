"""A name server stand-in on ADDRESS:53 whose UDP answers are all truncated, and whose TCP
answer comes one byte every 1.5 seconds: each byte well within a read's wait, the whole answer
far beyond it."""
import socket
import struct
import sys
import threading
import time

address = sys.argv[1]


def question_of(query):
    """The question section, or None for a query too short or cut inside it."""
    end = query.find(b'\0', 12)
    if len(query) < 12 or end < 0 or end + 5 > len(query):
        return None
    return query[12:end + 5]


def serve_udp(sock):
    # Odd datagrams are dropped: the stand-in outlives whatever a test sends it.
    while True:
        try:
            data, peer = sock.recvfrom(600)
        except OSError:
            continue
        question = question_of(data)
        if question is None:
            continue
        header = struct.pack('>HHHHHH', struct.unpack('>H', data[:2])[0], 0x8380, 1, 0, 0, 0)
        try:
            sock.sendto(header + question, peer)
        except OSError:
            pass


def trickle(conn):
    with conn:
        conn.settimeout(10)
        query = b''
        while len(query) < 2 or len(query) < 2 + struct.unpack('>H', query[:2])[0]:
            try:
                part = conn.recv(600)
            except OSError:
                return
            if not part:
                return
            query += part
        query = query[2:]
        if question_of(query) is None:
            return
        record = b'\xc0\x0c' + struct.pack('>HHIH', 1, 1, 60, 4) + socket.inet_aton('10.8.8.8')
        answer = struct.pack('>HHHHHH', struct.unpack('>H', query[:2])[0], 0x8180, 1, 2, 0, 0)
        answer += question_of(query) + record + record
        for byte in struct.pack('>H', len(answer)) + answer:
            try:
                conn.sendall(bytes([byte]))
            except OSError:
                return
            time.sleep(1.5)


udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind((address, 53))
threading.Thread(target=serve_udp, args=(udp,), daemon=True).start()
# Bound last: a taken TCP port tells that both are up.
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, 53))
listener.listen(8)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=trickle, args=(conn,), daemon=True).start()
