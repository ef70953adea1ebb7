"""A UUCP peer written from the protocol's tables: the caller's side of the login and Shere
dialogue and of the g protocol (6-byte headers, block checksum, short packets, INIT exchange).

As a module it gives the integration tests a client (`UUCPClient`). Run as a program,
`uucp_gpeer.py SCENARIO FD [READY_FD]` plays one scripted g-protocol scenario over the socket FD
against the server side that a unit test drives (with a clock that runs ahead while the link is
idle, so it starts once a byte on READY_FD told that the peer runs); it exits 0 when everything
the server sent was as the tables say, else prints why and exits 1.
"""

import os
import socket
import sys
import time

DLE = 0x10
MAGIC = 0xAAAA
CONTROL_K = 9
CLOSE, RJ, RR, INITC, INITB, INITA = 1, 2, 4, 5, 6, 7
LONG, SHORT = 0x80, 0xC0


def checksum(data):
    """The block checksum: 16-bit, over every byte of the block."""
    a, b, k = 0xFFFF, 0, len(data)
    for c in data:
        r = ((a << 1) | (a >> 15)) & 0xFFFF
        a = (r + c) & 0xFFFF
        b = (b + (a ^ k)) & 0xFFFF
        if a <= r:
            a ^= b
        k -= 1
    return a


def header(k, control, data_sum=0):
    field = (MAGIC - (data_sum ^ control)) & 0xFFFF
    body = [k, field & 0xFF, field >> 8, control]
    return bytes([DLE] + body + [body[0] ^ body[1] ^ body[2] ^ body[3]])


def control_packet(kind, y):
    return header(CONTROL_K, (kind << 3) | y)


def segment(k):
    return 16 << k


def data_block(payload, k, short=None):
    """The data bytes of a packet of size code k: the payload whole (long) or behind its
    count bytes (short, where the count covers every byte that is not payload)."""
    size = segment(k)
    if short is None:
        short = len(payload) < size
    if not short:
        assert len(payload) == size
        return payload
    n = size - len(payload)
    count = bytes([n]) if n < 128 else bytes([(n & 0x7F) | 0x80, n >> 7])
    data = count + payload
    return data + bytes(size - len(data))


def data_packet(seq, ack, payload, k=2, short=None, corrupt=False):
    if short is None:
        short = len(payload) < segment(k)
    data = data_block(payload, k, short)
    control = (SHORT if short else LONG) | (seq << 3) | ack
    sum_ = checksum(data) ^ (0x0101 if corrupt else 0)
    return header(k, control, sum_) + data


class Packet:
    def __init__(self, raw, data=b""):
        self.raw = raw
        self.k = raw[1]
        self.control = raw[4]
        self.type = raw[4] >> 6
        self.x = (raw[4] >> 3) & 7
        self.y = raw[4] & 7
        self.data = data

    def is_control(self, kind=None):
        return self.type == 0 and (kind is None or self.x == kind)

    def payload(self):
        if self.type == 2:
            return self.data
        n = self.data[0]
        skip = 1
        if n & 0x80:
            n = (n & 0x7F) + 128 * self.data[1]
            skip = 2
        return self.data[skip:skip + len(self.data) - n]

    def __repr__(self):
        return "Packet(%s, %d data bytes)" % (self.raw.hex(), len(self.data))


class ProtocolError(AssertionError):
    pass


class GPeer:
    """The g protocol over a connected socket, checking every packet the other side sends."""

    def __init__(self, sock, pending=b""):
        self.sock = sock
        self.buffer = bytearray(pending)
        self.sent = 0        # last sequence number this side used
        self.received = 0    # last sequence number received in order

    def send(self, data):
        self.sock.sendall(data)

    def fill(self, timeout):
        self.sock.settimeout(timeout)
        try:
            got = self.sock.recv(65536)
        except socket.timeout:
            return False
        if not got:
            raise EOFError("connection closed")
        self.buffer += got
        return True

    def take(self, n, deadline):
        while len(self.buffer) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no packet in time")
            self.fill(left)
        data = bytes(self.buffer[:n])
        del self.buffer[:n]
        return data

    def read_packet(self, timeout=10.0):
        """The next packet; None when nothing came in time. Anything malformed fails."""
        deadline = time.monotonic() + timeout
        try:
            while DLE not in self.buffer:
                self.buffer.clear()
                left = deadline - time.monotonic()
                if left <= 0 or not self.fill(left):
                    return None
            start = self.buffer.index(DLE)
            if start != 0:
                raise ProtocolError("bytes before a packet: %r" % bytes(self.buffer[:start]))
            raw = self.take(6, deadline)
        except TimeoutError:
            return None
        if raw[5] != raw[1] ^ raw[2] ^ raw[3] ^ raw[4]:
            raise ProtocolError("bad XOR byte in %s" % raw.hex())
        field = raw[2] | (raw[3] << 8)
        control = raw[4]
        if control >> 6 == 0:
            if raw[1] != CONTROL_K or field != (MAGIC - control) & 0xFFFF:
                raise ProtocolError("bad control header %s" % raw.hex())
            return Packet(raw)
        if control >> 6 == 1 or not 1 <= raw[1] <= 8:
            raise ProtocolError("bad data header %s" % raw.hex())
        data = self.take(segment(raw[1]), time.monotonic() + timeout)
        if field != (MAGIC - (checksum(data) ^ control)) & 0xFFFF:
            raise ProtocolError("bad checksum in %s" % raw.hex())
        return Packet(raw, data)

    def expect(self, what, timeout=10.0):
        packet = self.read_packet(timeout)
        if packet is None:
            raise ProtocolError("no packet while waiting for %s" % what)
        return packet

    def wait_close(self, timeout=10.0):
        """The other side's CLOSE; acknowledgements before it are skipped."""
        while True:
            packet = self.expect("CLOSE", timeout)
            if packet.is_control(CLOSE):
                return packet
            if not (packet.is_control(RR) or packet.is_control(RJ)):
                raise ProtocolError("expected CLOSE, got %r" % packet)

    def expect_control(self, kind, timeout=10.0):
        packet = self.expect("control %d" % kind, timeout)
        if not packet.is_control(kind):
            raise ProtocolError("expected control %d, got %r" % (kind, packet))
        return packet

    # The INIT exchange as the caller: each packet, then the other side's of the same kind.
    def init(self, window=3, k=3):
        got = {}
        for kind, value in ((INITA, window), (INITB, k - 1), (INITC, window)):
            self.send(control_packet(kind, value))
            got[kind] = self.expect_control(kind)
        return got

    def send_data(self, payload, k=2, short=None, corrupt=False, seq=None):
        if seq is None:
            self.sent = (self.sent + 1) & 7
            seq = self.sent
        self.send(data_packet(seq, self.received, payload, k, short, corrupt))

    def accept(self, packet):
        """Takes a data packet in sequence and returns its payload (None when out of order)."""
        if packet.x != (self.received + 1) & 7:
            return None
        self.received = packet.x
        return packet.payload()

    def send_message(self, text):
        self.send_data(text.encode() + b"\0", k=2)

    def read_message(self, timeout=10.0):
        """The next command message (acknowledging each packet), control packets skipped."""
        deadline = time.monotonic() + timeout
        collected = b""
        while True:
            packet = self.read_packet(max(0.1, deadline - time.monotonic()))
            if packet is None:
                raise ProtocolError("no message in time")
            if packet.is_control():
                if packet.x == CLOSE:
                    raise EOFError("CLOSE before a message")
                continue
            payload = self.accept(packet)
            if payload is None:
                continue
            self.send(control_packet(RR, self.received))
            collected += payload
            if b"\0" in collected:
                return collected[:collected.index(b"\0")].decode("latin-1")

    def close(self, timeout=10.0):
        """Sends CLOSE and waits for the other side's (data and acknowledgements skipped)."""
        self.send(control_packet(CLOSE, self.received))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            packet = self.read_packet(deadline - time.monotonic())
            if packet is not None and packet.is_control(CLOSE):
                return packet
        raise ProtocolError("no CLOSE in answer")


class UUCPClient:
    """The caller's side of the login and Shere dialogue, then a GPeer."""

    def __init__(self, port, host="127.0.0.1", timeout=20.0):
        self.sock = socket.create_connection((host, port), timeout)
        self.pending = b""
        self.timeout = timeout

    def read_until(self, marker, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while marker not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("waiting for %r, got %r" % (marker, self.pending))
            self.sock.settimeout(left)
            got = self.sock.recv(4096)
            if not got:
                raise EOFError("closed while waiting for %r, got %r" % (marker, self.pending))
            self.pending += got
        at = self.pending.index(marker) + len(marker)
        before, self.pending = self.pending[:at], self.pending[at:]
        return before

    def read_rest(self, timeout=5.0):
        """Everything until the server closes the connection."""
        deadline = time.monotonic() + timeout
        data, self.pending = self.pending, b""
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                got = self.sock.recv(4096)
            except socket.timeout:
                break
            except ConnectionResetError:
                break
            if not got:
                return data, True
            data += got
        return data, False

    def login(self, login, password):
        """Answers the prompts; what came after the password (the Shere or an error text)."""
        self.read_until(b"login:")
        self.sock.sendall(login.encode() + b"\r")
        self.read_until(b"password:")
        self.sock.sendall(password.encode() + b"\r")

    def shere(self):
        """The name in the server's Shere message."""
        self.read_until(b"\x10Shere=")
        return self.read_until(b"\0")[:-1].decode("latin-1")

    def send_dle(self, text):
        self.sock.sendall(b"\x10" + text.encode("latin-1") + b"\0")

    def read_dle(self):
        self.read_until(b"\x10")
        return self.read_until(b"\0")[:-1].decode("latin-1")

    def start(self, node, letter="g"):
        """Login done: the S, R, P and U messages; then the protocol's INIT exchange."""
        self.shere()
        self.send_dle("S" + node)
        reply = self.read_dle()
        if reply != "ROK":
            raise ProtocolError("answer to S: %r" % reply)
        offered = self.read_dle()
        if offered != "PgG":
            raise ProtocolError("protocols offered: %r" % offered)
        self.send_dle("U" + letter)
        peer = GPeer(self.sock, self.pending)
        self.pending = b""
        peer.init()
        return peer

    def close(self):
        self.sock.close()


# --- Scenarios against a driven server side (see the head of this file).

def check(condition, text):
    if not condition:
        raise ProtocolError(text)


def scenario_init(peer):
    # The largest offers: window 7 and K 8 (INITB y 7). The other side keeps its own 3 and 3.
    got = peer.init(window=7, k=8)
    check(got[INITA].raw.hex() == "10096faa3bf7", "INITA %s" % got[INITA].raw.hex())
    check(got[INITB].raw.hex() == "100978aa32e9", "INITB %s" % got[INITB].raw.hex())
    check(got[INITC].raw.hex() == "10097faa2bf7", "INITC %s" % got[INITC].raw.hex())
    # The other side closes first: CLOSE with y 0, answered.
    packet = peer.wait_close()
    check(packet.raw.hex() == "1009a2aa0809", "CLOSE %s" % packet.raw.hex())
    peer.send(control_packet(CLOSE, 0))


def scenario_hy(peer):
    peer.init()
    packet = peer.expect("HY")
    check(packet.raw.hex() == "1003c121886b", "HY header %s" % packet.raw.hex())
    check(packet.data == b"HY" + bytes(126), "HY data %r" % packet.data[:8])
    peer.accept(packet)
    peer.send(control_packet(RR, 1))
    peer.wait_close()
    peer.send(control_packet(CLOSE, peer.received))


def scenario_lost(peer):
    peer.init()
    first = peer.expect("a data packet")
    # Lost: not acknowledged. The same packet comes again once the other side's timer ran out.
    again = peer.expect("the packet again", timeout=20)
    check(again.raw == first.raw and again.data == first.data, "resent %r" % again)
    peer.accept(again)
    peer.send(control_packet(RR, peer.received))
    peer.send_message("OK")
    peer.wait_close()
    peer.send(control_packet(CLOSE, peer.received))


def scenario_badsum(peer):
    peer.init()
    peer.send_data(b"first\0", corrupt=True)
    nak = peer.expect_control(RJ)
    check(nak.y == 0, "RJ for %d" % nak.y)
    peer.send_data(b"first\0", seq=1)
    ack = peer.expect_control(RR)
    check(ack.raw.hex() == "100989aa210b", "RR %s" % ack.raw.hex())
    peer.wait_close()
    peer.send(control_packet(CLOSE, peer.received))


def scenario_outofseq(peer):
    peer.init()
    peer.send_data(b"two\0", seq=2)
    peer.send_data(b"one\0", seq=1)
    check(peer.expect_control(RR).y == 1, "RR for packet 1")
    # A second copy of packet 1 (our RR was lost) is dropped but acknowledged again, or
    # a sender that waits for that RR never goes on; packet 2 then comes in order.
    peer.send_data(b"one\0", seq=1)
    check(peer.expect_control(RR).y == 1, "RR again for the copy of packet 1")
    peer.send_data(b"two\0", seq=2)
    check(peer.expect_control(RR).y == 2, "RR for packet 2")
    peer.wait_close()
    peer.send(control_packet(CLOSE, 2))


def scenario_short(peer):
    peer.init()
    # One count byte (128-byte packet), then two (a 256-byte packet: 246 bytes are no payload).
    peer.send_data(b"abc", k=3, short=True, seq=1)
    peer.send_data(b"0123456789", k=4, short=True, seq=2)
    # The other side's short packet: one count byte in front of "xyz".
    while True:
        packet = peer.expect("a short packet")
        if not packet.is_control():
            break
    check(packet.type == 3 and packet.k == 3, "short packet %r" % packet)
    check(packet.data[0] == 125 and packet.payload() == b"xyz", "short data %r" % packet.data[:8])
    peer.accept(packet)
    peer.send(control_packet(RR, peer.received))
    peer.wait_close()
    peer.send(control_packet(CLOSE, 2))


def scenario_window(peer):
    peer.init()
    seen = [peer.expect("packet %d" % n) for n in (1, 2, 3)]
    check([p.x for p in seen] == [1, 2, 3], "sequence %r" % [p.x for p in seen])
    # A window of 3: nothing more until an acknowledgement.
    check(peer.read_packet(0.4) is None, "a fourth packet inside the window")
    peer.send(control_packet(RR, 3))
    rest = [peer.expect("packet %d" % n) for n in (4, 5)]
    check([p.x for p in rest] == [4, 5], "sequence %r" % [p.x for p in rest])
    peer.send(control_packet(RR, 5))
    peer.wait_close()
    peer.send(control_packet(CLOSE, 0))


def scenario_closefirst(peer):
    # The caller's end of a hang-up: its "HY" (acknowledging the other side's) and its CLOSE
    # at once; the other side still answers with a CLOSE of its own.
    peer.init()
    packet = peer.expect("HY")
    check(peer.accept(packet) == b"HY" + bytes(126), "HY %r" % packet)
    peer.send_data(b"HY\0")
    peer.send(control_packet(CLOSE, peer.received))
    peer.wait_close()


def scenario_peerclose(peer):
    peer.init()
    peer.send(control_packet(CLOSE, 0))
    time.sleep(0.5)


def scenario_timeouts(peer):
    peer.init()
    copies = 0
    try:
        while True:
            packet = peer.read_packet(30)
            if packet is None:
                break
            check(not packet.is_control(), "control packet %r" % packet)
            check(packet.x == 1, "packet %d" % packet.x)
            copies += 1
    except EOFError:
        pass
    # The first packet and six retransmissions; then the other side gives up.
    check(copies == 7, "%d copies" % copies)


SCENARIOS = {name[len("scenario_"):]: value for name, value in globals().items()
             if name.startswith("scenario_")}


def main(name, fd, ready=None):
    sock = socket.socket(fileno=int(fd))
    if ready is not None:
        # The other side's clock waits for this before it starts.
        os.write(int(ready), b"r")
        os.close(int(ready))
    try:
        SCENARIOS[name](GPeer(sock))
    except (ProtocolError, EOFError, OSError) as error:
        print("peer %s: %s" % (name, error), file=sys.stderr)
        return 1
    finally:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
