"""PWD port client for VPWDInputTest: logins by every method, failed logins, command results.

    python3 pwd_client.py PORT PYLIB_DIR SCENARIO

Digests are computed here with hashlib and hmac, results parsed with pelum_plist. Prints "OK"
when every check held; any failure raises. Every read is bounded by a socket time-out.
"""

import base64
import hashlib
import hmac
import socket
import sys
import time

PORT = int(sys.argv[1])
sys.path.insert(0, sys.argv[2])
from pelum_plist import PlistError, parse_plist, plist_text  # noqa: E402

ADMIN, ADMIN_PASSWORD = "postmaster", "pass word with blanks"
USER, USER_PASSWORD = "user", "secret"


class Client:
    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        self.file = self.sock.makefile("rb")
        greeting = self.line()
        assert greeting.startswith("200 "), greeting
        self.challenge = greeting.split()[-1]
        assert self.challenge.startswith("<") and self.challenge.endswith(">"), greeting

    def line(self):
        raw = self.file.readline()
        return raw.decode("latin-1").rstrip("\r\n") if raw else None

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")

    def ask(self, text):
        self.send(text)
        return self.line()

    def result(self, text):
        """A multi-line result: 200 "data follow", then text up to a whole property list."""
        reply = self.ask(text)
        assert reply == "200 data follow", (text, reply)
        body = ""
        for _ in range(1000):
            body += self.line() + "\n"
            try:
                return parse_plist(body)
            except PlistError:
                continue
        raise AssertionError("no end of result")

    def inline(self, text):
        reply = self.ask(text)
        assert reply.startswith("201 "), (text, reply)
        return parse_plist(reply[4:])

    def close(self):
        self.sock.close()


def login_user_pass(name, password):
    c = Client()
    assert c.ask("USER " + name) == "300 please send the PASS"
    return c, c.ask("PASS " + password)


def logins():
    c, reply = login_user_pass(ADMIN, ADMIN_PASSWORD)
    assert reply == "200 login OK, proceed", reply
    assert c.ask("noop") == "200 cool"
    assert c.ask("QUIT") == "200 Pelandorium Vym PWD Server connection closed"
    assert c.line() is None
    c.close()

    c = Client()
    digest = hashlib.md5((c.challenge + USER_PASSWORD).encode()).hexdigest()
    assert c.ask("APOP %s %s" % (USER, digest)) == "200 login OK, proceed"
    c.close()

    c = Client()
    step = c.ask("AUTH CRAM-MD5")
    assert step.startswith("300 "), step
    key = base64.b64decode(step[4:]).decode()
    # An exchange's own challenge, of the greeting's form but not the greeting's.
    assert key != c.challenge and key.split(".")[:2] == c.challenge.split(".")[:2], (key, c.challenge)
    digest = hmac.new(USER_PASSWORD.encode(), key.encode(), hashlib.md5).hexdigest()
    answer = base64.b64encode(("%s %s" % (USER, digest)).encode()).decode()
    assert c.ask(answer) == "200 login OK, proceed"
    c.close()

    # Credentials around a stray byte, or an answer with text after its padding, are no
    # Base64: refused, and the session can still log in.
    c = Client()
    plain = base64.b64encode(("\0%s\0%s" % (USER, USER_PASSWORD)).encode()).decode()
    assert c.ask("AUTH PLAIN " + plain[:4] + "!" + plain[4:]) == "500 response is not Base64"
    step = c.ask("AUTH CRAM-MD5")
    digest = hmac.new(USER_PASSWORD.encode(), base64.b64decode(step[4:]), hashlib.md5).hexdigest()
    answer = base64.b64encode(("%s %s" % (USER, digest)).encode()).decode()
    assert c.ask(answer + "=AA==") == "500 SASL protocol has been interrupted"
    assert c.ask("AUTH PLAIN " + plain) == "200 login OK, proceed"
    c.close()

    c = Client()
    plain = base64.b64encode(("\0%s\0%s" % (ADMIN, ADMIN_PASSWORD)).encode()).decode()
    assert c.ask("AUTH PLAIN " + plain) == "200 login OK, proceed"
    # The whole rest of the line is the new password; the account refuses blanks in it.
    assert c.ask("NEWPASS another pass word") == "500 incorrect password string"
    # One longer than every login takes is refused, and the password stays as it was.
    assert c.ask("NEWPASS " + "x" * 100) == "500 incorrect password string"
    assert c.ask("NEWPASS " + "y" * 99) == "200 Password updated"
    assert c.ask("NEWPASS an0ther") == "200 Password updated"
    c.close()

    # The wrong-line rules of the login phase.
    c = Client()
    assert c.ask("USER " + USER) == "300 please send the PASS"
    assert c.ask("NOOP") == "500 Invalid command; use HELP"
    assert c.ask("PASS " + USER_PASSWORD) == "500 Invalid command; use HELP"
    assert c.ask("CLUSTER abc") == "501 sorry"
    assert c.ask("AUTH NOSUCH") == "500 unknown SASL method"
    c.close()


def failures():
    """Answers wait 2 units (50 ms here) for the first three failures of the address or the
    name, then twice as long each time up to 30 units; the tenth failure ends it."""
    c = Client()
    waits = []
    for attempt in range(10):
        # Unknown names wait as long as wrong passwords.
        assert c.ask("USER " + ("nosuch" if attempt else USER)) == "300 please send the PASS"
        start = time.monotonic()
        reply = c.ask("PASS wrong")
        waits.append(time.monotonic() - start)
        assert reply.startswith("500 "), reply
    assert c.line() is None, "still connected after ten failures"
    c.close()
    expected = [0.1, 0.1, 0.1, 0.2, 0.4, 0.8, 1.5, 1.5, 1.5]
    for waited, least in zip(waits, expected):
        assert waited >= least * 0.95, (waits, expected)
    # A new connection starts again at the shortest delay and may still log in.
    c, reply = login_user_pass(USER, USER_PASSWORD)
    assert reply == "200 login OK, proceed", reply
    c.close()


def commands():
    c, reply = login_user_pass(ADMIN, ADMIN_PASSWORD)
    assert reply == "200 login OK, proceed", reply
    settings = c.result("GETMODULE pwd")
    assert settings["LogLevel"] == "5" and "Listener" in settings, settings
    assert c.ask("UPDATEMODULE PWD {LogLevel = 4;}") == "200 OK"
    assert c.result("GETMODULE PWD")["LogLevel"] == "4"
    assert c.ask("UPDATEMODULE PWD {LogLevel = 5;}") == "200 OK"
    settings["LogLevel"] = "9"
    assert c.ask("SETMODULE PWD " + plist_text(settings)) == "501 Illegal Settings Value"
    assert c.ask("UPDATEMODULE PWD {LogLevel = 5;}") == "200 OK"
    assert c.ask("GETMODULE NOSUCH") == "501 Unknown Module"
    assert c.ask("SETSERVERRULES ((1, \"drop\", ((\"From\", is, \"x@y\")), ((Discard))))") == "200 OK"
    rules = c.result("GETSERVERRULES")
    assert rules == [["1", "drop", [["From", "is", "x@y"]], [["Discard"]]]], rules
    assert c.ask("SETSERVERRULES ()") == "200 OK"
    # This rig has no domains: the router's error comes back unchanged, with no result.
    assert c.ask("ROUTE someone@remote.example") == "501 failed to route the address"
    # Malformed and hostile argument lines.
    assert c.ask("GETMODULE PWD extra") == "501 Syntax Error"
    assert c.ask("GETACCOUNTS x") == "501 Unknown Command"
    assert c.ask("SETMODULE PWD {LogLevel = 3") .startswith("501 ")
    assert c.ask("SETMODULE PWD " + "{a=" * 5000).startswith("501 ")
    assert c.ask("SETSERVERRULES " + "(" * 5000).startswith("501 ")
    # An over-long line (past a whole interface file in Base64) is answered and read past; the
    # log keeps only its verb.
    assert c.ask("SETMODULE PWD {Password = secret" + "x" * 1600000 + ";}") == "501 Syntax Error"
    assert c.ask("NOOP") == "200 cool"
    # The cluster verbs belong to cluster logins: an administrator's reach the CLI.
    for verb in ("LISTCONTROLLEDDOMAINS", "WATCHCLUSTER", "CLUSTERMEMBER", "CLUSTERCHECK",
                 "CTL 0001 LOCK a b", "RAISEVIRT"):
        assert c.ask(verb) == "501 Unknown Command", verb
    # The inline forms.
    assert c.ask("INLINE") == "200 switched to the inline mode"
    assert c.inline("GETMODULE PWD")["LogLevel"] == "5"
    assert c.inline("GETSERVERRULES") == []
    assert c.ask("SETSERVERRULES ()") == "200 OK"
    c.close()

    c, reply = login_user_pass(ADMIN, ADMIN_PASSWORD)
    assert c.ask("NOPROXY") == "200 disabled"
    assert c.inline("GETSERVERRULES") == []
    c.close()

    # An account without rights: parsing first, then the refusal.
    c, reply = login_user_pass(USER, USER_PASSWORD)
    assert reply == "200 login OK, proceed", reply
    assert c.ask("GETMODULE PWD") == "501 you do not have the required access right"
    assert c.ask("GETMODULE NOSUCH") == "501 you do not have the required access right"
    assert c.ask("GETMODULE PWD extra") == "501 Syntax Error"
    assert c.ask("SETSERVERRULES ()") == "501 you do not have the required access right"
    assert c.ask("ROUTE a@b") == "501 you do not have the required access right"
    assert c.ask("SHUTDOWN now") == "501 you do not have the required access right"
    # Without the right the cluster verbs are command lines.
    assert c.ask("LISTCONTROLLEDDOMAINS") == "501 Unknown Command"
    c.close()


{"logins": logins, "failures": failures, "commands": commands}[sys.argv[3]]()
print("OK")
