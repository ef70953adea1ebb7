"""ACAP against hostile and nosy clients: one account can never list, change or learn of
another's data sets whatever the name form; criteria nested past the limit, DEPTH 1000 over
the deepest sets a name can make, a literal announced at 4 GB, many literals in one STORE, a
non-synchronizing literal past a limit (BYE, its bytes never read as commands) or left unread
by a refused command (dropped with it), and
names and values holding quotes, backslashes, CR LF, NUL and 8-bit bytes are refused with a
tagged BAD or NO or stored and read back exactly; the session goes on and memory stays flat."""

import os
import unittest

from acap_server import ACAPServer
from pelum_acap import ACAPError, Literal, Raw


class ACAPHostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = ACAPServer({"ann": "ann pw", "bob": "bob pw", "cy": "cy pw"}).__enter__()
        bob = cls.s.client("bob")
        reply = bob.store(["/addressbook/~/secret", "note", "bob's"], ["/addressbook/~/friends/al", "x", "1"])
        assert reply.status == "OK", reply
        bob.close()

    @classmethod
    def tearDownClass(cls):
        cls.s.__exit__(None, None, None)

    def test_two_accounts(self):
        path = self.s.data_path("bob")
        with open(path, "rb") as f:
            before = f.read()
        ann = self.s.client("ann")
        names = ["/addressbook/user/bob/", "/addressbook/user/bob/friends/", "/byowner/user/bob/",
                 "/byowner/user/bob/addressbook/", "/addressbook/user/ann/", "/addressbook/site/",
                 "/addressbook/group/bob/", "/addressbook/host/bob/", "/", "/addressbook/user/"]
        for name in names:
            # The same answer whether the other account and its sets exist or not.
            for probe in (name, name.replace("bob", "nosuchuser")):
                reply = ann.search(probe, depth=5)
                self.assertEqual((reply.status, reply.text, reply.entries),
                                 ("NO", b"Unsupported Location", []), probe)
            answers = [ann.store([probe + "x/y", "note", "ann's"]) for probe in
                       (name, name.replace("bob", "nosuchuser"))]
            self.assertEqual((answers[0].status, answers[0].text), (answers[1].status, answers[1].text))
            self.assertNotEqual(answers[0].status, "OK", name)
        for name in ["/addressbook/~/../bob/", "/addressbook/~/../", "/addressbook/~//", "/addressbook/~/./",
                     "/addressbook//bob/", "/../user/bob/", "/addressbook/user/../~/",
                     "/addressbook/user/b\\ob/", "/addressbook/~/fr(iends/"]:
            reply = ann.search(name)
            self.assertEqual((reply.status, reply.text), ("BAD", b"failed to parse the dataset name"), name)
            reply = ann.store([name + "x", "note", "ann's"])
            self.assertEqual((reply.status, reply.text), ("BAD", b"failed to parse the entry name"), name)
        # Ann's own address book holds nothing of Bob's.
        self.assertEqual(ann.search("/addressbook/~/", depth=5).entries, [])
        ann.close()
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertNotIn("secret", self.s.address_book("ann"))

    def test_hostile_table(self):
        client = self.s.client("cy")
        deep = "/addressbook/~" + "/s" * 15
        self.assertEqual(client.store([deep + "/e", "n", "deepest"]).status, "OK")
        memory = []
        for _ in range(3):
            self.run_table(client, deep)
            memory.append(self.s.memory_kb())
        # The second and third rounds need no more memory than the first left in use.
        self.assertLess(memory[2] - memory[0], 4096, memory)
        self.assertEqual(client.noop().status, "OK")
        client.close()

    def test_unsynchronized_literal_past_the_limits_ends_the_session_unread(self):
        # Its bytes are already on their way: answered with BYE, never read as commands. One
        # literal past its size, and the 1001st literal of a command.
        big = b'STORE ("/addressbook/~/x" "v" {65537+}\r\n' + b"x" * 65537
        many = b'STORE ("/addressbook/~/x"' + b"".join(b' "a%d" {1+}\r\nb' % i for i in range(1001))
        for command in (big, many):
            client = self.s.client("cy")
            try:
                client.sock.sendall(b"t1 " + command + b")\r\nt2 NOOP\r\n")
            except OSError:
                pass  # the server may close before every byte is sent
            lines = []
            try:
                while len(lines) < 5:
                    lines.append(client.tokens.read_response())
            except (OSError, ACAPError):
                pass
            self.assertIn(["*", "BYE", b"literal is too large"], [t[:3] for t in lines], lines)
            self.assertFalse([t for t in lines if t[0] in ("t1", "t2")], lines)
            client.sock.close()
        self.assertNotIn("x", self.s.address_book("cy"))

    def test_unsynchronized_literals_a_command_leaves_unread_are_no_commands(self):
        # Sent unasked with a refused command, or behind text it ignores: its bytes are its own.
        inner = b't9 STORE ("/addressbook/~/injected" "v" "1")'
        client = self.s.client("cy")
        for head in (b"t1 BOGUS ", b"t1 NOOP "):
            client.sock.sendall(head + b"{%d+}\r\n" % len(inner) + inner + b"\r\nt2 NOOP\r\n")
            lines = []
            while not lines or lines[-1][0] != "t2":
                lines.append(client.tokens.read_response())
            self.assertEqual([t[0] for t in lines], ["t1", "t2"], lines)
            self.assertEqual(lines[-1][1], "OK", lines)
        self.assertNotIn("injected", self.s.address_book("cy"))
        client.close()

    def run_table(self, client, deep):
        def bad(reply, text):
            self.assertEqual((reply.status, reply.text), ("BAD", text), reply)

        bad(client.search("/addressbook/~/", criteria=Raw("NOT " * 100 + "ALL")),
            b"search criteria nested too deeply")
        bad(client.search("/addressbook/~/", criteria=Raw("OR ALL " * 5000 + "ALL")),
            b"search criteria nested too deeply")
        # DEPTH 1000 goes down to the deepest set a name can make, and no further.
        reply = client.search("/addressbook/~/", depth=1000, returns=["n"],
                              criteria='OR EQUAL "entry" "i;octet" "s" EQUAL "entry" "i;octet" "e"')
        self.assertEqual(reply.status, "OK")
        self.assertEqual(reply.entries[-1], ((deep + "/e").encode(), [b"deepest"]))
        self.assertEqual(len(reply.entries), 16)
        bad(client.store([deep + "/s/e", "n", "x"]), b"failed to parse the entry name")
        # A literal announced at 4 GB is refused before anything is read; so are the 1001st
        # literal of one command and a second one past the command's bytes.
        reply = client.store(["/addressbook/~/big", "v", Literal(b"", announce=1 << 32)])
        bad(reply, b"literal is too large")
        items = ["/addressbook/~/many"]
        for i in range(501):
            items += [Literal(b"a%d" % i), Literal(b"b")]
        bad(client.store(items), b"too many literals in the command")
        self.assertNotIn("many", self.s.address_book("cy"))
        # Names and values with quotes, backslashes, line ends and 8-bit bytes read back exactly.
        values = [b'say "hi"', b"back\\slash", b"two\r\nlines", b"lone\rcr", b"lone\nlf", b"caf\xc3\xa9",
                  b"\"\\\r\n\"", b""]
        for i, value in enumerate(values):
            entry = b"v%d-\xc3\xa9" % i
            self.assertEqual(client.store([b"/addressbook/~/" + entry, "v", value,
                                           b"attr \"q\"\r\n", value]).status, "OK", value)
            reply = client.search("/addressbook/~/", returns=["v", "attr*"],
                                  criteria=(Raw('EQUAL "entry" "i;octet"'), Literal(entry)))
            self.assertEqual(reply.entries, [(entry, [value, [[b"attr \"q\"\r\n", value]]])], value)
            stored = self.s.address_book("cy")[entry.decode("latin-1")]
            self.assertEqual(stored["v"].encode("latin-1"), value)
        # NUL and control bytes where they cannot be kept are refused.
        bad(client.store(["/addressbook/~/nul", "v", b"a\0b"]), b"failed to read meta value")
        bad(client.store(["/addressbook/~/nul", b"a\0b", "v"]), b"failed to parse attribute name")
        for name in (b"/addressbook/~/a\0b", b"/addressbook/~/a\r\nb", b"/addressbook/~/a\\b", b"/addressbook/~/a\x01"):
            bad(client.store([name, "v", "x"]), b"failed to parse the entry name")
        reply = client.store(['/addressbook/~/a"b', "v", "x"])
        self.assertEqual((reply.status, reply.text), ("NO", b"bad entry name"))
        reply = client.store(["/addressbook/~/v0-\xe9", "entry", ".."])
        self.assertEqual((reply.status, reply.text), ("NO", b"bad entry name"))
        self.assertEqual(client.noop().status, "OK")


if __name__ == "__main__":
    unittest.main()
