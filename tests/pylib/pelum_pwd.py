"""One connection to the PWD port of the real server, for the inline mode where each command
answers one line: the greeting, plain commands, and "201" replies read as property lists.
Tests derive their own sessions (login, their reply checks) from it."""

import socket

from pelum_plist import parse_plist


class PWDLines:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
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
        self.ask("QUIT")
        self.sock.close()
