"""A server run out of descriptors: under prlimit, SMTP sessions held up to the open-files
guard, each with a transaction in DATA that keeps a queue file open."""

import contextlib
import os
import socket
import subprocess

import pelum_mail
from pelum_server import wait_until

LIMIT = 256


def line(sock):
    """One reply line, or what came before the peer closed or the time-out."""
    data = b""
    while not data.endswith(b"\n"):
        try:
            chunk = sock.recv(1)
        except OSError:
            return data
        if not chunk:
            return data
        data += chunk
    return data


def limited(mail, env=None):
    """The mail path (not yet entered) with its server under the descriptor limit, its SMTP
    taking every session."""
    mail.smtp_settings["Listener"]["MaxInputChannels"] = 1000
    mail.server.prefix = ["prlimit", "--nofile=%d:%d" % (LIMIT, LIMIT), "--"]
    mail.server.env.update(env or {})
    return mail


def mail_path(env=None):
    """A mail path whose server runs under the descriptor limit, its SMTP taking every session."""
    return limited(pelum_mail.MailPath(), env)


def hold_sessions(mail):
    """SMTP sessions up to the guard's refusal; the caller closes them."""
    held = []
    for _ in range(LIMIT + 20):
        s = socket.create_connection(("127.0.0.1", mail.smtp_port), 20)
        s.settimeout(60)
        if not line(s).startswith(b"220"):
            s.close()
            break
        held.append(s)
    return held


def exhaust(mail):
    """Held sessions, each in DATA, until the process has (almost) no descriptor left; the
    caller closes them."""
    held = hold_sessions(mail)
    start_transactions(mail, held)
    pid = mail.server.process.pid
    wait_until(lambda: len(os.listdir("/proc/%d/fd" % pid)) > LIMIT - 8, 20)
    return held


def start_transactions(mail, held):
    """Each held session goes into DATA (or gets its refusal); the bodies never come."""
    rcpt = b"RCPT TO:<postmaster@%s>\r\n" % mail.domain.encode()
    for s in held:
        s.sendall(b"HELO x\r\nMAIL FROM:<a@example.org>\r\n" + rcpt + b"DATA\r\n")


@contextlib.contextmanager
def no_new_descriptors(mail):
    """While it lasts, the running server can open no descriptor at all (its soft limit below
    every number it holds): a file it closes meanwhile frees no place for the next one."""
    pid = str(mail.server.process.pid)
    subprocess.run(["prlimit", "--pid", pid, "--nofile=3:%d" % LIMIT], check=True)
    try:
        yield
    finally:
        subprocess.run(["prlimit", "--pid", pid, "--nofile=%d:%d" % (LIMIT, LIMIT)], check=True)
