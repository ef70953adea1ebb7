"""One connection to the PWD port of the real server, for the inline mode where each command
answers one line: the greeting, plain commands, and "201" replies read as property lists.
Tests derive their own sessions (login, their reply checks) from it; PWDAdmin is the logged-in
administrator's."""

import imaplib
import os
import socket

from pelum_plist import parse_plist
from pelum_server import free_port, wait_until


def start_with_pwd_port(server):
    """Starts a fresh server with its PWD port on a free port of 127.0.0.1; the port and the
    postmaster's first password, once the port takes connections."""
    port = free_port()
    server.write_settings("PWD", {"Listener": {"MaxInputChannels": "5",
        "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
    server.start()
    # Without everything logged the start is seen before the first account is made.
    password = wait_until(server.first_password)
    assert password, "the first start made no postmaster"
    assert server.wait_for_log(r" PWD .*accepting connections on port %d" % port)
    return port, password


def start_main_and_other_domain(server, imap_port, channels=40):
    """Starts a fresh server whose main domain is main.test, with a second domain other.test and
    an IMAP port on imap_port; answers start_with_pwd_port's port and password."""
    server.write_settings("IMAP", {"Listener": {"MaxInputChannels": channels, "Ports": [
        {"PortNumber": imap_port, "PortAddress": "127.0.0.1"}]}})
    server.write_settings("Main", {"DomainName": "main.test"})
    os.makedirs(server.path("Domains", "other.test", "Settings"))
    return start_with_pwd_port(server)



def imap_login(imap_port, user, password):
    """A client logged in as user on the IMAP port start_main_and_other_domain opened."""
    c = imaplib.IMAP4("127.0.0.1", imap_port, timeout=30)
    c.login(user, password)
    return c

class PWDLines:
    def __init__(self, port, address="127.0.0.1"):
        self.sock = socket.create_connection((address, port), timeout=30)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()

    def line(self):
        return self.file.readline().decode("latin-1").rstrip("\r\n")

    def ask(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")
        return self.line()

    def value(self, text):
        """The data a command answers with "201"."""
        reply = self.ask(text)
        assert reply.startswith("201 "), (text, reply)
        return parse_plist(reply[4:])

    def close(self):
        # The file object holds the socket open until it is closed too.
        try:
            self.ask("QUIT")
        finally:
            self.file.close()
            self.sock.close()


class PWDAdmin(PWDLines):
    """One logged-in PWD session in the inline mode."""

    def __init__(self, port, name, password, address="127.0.0.1"):
        super().__init__(port, address)
        assert self.greeting.startswith("200 ")
        assert self.ask("USER " + name).startswith("300 ")
        self.login = self.ask("PASS " + password)
        if self.login.startswith("200 "):
            assert self.ask("INLINE") == "200 switched to the inline mode"

    def ok(self, text):
        reply = self.ask(text)
        assert reply == "200 OK", (text, reply)

    def refused(self, text):
        """The reason of a refused command."""
        reply = self.ask(text)
        assert reply.startswith("501 "), (text, reply)
        return reply[4:]
