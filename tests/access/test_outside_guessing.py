"""Password guessing, channel slots and literals before login, from clients at addresses of
their own (a network namespace on a veth pair, each case from its own source address): on
WebUser, WebAdmin, POP, IMAP, SMTP, PWD, LDAP and ACAP an unknown name and a wrong password get
the same answer after the same delay; failures on any of them spend one budget per address, and
an address that spent it is refused on all of them while a user at another address logs in at
once, also while twenty guessers per protocol keep trying (GUESS_SECONDS long; 60 gives the
full table, printed); one address holds at most half a listener's channels; an IMAP literal
before login is refused unread, and literals after it are read and their memory given back.
Needs root and `ip netns`; skipped otherwise."""

import base64
import json
import os
import re
import subprocess
import sys
import time
import unittest
import urllib.parse

from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, stop_and_remove, tear_down_if_failed, wait_until
from pelum_veth import VethPair, available, free_net

NET = free_net("10.236")
OURS, OUTSIDE = NET + ".1", NET + ".2"
EXTRA = free_net("10.237")
PAIR = VethPair("guess%d" % os.getpid(), OURS, OUTSIDE)
FIRST_PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
# A user per protocol, whom its guessers attack; and accounts of the timing table alone, since
# every failure of a name lengthens its next delay.
ACCOUNTS = ["ann", "bob", "cid", "dan", "eli", "fay", "gil", "hal"]
TIMED = ["tim%d" % i for i in range(8)]
PROTOCOLS = ["webuser", "webadmin", "pop", "imap", "smtp", "pwd", "ldap", "acap"]
CHANNELS = 60
GUESSERS = 20
GUESS_SECONDS = float(os.environ.get("GUESS_SECONDS", "6"))
# The least a failed login's answer is held, from its start on the server's clock.
FIRST_DELAY = 2.0

# Runs inside the namespace. Each entry of the plan is a session from its source address
# through its steps, giving the list of [reply, seconds] of its steps; an entry with "until"
# runs its session again and again for that many seconds (a guesser, or a user checking that
# logins still work), giving [label, start, seconds] per try, the label the first of its
# "classify" patterns that matches the replies joined by " || ".
CLIENT = r"""
import json, re, socket, sys, threading, time
server, plan = sys.argv[1], json.loads(sys.argv[2])
results = [None] * len(plan)
began = time.monotonic()

def ber(tag, data):
    n = len(data)
    if n < 128:
        return bytes([tag, n]) + data
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + data

def ber_read(data, at):
    tag, n = data[at], data[at + 1]
    at += 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(data[at:at + k], "big")
        at += k
    return tag, data[at:at + n], at + n

def session(s, deadline):
    out = []
    try:
        c = socket.create_connection((server, s["port"]), 40, source_address=(s["from"], 0))
    except OSError as e:
        return [["connect failed %s" % e, 0]]
    c.settimeout(max(0.5, min(40, deadline - time.monotonic())))
    f = c.makefile("rb")
    def line():
        try:
            return f.readline().decode("latin-1").rstrip("\r\n")
        except OSError:
            return ""
    for n, step in enumerate(s["steps"]):
        kind, start = step[0], time.monotonic()
        # "quick": the last answer is not waited for longer (a held one ends the session
        # unanswered). The ones before it are: a session that hung up on an unread greeting
        # would be reset before the server read its login.
        if s.get("quick") and n == len(s["steps"]) - 1:
            c.settimeout(s["quick"])
        reply = ""
        try:
            if kind in ("greet", "line"):
                reply = line()
            elif kind == "fill":
                c.sendall(step[1].encode("latin-1") * step[2])
            elif kind == "send":
                c.sendall(step[1].encode("latin-1"))
            elif kind == "ask":
                c.sendall(step[1].encode("latin-1") + b"\r\n")
                while True:
                    reply = line()
                    tag = step[2] if len(step) > 2 else None
                    if reply == "" or (reply.startswith(tag + " ") if tag else reply[3:4] != "-"):
                        break
            elif kind == "http":
                c.sendall(step[1].encode("latin-1"))
                data = b""
                while True:
                    piece = c.recv(65536)
                    if not piece:
                        break
                    data += piece
                reply = data.decode("latin-1")
            elif kind == "ldap":
                c.sendall(ber(0x30, ber(0x02, b"\x01") + ber(0x60, ber(0x02, b"\x03") +
                              ber(0x04, step[1].encode()) + ber(0x80, step[2].encode()))))
                data = b""
                while len(data) < 2 or len(data) < 2 + data[1] + (data[1] & 0x7F if data[1] & 0x80 else 0):
                    piece = c.recv(65536)
                    if not piece:
                        break
                    data += piece
                _, message, _ = ber_read(data, 0)
                _, _, at = ber_read(message, 0)
                _, result, _ = ber_read(message, at)
                _, code, at = ber_read(result, 0)
                _, _, at = ber_read(result, at)
                _, text, _ = ber_read(result, at)
                reply = "ldap %d %s" % (code[0], text.decode("latin-1"))
            elif kind == "pause":
                time.sleep(step[1])
            elif kind == "closed":
                c.settimeout(step[1])
                try:
                    reply = "closed" if c.recv(1) == b"" else "open"
                except socket.timeout:
                    reply = "open"
                except OSError:
                    reply = "closed"
        except (OSError, IndexError):
            reply = reply or ""
        out.append([reply, round(time.monotonic() - start, 3)])
    c.close()
    return out

def run(i, s):
    time.sleep(s.get("delay", 0))
    if "until" not in s:
        results[i] = session(s, time.monotonic() + 60)
        return
    end = time.monotonic() + s["until"]
    tries = []
    while time.monotonic() < end:
        start = time.monotonic()
        joined = " || ".join(r for r, _ in session(s, end + 1))
        label = next((name for name, pattern in s["classify"] if re.search(pattern, joined)),
                     "unanswered" if time.monotonic() >= end else "other: " + joined[:200])
        tries.append([label, round(start - began, 2), round(time.monotonic() - start, 3)])
        if label != "failed":
            time.sleep(s.get("pause", 0.5))
    results[i] = tries

threads = [threading.Thread(target=run, args=(i, s)) for i, s in enumerate(plan)]
for t in threads: t.start()
for t in threads: t.join(200)
print(json.dumps(results))
"""

# What each protocol's answers mean, on the replies of one login joined by " || ": a refusal
# of the address (at the greeting, where IMAP and ACAP allow only a BYE, or at the login), a
# login, a failed one.
CLASSIFY = {
    "webuser": [("refused", r"^HTTP/1\.0 403"), ("ok", r"Set-Cookie: WebUser"),
                ("failed", r"incorrect user name or password")],
    "webadmin": [("refused", r"network is denied"), ("ok", r"^HTTP/1\.0 200"),
                 ("failed", r"^HTTP/1\.0 401")],
    "pop": [("refused", r"^-ERR|\|\| -ERR .*network is denied"), ("ok", r"\+OK[^|]*$"),
            ("failed", r"-ERR[^|]*$")],
    "imap": [("refused", r"^\* BYE|\|\| a1 NO .*network is denied"), ("ok", r"a1 OK"),
             ("failed", r"a1 NO")],
    "smtp": [("refused", r"network is denied"), ("ok", r"\|\| 235"), ("failed", r"\|\| 535")],
    "pwd": [("refused", r"^5|\|\| 5\d\d .*network is denied"), ("ok", r"\|\| 200 [^|]*$"),
            ("failed", r"\|\| 5\d\d [^|]*$")],
    "ldap": [("refused", r"network is denied"), ("ok", r"ldap 0 "), ("failed", r"ldap 49 ")],
    "acap": [("refused", r"^\* BYE|\|\| a1 NO .*network is denied"), ("ok", r"a1 OK"),
             ("failed", r"a1 NO")],
}


def plain(name, password):
    return base64.b64encode(b"\0" + name.encode() + b"\0" + password.encode()).decode()


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


@unittest.skipUnless(available(), "needs root and ip netns")
class GuessingFromOutside(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = None
        with tear_down_if_failed(cls):
            PAIR.up()
            # More source addresses in the namespace, routed to it from here.
            for k in range(10, 80):
                subprocess.run(PAIR.inside(["ip", "addr", "add", "%s.%d/32" % (EXTRA, k), "dev",
                                            PAIR.name + "b"]), check=True, capture_output=True)
            subprocess.run(["ip", "route", "add", EXTRA + ".0/24", "dev", PAIR.name + "a"],
                           check=True, capture_output=True)
            cls.start_server()

    @classmethod
    def start_server(cls):
        names = ("webuser", "webadmin", "pop", "imap", "smtp", "pwd", "ldap", "acap")
        cls.ports = {p: free_port() for p in names}
        server = cls.server = MailServer()
        server.write_settings("Main", {"DomainName": "guess.test"})
        listen = lambda port: {"MaxInputChannels": str(CHANNELS), "Ports": [
            {"PortNumber": str(port), "PortAddress": a} for a in ("127.0.0.1", OURS)]}
        server.write_settings("HTTP", {"UserListener": listen(cls.ports["webuser"]),
                                       "AdminListener": listen(cls.ports["webadmin"])})
        for module in ("POP", "IMAP", "PWD", "LDAP", "ACAP"):
            server.write_settings(module, {"Listener": listen(cls.ports[module.lower()])})
        # No name of a client is looked up: the test has no DNS.
        server.write_settings("SMTP", {"Listener": listen(cls.ports["smtp"]), "VerifyReturnPath": "nobody"})
        server.start()
        cls.master = FIRST_PASSWORD.findall(server.stdout_text())[0]
        for port in cls.ports.values():
            server.wait_for_log(r"accepting connections on port %d\(\[%s\]\)" % (port, re.escape(OURS)))
        master = PWDAdmin(cls.ports["pwd"], "postmaster", cls.master)
        for name in ACCOUNTS + TIMED:
            master.ok('CREATEACCOUNT %s {Password = "%s-secret";}' % (name, name))
        master.close()

    @classmethod
    def tearDownClass(cls):
        # A stop that fails still leaves no base, pair or route behind.
        try:
            stop_and_remove(cls.server)
        finally:
            subprocess.run(["ip", "route", "del", EXTRA + ".0/24", "dev", PAIR.name + "a"],
                           capture_output=True)
            PAIR.down()

    def outside(self, plan):
        return json.loads(PAIR.run_python(CLIENT, OURS, json.dumps(plan)))

    def steps(self, protocol, name, password):
        """The steps of one login; its answer is in the last step."""
        if protocol == "webuser":
            body = urllib.parse.urlencode({"username": name, "password": password})
            return [["http", "POST / HTTP/1.0\r\nHost: guess.test\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)]]
        if protocol == "webadmin":
            credentials = base64.b64encode(("%s:%s" % (name, password)).encode()).decode()
            return [["http", "GET /Domains/Domains.html HTTP/1.0\r\nAuthorization: Basic %s\r\n\r\n"
                     % credentials]]
        return {
            "pop": [["greet"], ["ask", "USER " + name], ["ask", "PASS " + password]],
            "imap": [["greet"], ["ask", 'a1 LOGIN %s "%s"' % (name, password), "a1"]],
            "smtp": [["greet"], ["ask", "EHLO outside.example"],
                     ["ask", "AUTH PLAIN " + plain(name, password)]],
            "pwd": [["greet"], ["ask", "USER " + name], ["ask", "PASS " + password]],
            "ldap": [["ldap", name, password]],
            "acap": [["greet"], ["ask", "a1 LOGIN %s %s" % (quoted(name), quoted(password)), "a1"]],
        }[protocol]

    def login(self, protocol, name, password, source, **more):
        return dict({"port": self.ports[protocol], "from": source,
                     "steps": self.steps(protocol, name, password)}, **more)

    def real_user(self, protocol):
        """A name and password that log in on the protocol (WebAdmin's page wants rights)."""
        if protocol == "webadmin":
            return "postmaster", self.master
        name = ACCOUNTS[PROTOCOLS.index(protocol)]
        return name, name + "-secret"

    def label(self, protocol, session):
        joined = " || ".join(reply for reply, _ in session)
        return next((name for name, pattern in CLASSIFY[protocol] if re.search(pattern, joined)),
                    "other: " + joined[:300])

    def test_unknown_and_known_names_get_one_answer_after_one_delay(self):
        plan, cases = [], []
        for i, protocol in enumerate(PROTOCOLS):
            source = "%s.%d" % (EXTRA, 10 + i)
            for kind, name in (("unknown", "nosuch%d" % i), ("known", TIMED[i])):
                cases.append((protocol, kind))
                plan.append(self.login(protocol, name, "wrong-guess", source))
        results = dict(zip(cases, self.outside(plan)))
        print("\nprotocol  unknown name (s)  wrong password (s)", file=sys.stderr)
        for protocol in PROTOCOLS:
            print("%-9s %16.3f %19.3f" % (protocol, results[(protocol, "unknown")][-1][1],
                                          results[(protocol, "known")][-1][1]), file=sys.stderr)
        for protocol in PROTOCOLS:
            with self.subTest(protocol):
                unknown, known = results[(protocol, "unknown")], results[(protocol, "known")]
                self.assertEqual(self.label(protocol, unknown), "failed", unknown)
                self.assertEqual(self.label(protocol, known), "failed", known)
                # The same answer, apart from what names the session on the page.
                shown = lambda session: re.sub(r"nosuch\d|tim\d|\d+", "",
                                               session[-1][0].split("\r\n\r\n")[-1])
                self.assertEqual(shown(unknown), shown(known))
                a, b = unknown[-1][1], known[-1][1]
                for seconds in (a, b):
                    self.assertGreaterEqual(seconds, 1.8, (unknown, known))
                    self.assertLess(seconds, 3.5, (unknown, known))
                self.assertTrue(abs(a - b) <= 0.05 or max(a, b) < 2 * min(a, b), (a, b))

    def test_failures_on_any_protocol_spend_one_budget_that_refuses_on_all(self):
        attacker = "%s.%d" % (EXTRA, 20)
        # Ten failures side by side, two each on five protocols; their answers are held, the
        # sessions end unanswered.
        began = time.monotonic()
        first = self.outside([self.login(protocol, "bud%d" % i, "guess", attacker, quick=1.0)
                              for protocol in ("webuser", "webadmin", "smtp", "ldap", "acap") for i in range(2)])
        # A failure counts when its login is checked, before its answer is held; on a loaded
        # machine the server may check the last ones after the sessions hung up. The greeting
        # tells when the budget is spent, without a login; a server that counted failures only
        # as their answers go would refuse after the 30 seconds the last ones are held.
        greeting = {"port": self.ports["imap"], "from": attacker,
                    "steps": [["greet"], ["ask", "a0 LOGOUT", "a0"]]}
        spent = wait_until(lambda: self.outside([greeting])[0][0][0].startswith("* BYE"),
                           timeout=20 - (time.monotonic() - began), interval=0.2)
        self.assertTrue(spent, "the address is not refused %.1f s after its ten failures: %s"
                        % (time.monotonic() - began, first))
        # Now every protocol refuses the address, the right password included, while users at
        # other addresses log in at once.
        plan = [self.login(protocol, *self.real_user(protocol), attacker) for protocol in PROTOCOLS]
        plan += [self.login(protocol, *self.real_user(protocol), "%s.%d" % (EXTRA, 30 + i))
                 for i, protocol in enumerate(PROTOCOLS)]
        results = self.outside(plan)
        for i, protocol in enumerate(PROTOCOLS):
            with self.subTest(protocol):
                refused, other = results[i], results[len(PROTOCOLS) + i]
                self.assertEqual(self.label(protocol, refused), "refused", refused)
                self.assertEqual(self.label(protocol, other), "ok", other)
                # Not held as the attacker's are; on a loaded machine an answer at once may
                # still take a second.
                self.assertLess(sum(seconds for _, seconds in other), FIRST_DELAY, other)

    def test_twenty_guessers_per_protocol_are_refused_after_the_budget(self):
        """Twenty guessers per protocol, each protocol from an address of its own, try one
        account's password for GUESS_SECONDS, while a user at another address logs in once a
        second; then each attacker tries the right password on every protocol."""
        plan, kinds = [], []
        for i, protocol in enumerate(PROTOCOLS):
            attacker = "%s.%d" % (EXTRA, 40 + i)
            name = self.real_user(protocol)[0]
            for k in range(GUESSERS):
                plan.append(self.login(protocol, name, "guess-%d" % k, attacker, until=GUESS_SECONDS,
                                       classify=CLASSIFY[protocol], pause=0.5))
                kinds.append((protocol, "guesser"))
            user = self.real_user(protocol)
            plan.append(self.login(protocol, user[0], user[1], "%s.%d" % (EXTRA, 50 + i),
                                   until=GUESS_SECONDS, classify=CLASSIFY[protocol], pause=1.0))
            kinds.append((protocol, "user"))
        results = self.outside(plan)
        table = []
        for protocol in PROTOCOLS:
            tries = [t for (p, kind), session in zip(kinds, results) if p == protocol and kind == "guesser"
                     for t in session]
            logins = [t for (p, kind), session in zip(kinds, results) if p == protocol and kind == "user"
                      for t in session]
            count = lambda label: sum(1 for t in tries if t[0] == label)
            refusals = [t[1] for t in tries if t[0] == "refused"]
            table.append((protocol, count("failed"), count("refused"), count("unanswered"),
                          min(refusals) if refusals else None,
                          max(t[2] for t in logins) if logins else None, len(logins)))
            with self.subTest(protocol):
                self.assertEqual([t for t in tries if t[0] not in ("failed", "refused", "unanswered")], [])
                # The budget is ten, however many guessers try at once.
                self.assertLessEqual(count("failed") + count("unanswered"), 10)
                self.assertGreater(count("refused"), 0)
                self.assertTrue(logins and all(t[0] == "ok" and t[2] < 3.0 for t in logins), logins)
        print("\nprotocol  failed answered  refused  unanswered  first refusal (s)  "
              "user's slowest login (s)  user's logins", file=sys.stderr)
        for row in table:
            print("%-9s %15d %8d %11d %18s %25s %14d" % row, file=sys.stderr)
        # Refused on one, refused on all: each attacker with the right password on every
        # protocol.
        pairs = [(i, other) for i in range(len(PROTOCOLS)) for other in PROTOCOLS]
        plan = [self.login(other, *self.real_user(other), "%s.%d" % (EXTRA, 40 + i)) for i, other in pairs]
        for (i, other), session in zip(pairs, self.outside(plan)):
            with self.subTest(attacker=PROTOCOLS[i], on=other):
                self.assertEqual(self.label(other, session), "refused", session)

    def test_one_address_holds_half_the_channels(self):
        holder = "%s.%d" % (EXTRA, 24)
        share = CHANNELS // 2
        hold = lambda: {"port": self.ports["smtp"], "from": holder,
                        "steps": [["greet"], ["pause", 3.0]]}
        late = {"port": self.ports["smtp"], "from": holder, "delay": 1.5, "steps": [["greet"]]}
        other = {"port": self.ports["smtp"], "from": "%s.%d" % (EXTRA, 25), "delay": 1.5,
                 "steps": [["greet"], ["ask", "QUIT"]]}
        results = self.outside([hold() for _ in range(share)] + [late, other])
        for session in results[:share]:
            self.assertTrue(session[0][0].startswith("220 "), session)
        self.assertTrue(results[share][0][0].startswith("421 "), results[share])
        self.assertTrue(results[share + 1][0][0].startswith("220 "), results[share + 1])
        # Once one of them ends, the address may connect again.
        again = self.outside([{"port": self.ports["smtp"], "from": holder,
                               "steps": [["greet"], ["ask", "QUIT"]]}])
        self.assertTrue(again[0][0][0].startswith("220 "), again)

    def server_memory_kb(self):
        with open("/proc/%d/status" % self.server.process.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def test_literals_before_login_are_refused_unread(self):
        source = "%s.%d" % (EXTRA, 27)
        imap = self.ports["imap"]
        before = self.server_memory_kb()
        plan = [
            # Announced, never sent: refused without the continuation, and the session goes on.
            {"port": imap, "from": source, "steps": [["greet"], ["ask", "a1 LOGIN {20000000}", "a1"],
                                                    ["ask", "a2 NOOP", "a2"]]},
            {"port": imap, "from": source, "steps": [["greet"], ["ask", "a1 LOGIN {8193}", "a1"]]},
            # The largest one taken before login is answered with the continuation.
            {"port": imap, "from": source, "steps": [["greet"], ["ask", "a1 LOGIN {8192}"]]},
            # Non-synchronizing: its bytes are on their way and must not be read as commands.
            {"port": imap, "from": source, "steps": [
                ["greet"], ["send", "a1 LOGIN {20000000+}\r\na9 CAPABILITY\r\n"], ["line"],
                ["line"], ["line"], ["closed", 5]]},
            # A login by literals still works, and so does the largest search literal after it.
            {"port": imap, "from": source, "steps": [
                ["greet"], ["ask", "a1 LOGIN {3}"], ["send", "eli"], ["ask", ' {10}'],
                ["send", "eli-secret"], ["ask", "", "a1"], ["ask", "a2 SELECT INBOX", "a2"],
                ["ask", "a3 SEARCH TEXT {65536}"], ["fill", "x", 65536],
                ["ask", "", "a3"], ["ask", "a4 LOGOUT", "a4"]]},
        ]
        announced, over, edge, unsync, after = self.outside(plan)
        self.assertRegex(announced[1][0], r"^a1 BAD", announced)
        self.assertRegex(announced[2][0], r"^a2 OK", announced)
        self.assertRegex(over[1][0], r"^a1 BAD", over)
        self.assertTrue(edge[1][0].startswith("+ "), edge)
        self.assertEqual(unsync[2][0], "a1 BAD [TOOBIG] literal is too large", unsync)
        self.assertEqual(unsync[3][0], "* BYE literal is too large", unsync)
        self.assertEqual(unsync[4][0], "", unsync)  # a9 was never read as a command
        self.assertEqual(unsync[5][0], "closed", unsync)
        self.assertTrue(after[1][0].startswith("+ "), after)
        self.assertRegex(after[5][0], r"^a1 OK", after)
        self.assertRegex(after[9][0], r"^a3 OK", after)
        # The literal's memory went back when its session ended.
        self.assertLess(self.server_memory_kb() - before, 16 * 1024)


if __name__ == "__main__":
    unittest.main()
