"""Password guessing, channel slots and literals before login, from clients at addresses of
their own (a network namespace on a veth pair, each case from its own source address): on POP,
IMAP, SMTP and PWD an unknown name and a wrong password get the same reply code after the same
delay; an address that spent its failure budget is refused while a user at another address
logs in at once; one address holds at most half a listener's channels; an IMAP literal before
login is refused unread, and literals after it are read and their memory given back. Needs
root and `ip netns`; skipped otherwise."""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until
from pelum_veth import VethPair, available

NET = "10.236.%d" % (os.getpid() % 250)
OURS, OUTSIDE = NET + ".1", NET + ".2"
EXTRA = "10.237.%d" % (os.getpid() % 250)
PAIR = VethPair("guess%d" % os.getpid(), OURS, OUTSIDE)
FIRST_PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
ACCOUNTS = ["ann", "bob", "cid", "dan", "eli"]

# Runs inside the namespace: sessions run side by side, each from its source address through
# its steps; prints for each session the list of [reply, seconds] of its steps.
CLIENT = r"""
import json, socket, sys, threading, time
server, plan = sys.argv[1], json.loads(sys.argv[2])
results = [None] * len(plan)
def run(i, s):
    out = []
    time.sleep(s.get("delay", 0))
    try:
        c = socket.create_connection((server, s["port"]), 40, source_address=(s["from"], 0))
    except OSError as e:
        results[i] = [["connect failed %s" % e, 0]]
        return
    f = c.makefile("rb")
    def line():
        try:
            return f.readline().decode("latin-1").rstrip("\r\n")
        except OSError:
            return ""
    for step in s["steps"]:
        kind, start = step[0], time.monotonic()
        if kind == "greet":
            reply = line()
        elif kind == "line":
            reply = line()
        elif kind == "fill":
            c.sendall(step[1].encode("latin-1") * step[2]); reply = ""
        elif kind == "send":
            c.sendall(step[1].encode("latin-1")); reply = ""
        elif kind == "ask":
            c.sendall(step[1].encode("latin-1") + b"\r\n")
            while True:
                reply = line()
                tag = step[2] if len(step) > 2 else None
                if reply == "" or (reply.startswith(tag + " ") if tag else reply[3:4] != "-"):
                    break
        elif kind == "pause":
            time.sleep(step[1]); reply = ""
        elif kind == "closed":
            c.settimeout(step[1])
            try:
                data = c.recv(1)
                reply = "closed" if data == b"" else "open"
            except socket.timeout:
                reply = "open"
            except OSError:
                reply = "closed"
        out.append([reply, round(time.monotonic() - start, 3)])
    c.close()
    results[i] = out
threads = [threading.Thread(target=run, args=(i, s)) for i, s in enumerate(plan)]
for t in threads: t.start()
for t in threads: t.join(120)
print(json.dumps(results))
"""


def plain(name, password):
    return base64.b64encode(b"\0" + name.encode() + b"\0" + password.encode()).decode()


@unittest.skipUnless(available(), "needs root and ip netns")
class GuessingFromOutside(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = None
        try:
            PAIR.up()
            # More source addresses in the namespace, routed to it from here.
            for k in range(10, 30):
                subprocess.run(PAIR.inside(["ip", "addr", "add", "%s.%d/32" % (EXTRA, k), "dev",
                                            PAIR.name + "b"]), check=True, capture_output=True)
            subprocess.run(["ip", "route", "add", EXTRA + ".0/24", "dev", PAIR.name + "a"],
                           check=True, capture_output=True)
            cls.start_server()
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def start_server(cls):
        cls.ports = {p: free_port() for p in ("pop", "imap", "smtp", "pwd")}
        server = cls.server = MailServer()
        server.write_settings("Main", {"DomainName": "guess.test"})
        listen = lambda port, channels: {"MaxInputChannels": str(channels), "Ports": [
            {"PortNumber": str(port), "PortAddress": a} for a in ("127.0.0.1", OURS)]}
        server.write_settings("POP", {"Listener": listen(cls.ports["pop"], 40)})
        server.write_settings("IMAP", {"Listener": listen(cls.ports["imap"], 40)})
        server.write_settings("SMTP", {"Listener": listen(cls.ports["smtp"], 6)})
        server.write_settings("PWD", {"Listener": listen(cls.ports["pwd"], 20)})
        server.start()
        password = FIRST_PASSWORD.findall(server.stdout_text())[0]
        for port in cls.ports.values():
            server.wait_for_log(r"accepting connections on port %d\(\[%s\]\)" % (port, re.escape(OURS)))
        master = PWDAdmin(cls.ports["pwd"], "postmaster", password)
        for name in ACCOUNTS:
            master.ok('CREATEACCOUNT %s {Password = "%s-secret";}' % (name, name))
        master.close()

    @classmethod
    def tearDownClass(cls):
        if cls.server is not None:
            cls.server.stop()
            cls.server.cleanup()
        subprocess.run(["ip", "route", "del", EXTRA + ".0/24"], capture_output=True)
        PAIR.down()

    def outside(self, plan):
        result = subprocess.run(PAIR.inside([sys.executable, "-c", CLIENT, OURS, json.dumps(plan)]),
                                capture_output=True, text=True, timeout=200)
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def login(self, protocol, name, password, source):
        """A session that logs in once on the protocol; its last step is the login's reply."""
        steps = {
            "pop": [["greet"], ["ask", "USER " + name], ["ask", "PASS " + password]],
            "imap": [["greet"], ["ask", 'a1 LOGIN %s "%s"' % (name, password), "a1"]],
            "smtp": [["greet"], ["ask", "EHLO outside.example"],
                     ["ask", "AUTH PLAIN " + plain(name, password)]],
            "pwd": [["greet"], ["ask", "USER " + name], ["ask", "PASS " + password]],
        }[protocol]
        return {"port": self.ports[protocol], "from": source, "steps": steps}

    @staticmethod
    def code(reply):
        return reply.split(" ")[0] if not reply.startswith("a1 ") else reply.split(" ")[1]

    def test_unknown_and_known_names_get_one_reply_code_after_one_delay(self):
        plan, cases = [], []
        for i, protocol in enumerate(["pop", "imap", "smtp", "pwd"]):
            source = "%s.%d" % (EXTRA, 10 + i)
            for kind, name in (("unknown", "nosuch%d" % i), ("known", ACCOUNTS[i])):
                cases.append((protocol, kind))
                plan.append(self.login(protocol, name, "wrong-guess", source))
        results = dict(zip(cases, self.outside(plan)))
        for protocol in ["pop", "imap", "smtp", "pwd"]:
            with self.subTest(protocol):
                unknown, known = results[(protocol, "unknown")][-1], results[(protocol, "known")][-1]
                self.assertEqual(self.code(unknown[0]), self.code(known[0]), (unknown, known))
                self.assertIn(self.code(known[0]), ("-ERR", "NO", "535", "500", "501", "502"), known)
                for reply, seconds in (unknown, known):
                    self.assertGreaterEqual(seconds, 1.8, reply)
                    self.assertLess(seconds, 3.5, reply)
                self.assertLess(abs(unknown[1] - known[1]), 0.5, (unknown, known))

    def test_an_address_that_spent_its_budget_is_refused_and_others_log_in_at_once(self):
        attacker = "%s.%d" % (EXTRA, 20)
        # Ten guesses side by side; their replies are held, the sessions end unanswered.
        guesses = [{"port": self.ports["pop"], "from": attacker,
                    "steps": [["greet"], ["ask", "USER ann"], ["send", "PASS guess%d\r\n" % i],
                              ["pause", 0.5]]} for i in range(10)]
        self.outside(guesses)
        later = self.outside([
            {"port": self.ports["pop"], "from": attacker, "steps": [["greet"]]},
            {"port": self.ports["imap"], "from": attacker, "steps": [["greet"]]},
            self.login("pop", "ann", "ann-secret", "%s.%d" % (EXTRA, 21)),
            self.login("imap", "ann", "ann-secret", "%s.%d" % (EXTRA, 22)),
        ])
        self.assertTrue(later[0][0][0].startswith("-ERR"), later[0])
        self.assertRegex(later[1][0][0], r"^\* (BYE|NO)", later[1])
        for session in later[2:]:
            reply, seconds = session[-1]
            self.assertRegex(reply, r"^(\+OK|a1 OK)", session)
            self.assertLess(seconds, 1.0, session)

    def test_one_address_holds_half_the_channels(self):
        holder = "%s.%d" % (EXTRA, 24)
        hold = lambda: {"port": self.ports["smtp"], "from": holder,
                        "steps": [["greet"], ["pause", 2.5]]}
        late = {"port": self.ports["smtp"], "from": holder, "delay": 1.0, "steps": [["greet"]]}
        other = {"port": self.ports["smtp"], "from": "%s.%d" % (EXTRA, 25), "delay": 1.0,
                 "steps": [["greet"], ["ask", "QUIT"]]}
        results = self.outside([hold(), hold(), hold(), late, other])
        for session in results[:3]:
            self.assertTrue(session[0][0].startswith("220 "), session)
        self.assertTrue(results[3][0][0].startswith("421 "), results[3])
        self.assertTrue(results[4][0][0].startswith("220 "), results[4])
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
                ["line"], ["closed", 5]]},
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
        self.assertEqual(unsync[2][0], "* BYE literal is too large", unsync)
        self.assertEqual(unsync[3][0], "", unsync)  # a9 was never read as a command
        self.assertEqual(unsync[4][0], "closed", unsync)
        self.assertTrue(after[1][0].startswith("+ "), after)
        self.assertRegex(after[5][0], r"^a1 OK", after)
        self.assertRegex(after[9][0], r"^a3 OK", after)
        # The literal's memory went back when its session ended.
        self.assertLess(self.server_memory_kb() - before, 16 * 1024)


if __name__ == "__main__":
    unittest.main()
