#!/usr/bin/env python3
"""Our LDAP module beside a throw-away slapd (Debian's, mdb back end, durable writes) on the
same 10,000 entries, in one run on loopback: ldapadd of the entries into each (one client, as
the directory's administrator), then 8 parallel clients searching over one bound connection
each: a "uid" equality one level below a domain (ldapsearch -f, one search per line) and a read
of one entry by DN (base scope; a small BER client, since ldapsearch -f cannot vary the base).
Prints entries added per second, searches per second and the ratios ours/slapd.

    python3 tests/bench/ldap_compare.py [BUILD_DIR]     # SEARCHES (2000 per client) overrides
"""

import multiprocessing
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "pylib"))
from pelum_server import MailServer, free_port, wait_until  # noqa: E402
from pelum_slapd import Slapd, available  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
searches = int(os.environ.get("SEARCHES", "2000"))
clients = 8
SUFFIX = "o=bench"
DOMAINS, PER_DOMAIN = 10, 999
if not available() or not shutil.which("ldapadd"):
    sys.exit("needs slapd and ldap-utils (scripts/deps.sh test)")

work = tempfile.mkdtemp(prefix="pelum-ldapbench-")
data = os.path.join(work, "data.ldif")
with open(data, "w") as f:
    f.write("dn: %s\nobjectclass: top\nobjectclass: organization\no: bench\n\n" % SUFFIX)
    for d in range(DOMAINS):
        f.write("dn: ou=d%d,%s\nobjectclass: top\nobjectclass: organizationalUnit\nou: d%d\n\n" % (d, SUFFIX, d))
        for a in range(PER_DOMAIN):
            f.write("dn: uid=u%d,ou=d%d,%s\nobjectclass: top\nobjectclass: person\n"
                    "objectclass: organizationalPerson\nobjectclass: inetOrgPerson\nuid: u%d\n"
                    "cn: User %d\nsn: Family%d\nmail: u%d@d%d.test\ndescription: bench entry\n\n"
                    % (a, d, SUFFIX, a, a, a % 50, a, d))
entries = 1 + DOMAINS * (1 + PER_DOMAIN)

slapd = Slapd(SUFFIX).start()
slapd_port, ours_port = slapd.port, free_port()
server = MailServer(log_all=False, binary=os.path.join(build, "mailserver"))
server.start()
server.stop()
master = server.stdout_text().split("password: ")[1].split()[0]
server.write_settings("LDAP", {"LogLevel": "1", "Listener": {"MaxInputChannels": "100", "Ports": [
    {"PortNumber": str(ours_port), "PortAddress": "127.0.0.1"}]}})
server.start()
wait_until(lambda: subprocess.run(["ldapsearch", "-x", "-H", "ldap://127.0.0.1:%d" % ours_port, "-b", "", "-s", "base"],
                                  capture_output=True).returncode in (0, 32), 30)
binds = {slapd_port: (slapd.root_dn, slapd.password), ours_port: ("postmaster", master)}


def url(port):
    return "ldap://127.0.0.1:%d" % port


# BER, enough for a bind and base-scope searches.
def tlv(tag, content):
    n = len(content)
    head = bytes([n]) if n < 0x80 else bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + content


def message(number, operation):
    return tlv(0x30, tlv(0x02, number.to_bytes(4, "big")) + operation)


def read_reply(sock, buffer):
    """Reads messages until a SearchResultDone or BindResponse; returns the rest of the buffer."""
    while True:
        while len(buffer) < 2 or len(buffer) < 2 + (buffer[1] if buffer[1] < 0x80 else 0):
            buffer += sock.recv(65536)
        if buffer[1] < 0x80:
            head, length = 2, buffer[1]
        else:
            count = buffer[1] & 0x7F
            while len(buffer) < 2 + count:
                buffer += sock.recv(65536)
            head, length = 2 + count, int.from_bytes(buffer[2:2 + count], "big")
        while len(buffer) < head + length:
            buffer += sock.recv(65536)
        body = buffer[head:head + length]
        buffer = buffer[head + length:]
        tag = body[2 + body[1]]
        if tag in (0x61, 0x65):
            return buffer


def dn_reader(args):
    port, name, password, seed, count = args
    rng = random.Random(seed)
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(message(1, tlv(0x60, tlv(0x02, b"\x03") + tlv(0x04, name.encode()) + tlv(0x80, password.encode()))))
    buffer = read_reply(sock, b"")
    requests = []
    for i in range(count):
        dn = "uid=u%d,ou=d%d,%s" % (rng.randrange(PER_DOMAIN), rng.randrange(DOMAINS), SUFFIX)
        requests.append(message(i + 2, tlv(0x63, tlv(0x04, dn.encode()) + b"\x0a\x01\x00\x0a\x01\x00\x02\x01\x00"
                                           b"\x02\x01\x00\x01\x01\x00" + tlv(0x87, b"objectclass") + tlv(0x30, b""))))
    start = time.monotonic()
    for request in requests:
        sock.sendall(request)
        buffer = read_reply(sock, buffer)
    elapsed = time.monotonic() - start
    sock.close()
    return elapsed


def uid_searcher(port, seed):
    rng = random.Random(seed)
    path = os.path.join(work, "uids-%d-%d" % (port, seed))
    with open(path, "w") as f:
        for _ in range(searches):
            f.write("u%d\n" % rng.randrange(PER_DOMAIN))
    name, password = binds[port]
    return subprocess.Popen(["ldapsearch", "-x", "-LLL", "-H", url(port), "-D", name, "-w", password,
                             "-b", "ou=d%d,%s" % (seed % DOMAINS, SUFFIX), "-s", "one", "-f", path, "(uid=%s)", "cn"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


figures = {}
try:
    for port, label in ((slapd_port, "slapd"), (ours_port, "ours")):
        name, password = binds[port]
        start = time.monotonic()
        run = subprocess.run(["ldapadd", "-x", "-H", url(port), "-D", name, "-w", password, "-f", data],
                             capture_output=True, text=True)
        elapsed = time.monotonic() - start
        if run.returncode != 0:
            sys.exit("%s: ldapadd failed: %s" % (label, run.stderr[-500:]))
        figures[(label, "add")] = entries / elapsed
    for port, label in ((slapd_port, "slapd"), (ours_port, "ours"), (slapd_port, "slapd"), (ours_port, "ours")):
        start = time.monotonic()
        runs = [uid_searcher(port, seed) for seed in range(clients)]
        for run in runs:
            if run.wait() != 0:
                sys.exit("%s: ldapsearch failed: %s" % (label, run.stderr.read()[-500:]))
        rate = clients * searches / (time.monotonic() - start)
        figures[(label, "uid")] = max(rate, figures.get((label, "uid"), 0))
        name, password = binds[port]
        with multiprocessing.Pool(clients) as pool:
            start = time.monotonic()
            pool.map(dn_reader, [(port, name, password, seed, searches) for seed in range(clients)])
            rate = clients * searches / (time.monotonic() - start)
        figures[(label, "dn")] = max(rate, figures.get((label, "dn"), 0))
finally:
    server.stop()
    server.cleanup()
    slapd.stop()
    shutil.rmtree(work, ignore_errors=True)

for kind, what in (("add", "entries added/s (ldapadd, 1 client)"),
                   ("uid", "uid equality one level, searches/s (8 clients)"),
                   ("dn", "read by DN, searches/s (8 clients)")):
    ours, theirs = figures[("ours", kind)], figures[("slapd", kind)]
    print("%-48s ours %9.0f  slapd %9.0f  ratio %.2f" % (what, ours, theirs, ours / theirs))
