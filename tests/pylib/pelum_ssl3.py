"""A small SSL 3.0 peer of our own (RSA key exchange, RC4 with MD5 or SHA-1 MACs) for tests
that must send what no sound peer sends: records of any size, type or version, messages
split or joined at will, a key exchange block of one's choosing.

    c = SSL3Client(port)
    c.handshake()              # the sound handshake
    c.send_data(b"a001 NOOP\\r\\n")
    c.recv_data()              # plain text of the next application record

The steps (hello, certificate, key exchange, change cipher spec, Finished) are methods so
that a test can run some of them and then misbehave.
"""

import hashlib
import os
import socket
import struct
import time

SUITES = {0x0004: ("md5", 16), 0x0005: ("sha1", 16)}
PAD1 = b"\x36" * 48
PAD2 = b"\x5c" * 48


class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.x, self.y = s, 0, 0

    def crypt(self, data):
        s, x, y = self.s, self.x, self.y
        out = bytearray(len(data))
        for k, b in enumerate(data):
            x = (x + 1) & 0xFF
            y = (y + s[x]) & 0xFF
            s[x], s[y] = s[y], s[x]
            out[k] = b ^ s[(s[x] + s[y]) & 0xFF]
        self.x, self.y = x, y
        return bytes(out)


def key_material(secret, random1, random2, length):
    out = b""
    i = 0
    while len(out) < length:
        label = bytes([0x41 + i]) * (i + 1)
        inner = hashlib.sha1(label + secret + random1 + random2).digest()
        out += hashlib.md5(secret + inner).digest()
        i += 1
    return out[:length]


def der_element(data, at):
    """(tag, content start, content end) of the DER element at offset at."""
    tag = data[at]
    length = data[at + 1]
    start = at + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    return tag, start, start + length


def certificate_key(der):
    """(n, e) of an X.509 certificate's RSA key (no checks: our own server's certificate)."""
    _, c, _ = der_element(der, 0)           # Certificate
    _, t, t_end = der_element(der, c)       # TBSCertificate
    at = t
    elements = []
    while at < t_end:
        tag, s, e = der_element(der, at)
        elements.append((tag, s, e))
        at = e
    if elements[0][0] == 0xA0:
        elements = elements[1:]
    _, s, _ = elements[5]                   # SubjectPublicKeyInfo
    _, a_s, a_e = der_element(der, s)       # AlgorithmIdentifier
    _, b_s, b_e = der_element(der, a_e)     # BIT STRING
    key = der[b_s + 1:b_e]
    _, k, _ = der_element(key, 0)
    _, n_s, n_e = der_element(key, k)
    _, e_s, e_e = der_element(key, n_e)
    return int.from_bytes(key[n_s:n_e], "big"), int.from_bytes(key[e_s:e_e], "big")


def handshake_message(kind, body):
    return bytes([kind]) + len(body).to_bytes(3, "big") + body


def record(kind, body, major=3, minor=0):
    return bytes([kind, major, minor]) + len(body).to_bytes(2, "big") + body


class SSL3Closed(Exception):
    pass


class SSL3Client:
    def __init__(self, port, host="127.0.0.1", timeout=20, sock=None):
        self.sock = sock or socket.create_connection((host, port), timeout)
        self.sock.settimeout(timeout)
        self.raw = b""
        self.hashes = [hashlib.md5(), hashlib.sha1()]
        self.client_random = struct.pack(">I", int(time.time())) + os.urandom(28)
        self.server_random = None
        self.session_id = b""
        self.suite = None
        self.master = None
        self.certificate = None
        self.write_cipher = self.read_cipher = None
        self.write_seq = self.read_seq = 0
        self.pending = []           # handshake messages read but not yet used

    # Records.
    def send_raw(self, data):
        self.sock.sendall(data)

    def send_record(self, kind, body):
        if self.write_cipher is not None:
            body = self.write_cipher.crypt(body + self.mac(self.write_secret, self.write_seq, kind, body))
            self.write_seq += 1
        self.send_raw(record(kind, body))

    def recv_exact(self, n):
        while len(self.raw) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SSL3Closed("closed with %d of %d bytes" % (len(self.raw), n))
            self.raw += chunk
        out, self.raw = self.raw[:n], self.raw[n:]
        return out

    def recv_record(self):
        """(type, plain body) of the next record."""
        header = self.recv_exact(5)
        body = self.recv_exact(int.from_bytes(header[3:5], "big"))
        if self.read_cipher is not None:
            body = self.read_cipher.crypt(body)
            size = self.mac_size()
            body, mac = body[:-size], body[-size:]
            if mac != self.mac(self.read_secret, self.read_seq, header[0], body):
                raise AssertionError("bad MAC from the server")
            self.read_seq += 1
        return header[0], body

    def recv_alert_or_close(self, seconds=20):
        """The alert record the server sends (level, description), or None when it closes."""
        self.sock.settimeout(seconds)
        try:
            while True:
                kind, body = self.recv_record()
                if kind == 21:
                    return tuple(body)
        except (SSL3Closed, ConnectionResetError):
            return None

    def mac_size(self):
        return 16 if SUITES[self.suite][0] == "md5" else 20

    def mac(self, secret, seq, kind, body):
        name = SUITES[self.suite][0]
        pad = 48 if name == "md5" else 40
        inner = hashlib.new(name, secret + PAD1[:pad] + seq.to_bytes(8, "big") + bytes([kind]) +
                            len(body).to_bytes(2, "big") + body).digest()
        return hashlib.new(name, secret + PAD2[:pad] + inner).digest()

    # Handshake messages.
    def send_handshake(self, kind, body, hashed=True):
        message = handshake_message(kind, body)
        if hashed:
            for h in self.hashes:
                h.update(message)
        self.send_record(22, message)
        return message

    def recv_handshake(self):
        while not self.pending:
            kind, body = self.recv_record()
            if kind == 21:
                raise AssertionError("alert %r during the handshake" % (tuple(body),))
            if kind != 22:
                raise AssertionError("record of type %d during the handshake" % kind)
            while body:
                length = int.from_bytes(body[1:4], "big")
                self.pending.append(body[:4 + length])
                body = body[4 + length:]
        message = self.pending.pop(0)
        for h in self.hashes:
            h.update(message)
        return message[0], message[4:]

    def hello_body(self, suites=(0x0004,), session_id=b"", compressions=b"\x00", minor=0):
        return (bytes([3, minor]) + self.client_random + bytes([len(session_id)]) + session_id +
                struct.pack(">H", 2 * len(suites)) + b"".join(struct.pack(">H", s) for s in suites) +
                bytes([len(compressions)]) + compressions)

    def read_server_flight(self, offered_id=b""):
        """Reads the server hello and, for a new session, the certificate and hello done;
        True when the server resumes the offered session."""
        kind, body = self.recv_handshake()
        assert kind == 2, kind
        self.server_random = body[2:34]
        id_length = body[34]
        self.session_id = body[35:35 + id_length]
        self.suite = int.from_bytes(body[35 + id_length:37 + id_length], "big")
        if offered_id and self.session_id == offered_id:
            return True
        kind, body = self.recv_handshake()
        assert kind == 11, kind
        first = int.from_bytes(body[3:6], "big")
        self.certificate = body[6:6 + first]
        kind, body = self.recv_handshake()
        assert kind == 14, kind
        return False

    def premaster_block(self, premaster=None):
        n, e = certificate_key(self.certificate)
        premaster = premaster or bytes([3, 0]) + os.urandom(46)
        k = (n.bit_length() + 7) // 8
        pad = bytes(b % 255 + 1 for b in os.urandom(k - 3 - len(premaster)))
        block = b"\x00\x02" + pad + b"\x00" + premaster
        return premaster, pow(int.from_bytes(block, "big"), e, n).to_bytes(k, "big")

    def install_keys(self):
        name, key_length = SUITES[self.suite]
        mac_size = 16 if name == "md5" else 20
        block = key_material(self.master, self.server_random, self.client_random,
                             2 * (mac_size + key_length))
        self.write_secret = block[:mac_size]
        self.read_secret = block[mac_size:2 * mac_size]
        keys = block[2 * mac_size:]
        self.next_write = RC4(keys[:key_length])
        self.next_read = RC4(keys[key_length:2 * key_length])

    def finished(self, label):
        md5, sha = (h.copy() for h in self.hashes)
        md5.update(label + self.master + PAD1)
        sha.update(label + self.master + PAD1[:40])
        return (hashlib.md5(self.master + PAD2 + md5.digest()).digest() +
                hashlib.sha1(self.master + PAD2[:40] + sha.digest()).digest())

    def send_change_cipher(self):
        self.send_record(20, b"\x01")
        self.write_cipher = self.next_write
        self.write_seq = 0

    def read_change_cipher(self):
        kind, body = self.recv_record()
        assert (kind, body) == (20, b"\x01"), (kind, body)
        self.read_cipher = self.next_read
        self.read_seq = 0

    def read_finished(self):
        expected = self.finished(b"SRVR")
        kind, body = self.recv_handshake()
        assert kind == 20 and body == expected, "server Finished"

    def handshake(self, suites=(0x0004,), session_id=b"", master=None):
        """The sound handshake; True when the server resumed the session."""
        self.send_handshake(1, self.hello_body(suites, session_id))
        resumed = self.read_server_flight(session_id)
        if resumed:
            self.master = master
            self.install_keys()
            self.read_change_cipher()
            self.read_finished()
            self.send_change_cipher()
            self.send_handshake(20, self.finished(b"CLNT"))
            return True
        premaster, block = self.premaster_block()
        self.send_handshake(16, block)
        self.master = key_material(premaster, self.client_random, self.server_random, 48)
        self.install_keys()
        self.send_change_cipher()
        self.send_handshake(20, self.finished(b"CLNT"))
        self.read_change_cipher()
        self.read_finished()
        return False

    # Application data.
    def send_data(self, data):
        self.send_record(23, data)

    def recv_data(self):
        kind, body = self.recv_record()
        if kind != 23:
            raise AssertionError("record of type %d, %r, instead of data" % (kind, body[:20]))
        return body

    def recv_line(self, buffered=b""):
        while b"\n" not in buffered:
            buffered += self.recv_data()
        return buffered

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass
