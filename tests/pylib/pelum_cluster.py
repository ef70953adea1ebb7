"""The cluster secret's MACs and the cluster login token, computed here with hmac and hashlib
(and the tests' own RC4), for Python peers that act as cluster members."""

import base64
import hashlib
import hmac
import struct

from pelum_ssl3 import RC4


def mac(secret, *parts):
    """HMAC-SHA1 under the secret over the parts, each preceded by its length (4 bytes)."""
    text = b"".join(struct.pack(">I", len(p)) + p for p in parts)
    return hmac.new(secret, text, hashlib.sha1)


def rc4(key, data):
    return RC4(key).crypt(data)


def descriptor(source, port, target, target_port):
    return ("[%s]:%d>[%s]:%d" % (source, port, target, target_port)).encode()


def token(secret, challenge, desc):
    key = mac(secret, b"cluster login", challenge, desc).digest()
    return base64.b64encode(rc4(key, desc)).decode()
