"""A domain's key and self-signed certificate, made with openssl, in the form the domain
settings take them:

    key, cert = make_pair(folder, "example.test")
    admin.ok("UPDATEDOMAIN example.test " + custom_certificate(key, cert))

or, through a server's command port, give_certificate(pwd_port, password, "example.test", folder).
"""

import base64
import os
import subprocess

from pelum_pwd import PWDAdmin


def make_pair(folder, name):
    """A 1024-bit RSA key and a certificate for name, each as base64 DER text."""
    key, crt = os.path.join(folder, "k.pem"), os.path.join(folder, "k.crt")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-out", key], check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=" + name,
                    "-days", "2", "-out", crt], check=True, capture_output=True, timeout=60)
    der_key = subprocess.run(["openssl", "rsa", "-in", key, "-traditional", "-outform", "DER"],
                             check=True, capture_output=True, timeout=60).stdout
    der_crt = subprocess.run(["openssl", "x509", "-in", crt, "-outform", "DER"],
                             check=True, capture_output=True, timeout=60).stdout
    return base64.b64encode(der_key).decode(), base64.b64encode(der_crt).decode()


def custom_certificate(key, cert):
    """The domain settings that give a domain the pair."""
    return '{CertificateType = Custom; PrivateSecureKey = "%s"; SecureCertificate = "%s";}' % (key, cert)


def give_certificate(pwd_port, password, domain, folder):
    """Gives domain a new pair (made in folder) as the postmaster, through the command port."""
    admin = PWDAdmin(pwd_port, "postmaster", password)
    try:
        admin.ok("UPDATEDOMAIN %s %s" % (domain, custom_certificate(*make_pair(folder, domain))))
    finally:
        admin.close()
