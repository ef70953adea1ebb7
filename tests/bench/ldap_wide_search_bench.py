#!/usr/bin/env python3
"""Requests that name many attributes: the server's CPU time for one anonymous subtree search
over RECORDS (300) person entries naming COUNTS (1000,3000,4500,9000) distinct attributes, and for
one anonymous modify deleting as many (about 4,600 fill a 64 KB request; the larger counts are
skipped for it). Prints the CPU seconds and the microseconds per named attribute; these stay
flat as the count grows when the work is linear in the request.

    python3 tests/bench/ldap_wide_search_bench.py [BUILD_DIR]     # COUNTS, RECORDS override
"""

import os
import socket
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "pylib"))
from pelum_server import MailServer, cpu_seconds, free_port  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
COUNTS = [int(c) for c in os.environ.get("COUNTS", "1000,3000,4500,9000").split(",")]
RECORDS = int(os.environ.get("RECORDS", "300"))


def tlv(tag, content):
    n = len(content)
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    head = bytes([n]) if n < 0x80 else bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + content


def octets(text, tag=0x04):
    return tlv(tag, text.encode())


def message(number, operation):
    return tlv(0x30, tlv(0x02, number.to_bytes(4, "big")) + operation)


def read_message(sock, buffer):
    """(operation tag, rest of the buffer) of the next message."""
    while len(buffer) < 4:
        buffer += sock.recv(65536)
    count = buffer[1] & 0x7F if buffer[1] & 0x80 else 0
    head = 2 + count
    while len(buffer) < head:
        buffer += sock.recv(65536)
    length = int.from_bytes(buffer[2:head], "big") if count else buffer[1]
    while len(buffer) < head + length:
        buffer += sock.recv(65536)
    body = buffer[head:head + length]
    return body[2 + body[1]], buffer[head + length:]


def until_done(sock, buffer, done):
    while True:
        tag, buffer = read_message(sock, buffer)
        if tag == done:
            return buffer


def main():
    port = free_port()
    server = MailServer(binary=os.path.join(build, "mailserver"))
    server.start()
    server.stop()
    master = server.stdout_text().split("password: ")[1].split()[0]
    server.write_settings("LDAP", {"Listener": {"Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
    server.start()
    try:
        assert server.wait_for_log(r"LDAP .*accepting connections on port %d\(" % port, 30)
        sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        sock.sendall(message(1, tlv(0x60, tlv(0x02, b"\x03") + octets("postmaster") + octets(master, 0x80))))
        buffer = until_done(sock, b"", 0x61)

        def add(number, dn, attributes):
            body = b"".join(tlv(0x30, octets(name) + tlv(0x31, octets(value))) for name, value in attributes)
            sock.sendall(message(number, tlv(0x68, octets(dn) + tlv(0x30, body))))
            return until_done(sock, buffer, 0x69)

        buffer = add(2, "o=bench", [("objectclass", "organization"), ("o", "bench")])
        for i in range(RECORDS):
            buffer = add(3 + i, "cn=p%d,o=bench" % i, [("objectclass", "person"), ("cn", "p%d" % i),
                                                       ("sn", "s%d" % i), ("description", "d")])
        sock.close()
        def measure(what, count, request, done):
            """Prints the server's CPU time for one request on a new anonymous connection."""
            if len(request) > 65536:
                return
            sock = socket.create_connection(("127.0.0.1", port), timeout=120)
            before = cpu_seconds(server.process.pid)
            sock.sendall(request)
            until_done(sock, b"", done)
            spent = cpu_seconds(server.process.pid) - before
            sock.close()
            print("%s %5d names (%5d bytes): %.3f s CPU, %.1f us per name"
                  % (what, count, len(request), spent, spent * 1e6 / count), flush=True)

        for count in COUNTS:
            names = ["cn", "sn"] + ["a%d" % i for i in range(count - 2)]
            measure("search", count, message(9, tlv(0x63, octets("o=bench") + b"\x0a\x01\x02\x0a\x01\x00"
                                                  b"\x02\x01\x00\x02\x01\x00\x01\x01\x00"
                                                  + octets("objectclass", 0x87)
                                                  + tlv(0x30, b"".join(octets(name) for name in names)))), 0x65)
            changes = b"".join(tlv(0x30, b"\x0a\x01\x01" + tlv(0x30, octets(name))) for name in names)
            measure("modify", count, message(10, tlv(0x66, octets("cn=p0,o=bench") + tlv(0x30, changes))), 0x67)
    finally:
        server.stop()
        server.cleanup()


main()
