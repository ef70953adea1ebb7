#!/usr/bin/env python3
"""Writes fixtures/bnb_cases.txt: big-number cases computed with Python integers.

One case per line: an operation name and its operands and results as signed hexadecimal.
Division cases include dividends chosen so that Knuth's quotient estimate needs its
correction step and the rarer add-back step (found by running the algorithm on 32-bit words).
"""
import random

MASK = (1 << 32) - 1


def h(x):
    return ("-" if x < 0 else "") + format(abs(x), "x")


def words(x):
    out = []
    while x:
        out.append(x & MASK)
        x >>= 32
    return out


def knuth_flags(u, v):
    """Returns (corrected, added_back) for dividing magnitudes u by v, v of 2+ words."""
    vw = words(v)
    n = len(vw)
    if n < 2 or u < v:
        return False, False
    s = 32 - vw[-1].bit_length()
    vn = words(v << s)
    un = words(u << s)
    m = len(words(u)) - n
    un += [0] * (m + n + 1 - len(un))
    corrected = added = False
    for j in range(m, -1, -1):
        num = (un[j + n] << 32) | un[j + n - 1]
        qhat, rhat = divmod(num, vn[n - 1])
        while qhat >= 1 << 32 or qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2]):
            corrected = True
            qhat -= 1
            rhat += vn[n - 1]
            if rhat >= 1 << 32:
                break
        window = sum(un[j + i] << (32 * i) for i in range(n + 1))
        diff = window - qhat * (v << s)
        if diff < 0:
            added = True
            qhat -= 1
            diff += v << s
        for i in range(n + 1):
            un[j + i] = (diff >> (32 * i)) & MASK
    return corrected, added


def tdiv(a, b):
    q = abs(a) // abs(b)
    if (a < 0) != (b < 0):
        q = -q
    return q, a - q * b


def signed_bytes(x):
    # Shortest two's complement.
    n = 1
    while not (-(1 << (8 * n - 1)) <= x < (1 << (8 * n - 1))):
        n += 1
    return (x % (1 << (8 * n))).to_bytes(n, "big")


def rand_signed(rng, bits):
    x = rng.getrandbits(bits)
    return -x if rng.random() < 0.3 else x


def main():
    rng = random.Random(20261221)
    lines = []
    sizes = [1, 8, 31, 32, 33, 63, 64, 65, 96, 127, 128, 200, 256, 511, 512, 1024, 2048]
    for _ in range(3):
        for abits in sizes:
            for bbits in (1, 32, 64, 100, 512):
                a, b = rand_signed(rng, abits), rand_signed(rng, bbits)
                lines.append(f"add {h(a)} {h(b)} {h(a + b)}")
                lines.append(f"sub {h(a)} {h(b)} {h(a - b)}")
                lines.append(f"mul {h(a)} {h(b)} {h(a * b)}")
                if b != 0:
                    q, r = tdiv(a, b)
                    lines.append(f"divrem {h(a)} {h(b)} {h(q)} {h(r)}")
    for a in (5, -5, 1 << 64, (1 << 64) - 1):
        lines.append(f"sub {h(a)} {h(a)} 0")
        lines.append(f"divrem {h(a)} {h(a)} 1 0")
        lines.append(f"divrem {h(-a)} {h(a)} -1 0")

    # Knuth D corners: the estimate corrected, and the add-back step.
    lines.append("divrem 7fffffff800000000000000000000000 800000000000000000000001 "
                 + " ".join(h(x) for x in tdiv(0x7fffffff800000000000000000000000, 0x800000000000000000000001)))
    found_corrected = found_added = 0
    attempts = 0
    # The add-back step: a dividend whose top words make the corrected estimate still one too
    # large, followed by any lower words.
    base = 1 << 32
    u0 = (base // 2) * base**3 + (base - 2) * base
    v0 = (base // 2) * base**2 + (base - 1)
    for k in range(8):
        u = u0 * base**k + rng.getrandbits(32 * k) if k else u0
        assert knuth_flags(u, v0)[1]
        found_added += 1
        q, r = tdiv(u, v0)
        lines.append(f"divrem {h(u)} {h(v0)} {h(q)} {h(r)}")
        lines.append(f"divrem {h(-u)} {h(v0)} {h(-q)} {h(-r)}")
    while found_corrected < 20 and attempts < 200000:
        attempts += 1
        n = rng.randint(2, 6)
        top = rng.choice([0x80000000, 0x80000001, 0xFFFFFFFF, rng.getrandbits(32) | 0x80000000, 1, 3])
        v = (top << (32 * (n - 1))) | rng.getrandbits(32 * (n - 1))
        pattern = rng.choice([0, MASK, 0x80000000, 0x7FFFFFFF])
        u = 0
        for _ in range(n + rng.randint(1, 3)):
            u = (u << 32) | (pattern if rng.random() < 0.7 else rng.getrandbits(32))
        if u < v:
            continue
        corrected, added = knuth_flags(u, v)
        if added and found_added < 20:
            found_added += 1
        elif corrected and found_corrected < 20:
            found_corrected += 1
        else:
            continue
        q, r = tdiv(u, v)
        lines.append(f"divrem {h(u)} {h(v)} {h(q)} {h(r)}")
    assert found_added > 0, "no add-back case found"

    # Inverses, against pow(a, -1, n).
    lines.append("inv 3 7 5")
    for bits in (8, 32, 64, 100, 256, 512, 1024):
        for _ in range(4):
            n = rng.getrandbits(bits) | 1
            while True:
                a = rng.getrandbits(bits + 5)
                try:
                    inv = pow(a, -1, n)
                    break
                except ValueError:
                    continue
            lines.append(f"inv {h(a)} {h(n)} {h(inv)}")

    # Modular exponentiation over odd moduli, exponent sizes at the window boundaries.
    for mbits in (31, 64, 96, 512, 1024):
        for ebits in (0, 1, 2, 20, 21, 127, 128, 255, 256, 600):
            m = rng.getrandbits(mbits) | 1 | (1 << (mbits - 1))
            a = rng.getrandbits(mbits + 8)
            e = rng.getrandbits(ebits) | (1 << (ebits - 1)) if ebits else 0
            lines.append(f"modexp {h(a)} {h(e)} {h(m)} {h(pow(a, e, m))}")
    lines.append("modexp 0 0 7 1")
    lines.append("modexp a 3 7 6")
    lines.append("modexp 3 3 7 6")

    # Byte forms: value, unsigned bytes, minimal two's complement.
    for x in (0, 1, 127, 128, 255, 256, -1, -127, -128, -129, -256, -258, 2**31, -(2**31),
              2**32, 2**64 - 1, -(2**64)):
        ub = abs(x).to_bytes((abs(x).bit_length() + 7) // 8, "big").hex() or "-"
        lines.append(f"bytes {h(x)} {ub} {signed_bytes(x).hex()}")
    for _ in range(20):
        x = rand_signed(rng, rng.randint(1, 300))
        ub = abs(x).to_bytes((abs(x).bit_length() + 7) // 8, "big").hex() or "-"
        lines.append(f"bytes {h(x)} {ub} {signed_bytes(x).hex()}")

    with open("fixtures/bnb_cases.txt", "w") as out:
        out.write("# generated by make_bnb_cases.py: op operands... results (signed hex)\n")
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
