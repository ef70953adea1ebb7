"""The cluster secret's MACs and the cluster login token, computed here with hmac and hashlib
(and RC4 written out), for Python peers that act as cluster members."""

import base64
import hashlib
import hmac
import struct


def mac(secret, *parts):
    """HMAC-SHA1 under the secret over the parts, each preceded by its length (4 bytes)."""
    text = b"".join(struct.pack(">I", len(p)) + p for p in parts)
    return hmac.new(secret, text, hashlib.sha1)


def rc4(key, data):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) % 256
        s[i], s[j] = s[j], s[i]
    i = j = 0
    out = bytearray()
    for byte in data:
        i = (i + 1) % 256
        j = (j + s[i]) % 256
        s[i], s[j] = s[j], s[i]
        out.append(byte ^ s[(s[i] + s[j]) % 256])
    return bytes(out)


def descriptor(source, port, target, target_port):
    return ("[%s]:%d>[%s]:%d" % (source, port, target, target_port)).encode()


def token(secret, challenge, desc):
    key = mac(secret, b"cluster login", challenge, desc).digest()
    return base64.b64encode(rc4(key, desc)).decode()
