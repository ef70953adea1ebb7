"""The ACAP base commands this server serves in part or not at all, and what it refuses of
SEARCH and STORE arguments by RFC 2244's syntax: numbers after DEPTH, HARDLIMIT and LIMIT,
names that are not UTF-8 and attribute names with "*" or "%". A raw client speaks to the real server."""

import unittest

from acap_server import ACAPServer
from pelum_acap import Atom, Literal, Raw

PW = "base pw"


class ACAPBaseCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = ACAPServer({"ann": PW}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.s.__exit__(None, None, None)

    def answer(self, reply):
        return (reply.status, reply.code, reply.text)

    def test_base_commands_are_known(self):
        # Each is a command of the protocol: a client must learn that it was understood and
        # could not be done (NO), not that its syntax was wrong (BAD).
        refused = [
            (("DELETEDSINCE", "/addressbook/~/", "20260101000000"),
             ("NO", [Atom("TOOOLD")], b"deleted entries are not kept")),
            (("SETACL", [Atom("DATASET"), "/addressbook/~/"], "bob", "xrwia"), ("NO", None, b"access lists are not kept")),
            (("DELETEACL", [Atom("DATASET"), "/addressbook/~/"], "bob"), ("NO", None, b"access lists are not kept")),
            (("MYRIGHTS", [Atom("DATASET"), "/addressbook/~/"]), ("NO", None, b"access lists are not kept")),
            (("LISTRIGHTS", [Atom("DATASET"), "/addressbook/~/"], "addressbook.Email", "bob"),
             ("NO", None, b"access lists are not kept")),
            (("GETQUOTA", "/addressbook/~/"), ("NO", None, b"quotas are not kept")),
        ]
        anonymous = self.s.client()
        client = self.s.client("ann")
        for args, expected in refused:
            with self.subTest(command=args[0]):
                self.assertEqual(self.answer(anonymous.command(*args)), ("BAD", None, b"not logged in"))
                self.assertEqual(self.answer(client.command(*args)), expected)
                # Without its arguments it is still a syntax error.
                self.assertEqual(client.command(args[0]).status, "BAD")

        # LANG: the one language is i-default, which any state may ask for; a tag matches
        # as a prefix up to a "-".
        for c in (anonymous, client):
            for prefs in (("fr-ca", "i-default"), ("i",)):
                reply = c.command("LANG", *prefs)
                self.assertEqual(self.answer(reply), ("OK", None, b"completed"))
                self.assertEqual(reply.intermediate[0][:2], [Atom("LANGUAGE"), b"i-default"])
                self.assertIn(b"i;octet", reply.intermediate[0])
        for prefs in (("fr",), ("i-def",), ("en-us", "de")):
            self.assertEqual(self.answer(client.command("LANG", *prefs)),
                             ("NO", None, b"no matching language available"))
        self.assertEqual(client.command("LANG").status, "BAD")
        self.assertEqual(self.answer(client.command("FROB")), ("BAD", None, b"unknown command"))
        anonymous.close()
        client.close()

    def test_search_numbers_are_required(self):
        client = self.s.client("ann")
        self.assertEqual(client.store(["/addressbook/~/fred", "addressbook.Email", "f@x.test"]).status, "OK")
        for modifiers in ("DEPTH ALL", "DEPTH", "HARDLIMIT ALL", "LIMIT 5 ALL", "LIMIT ALL", "DEPTH -1 ALL"):
            with self.subTest(modifiers=modifiers):
                reply = client.command("SEARCH", "/addressbook/~/", Raw(modifiers))
                self.assertEqual(self.answer(reply), ("BAD", None, b"syntax error"))
                self.assertEqual(reply.entries, [])
        reply = client.command("SEARCH", "/addressbook/~/", Raw("DEPTH 1 HARDLIMIT 9 LIMIT 5 2 ALL"))
        self.assertEqual(reply.status, "OK")
        self.assertEqual([e[0] for e in reply.entries], [b"/addressbook/~/fred"])
        client.close()

    def test_names_must_be_utf8_values_may_be_any_bytes(self):
        client = self.s.client("ann")
        good = "Zo\u00eb \u6771\u4eac".encode()
        bad_bytes = (b"caf\xe9", b"\xc0\xaf", b"\xed\xa0\x80", b"ok\xf0\x9f")
        for bad in bad_bytes:
            for form in (bad, Literal(bad)):
                cases = [
                    (["/people/~/zoe", form, b"v"], b"failed to parse attribute name"),
                    ([Literal(b"/people/~/" + bad) if isinstance(form, Literal)
                      else b"/people/~/" + bad, "addressbook.Email", "z@x.test"],
                     b"failed to parse the entry name"),
                ]
                for store, text in cases:
                    with self.subTest(bad=bad, store=store):
                        self.assertEqual(self.answer(client.store(store)), ("BAD", None, text))
            self.assertEqual(client.search(b"/people" + bad + b"/~/").status, "BAD")
        # Nothing of the refused stores is kept.
        reply = client.search("/people/~/", depth=0, returns=["*"])
        self.assertEqual(reply.status, "OK")
        self.assertEqual(reply.entries, [])

        # A value is any bytes: UTF-8 quoted or as a literal, others as a literal, and each
        # comes back unchanged.
        binary = b"\x89PNG\xe9\xff"
        self.assertEqual(client.store(["/people/~/zoe", "addressbook.CommonName", good,
                                       "addressbook.Note", Literal(good),
                                       "vendor.photo", Literal(binary)]).status, "OK")
        reply = client.search("/people/~/", returns=["addressbook.CommonName", "addressbook.Note",
                                                     "vendor.photo"])
        self.assertEqual(reply.entries, [(b"zoe", [good, good, binary])])
        reply = client.search("/people/~/", criteria=(Atom("EQUAL"), "vendor.photo", "i;octet",
                                                      Literal(binary)))
        self.assertEqual([e[0] for e in reply.entries], [b"zoe"])
        client.close()

    def test_attribute_names_hold_no_wildcards(self):
        # A stored "addressbook.*" could not be told from the pattern that RETURN takes.
        client = self.s.client("ann")
        for name in ("addressbook.*", "addr%", "*", "a*b"):
            with self.subTest(name=name):
                reply = client.store(["/wild/~/x", name, "v"])
                self.assertEqual(self.answer(reply), ("BAD", None, b"failed to parse attribute name"))
                reply = client.store(["/wild/~/x", name, [Atom("value"), "v"]])
                self.assertEqual(reply.status, "BAD")
        self.assertEqual(client.search("/wild/~/", returns=["*"]).entries, [])
        client.close()


if __name__ == "__main__":
    unittest.main()
