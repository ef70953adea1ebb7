"""ACAP sessions of the real server against a client written from RFC 2244 (pelum_acap): the
greeting, LOGIN, AUTHENTICATE PLAIN and CRAM-MD5, NOOP, LOGOUT and the refusals before login;
SEARCH with and without DEPTH, RETURN lists with patterns, each criterion and comparator; STORE
with NOCREATE, UNCHANGEDSINCE, NIL, DEFAULT, ACL metadata, renames and deletions; and the same
data read a second way, from the account's data-set file."""

import re
import socket
import unittest

from acap_server import ACAPServer
from pelum_acap import ACAPClient, Atom, Literal

ANN, BOB = "ann pw \"quoted\"", "bob-secret-77"


class ACAPSessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # "dan" has moved to another server: his logins are referred there.
        cls.s = ACAPServer({"ann": ANN, "bob": BOB, "cy": "cy pw"},
                           router="<dan> = dan@new.example\n").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.s.__exit__(None, None, None)

    def ok(self, reply):
        self.assertEqual((reply.status, reply.text), ("OK", b"completed"), reply)
        return reply

    def test_greeting_and_logins(self):
        client = self.s.client()
        g = client.greeting
        self.assertRegex(g["IMPLEMENTATION"][0], rb"^Pelandorium Vym ACAP \S+$")
        self.assertEqual(g["SASL"], [b"LOGIN", b"PLAIN", b"CRAM-MD5"])
        self.assertNotIn("STARTTLS", g)  # no certificate here
        # No context is ever kept, so no limit on them is announced.
        self.assertNotIn("CONTEXTLIMIT", g)
        self.ok(client.noop())
        for command in (lambda: client.search("/addressbook/~/"),
                        lambda: client.store(["/addressbook/~/x", "a", "1"])):
            reply = command()
            self.assertEqual((reply.status, reply.text), ("BAD", b"not logged in"))
        reply = client.login("ann", "wrong")
        self.assertEqual(reply.status, "NO")
        self.ok(client.login("ann", ANN))
        self.assertEqual(client.login("ann", ANN).text, b"you have already logged in")
        reply = client.command("FROB")
        self.assertEqual((reply.status, reply.text), ("BAD", b"unknown command"))
        reply = client.logout()
        self.ok(reply)
        self.assertEqual(reply.untagged, [["*", "BYE", b"Pelandorium Vym ACAP closing connection"]])
        client.close()

        # A password sent as a synchronizing literal, then PLAIN with and without an initial
        # response, then CRAM-MD5 with the response made by hmac.
        client = self.s.client()
        self.ok(client.command("LOGIN", "ann", Literal(ANN.encode())))
        client.close()
        for initial in (True, False):
            client = self.s.client()
            self.ok(client.authenticate_plain("bob", BOB, initial=initial))
            self.ok(client.search("/addressbook/~/"))
            client.close()
            client = self.s.client()
            self.assertEqual(client.authenticate_plain("bob", "nope", initial=initial).status, "NO")
            client.close()
        # A further NUL is refused as a response without two is, though the password before it
        # is right: no password is cut at a NUL.
        client = self.s.client()
        malformed = {(reply.status, reply.text) for reply in
                     [client.command("AUTHENTICATE", "PLAIN", Literal(b"bob\0" + BOB.encode(), sync=False))] +
                     [client.authenticate_plain("bob", BOB + extra, initial=initial)
                      for extra in ("\0", "\0x") for initial in (True, False)]}
        self.assertEqual(malformed, {("NO", b"SASL parameters are incorrect")})
        self.ok(client.authenticate_plain("bob", BOB))
        client.close()
        client = self.s.client()
        self.ok(client.authenticate_cram("cy", "cy pw"))
        self.assertRegex(client.challenge, rb"^<\d+\.\d+\.[0-9a-f]{16}@.+>$")
        client.close()
        # RFC 2244: the referral is a response code before the text, its URL a quoted string.
        for login in (lambda c: c.login("dan", "any"), lambda c: c.authenticate_plain("dan", "any")):
            client = self.s.client()
            reply = login(client)
            self.assertEqual((reply.status, reply.code), ("NO", [Atom("REFERRAL"), b"acap://dan;AUTH=*@new.example/"]),
                             reply)
            self.assertNotIn(b"REFERRAL", reply.text)
            client.close()
        client = self.s.client()
        self.assertEqual(client.authenticate_cram("cy", "cy pwx").status, "NO")
        self.assertEqual(client.command("AUTHENTICATE").text, b"syntax error")
        client.close()
        log = self.s.server.log_text()
        for secret in (ANN, BOB, "cy pw", "nope"):
            self.assertNotIn(secret, log)

    def test_raw_lines(self):
        # What the client above never sends: a line without a tag, BYE and OK in one read.
        with socket.create_connection(("127.0.0.1", self.s.acap_port), 20) as sock:
            f = sock.makefile("rb")
            self.assertTrue(f.readline().startswith(b"* ACAP (IMPLEMENTATION "))
            sock.sendall(b"\r\n(x NOOP\r\n" + b"a" * 41 + b" NOOP\r\nt1 LOGOUT\r\n")
            self.assertEqual(f.readline(), b'* BAD "bad command tag"\r\n')
            self.assertEqual(f.readline(), b'* BAD "bad command tag"\r\n')
            self.assertEqual(f.readline(), b'* BAD "bad command tag"\r\n')
            self.assertEqual(f.read(), b'* BYE "Pelandorium Vym ACAP closing connection"\r\n'
                                       b't1 OK "completed"\r\n')
        # A "*" cancels an exchange: BAD, and the session stays to log in.
        with socket.create_connection(("127.0.0.1", self.s.acap_port), 20) as sock:
            f = sock.makefile("rb")
            f.readline()
            sock.sendall(b'a1 AUTHENTICATE "PLAIN"\r\n')
            self.assertEqual(f.readline(), b'+ ""\r\n')
            sock.sendall(b"*\r\nt2 NOOP\r\n")
            self.assertEqual(f.readline(), b'a1 BAD "SASL protocol has been interrupted"\r\n')
            self.assertEqual(f.readline(), b't2 OK "completed"\r\n')
        # CRAM-MD5 opens with the server's challenge: a response sent ahead of it is refused.
        with socket.create_connection(("127.0.0.1", self.s.acap_port), 20) as sock:
            f = sock.makefile("rb")
            f.readline()
            sock.sendall(b'a1 AUTHENTICATE "CRAM-MD5" "cy 0123"\r\n')
            self.assertEqual(f.readline(), b'a1 BAD "mechanism takes no initial response"\r\n')

    def test_search(self):
        client = self.s.client("cy")
        self.ok(client.store(
            ["/addressbook/~/fred", "name", "Fred", "email.home", "f@home", "email.work", "f@work"],
            ["/addressbook/~/wilma", "name", "Wilma", "phone", "555", "nick", ["Wil", "Billie"]],
            ["/addressbook/~/fred/pebbles", "name", "Pebbles"],
            ["/addressbook/~/fred/pebbles/bamm", "name", "Bamm"]))
        # No criterion lists the whole set; a set that is not there gives an empty result.
        reply = self.ok(client.search("/addressbook/~/", returns=["name"]))
        self.assertEqual(reply.entries, [(b"fred", [b"Fred"]), (b"wilma", [b"Wilma"])])
        self.assertRegex(reply.modtime, rb"^\d{14}\d*$")
        reply = self.ok(client.search("/addressbook/~/nothing/here/"))
        self.assertEqual(reply.entries, [])
        # Without DEPTH bare names; with 1 full names; with 2 and more the sub-sets; with 0
        # (RFC 2244: no limit) the whole hierarchy.
        reply = self.ok(client.search("/addressbook/~/", depth=1, returns=["name"]))
        self.assertEqual([e[0] for e in reply.entries], [b"/addressbook/~/fred", b"/addressbook/~/wilma"])
        reply = self.ok(client.search("/addressbook/~/", depth=2, returns=["name"]))
        self.assertEqual(reply.entries, [(b"/addressbook/~/fred", [b"Fred"]),
                                         (b"/addressbook/~/fred/pebbles", [b"Pebbles"]),
                                         (b"/addressbook/~/wilma", [b"Wilma"])])
        everything = [b"/addressbook/~/fred", b"/addressbook/~/fred/pebbles",
                      b"/addressbook/~/fred/pebbles/bamm", b"/addressbook/~/wilma"]
        for depth in (9, 0):
            reply = self.ok(client.search("/AddressBook/~/", depth=depth))
            self.assertEqual([e[0] for e in reply.entries], everything, depth)
        reply = self.ok(client.search("/addressbook/~/fred/", depth=0, returns=["name"]))
        self.assertEqual(reply.entries, [(b"/addressbook/~/fred/pebbles", [b"Pebbles"]),
                                         (b"/addressbook/~/fred/pebbles/bamm", [b"Bamm"])])
        self.assertEqual(self.ok(client.search("/byowner/~/addressbook/fred/", returns=["name"])).entries,
                         [(b"pebbles", [b"Pebbles"])])
        # A pattern returns the matching attributes with their names; a missing one is NIL.
        reply = self.ok(client.search("/addressbook/~/", returns=["name", "email*", "phone", "entry"]))
        self.assertEqual(reply.entries, [
            (b"fred", [b"Fred", [[b"email.home", b"f@home"], [b"email.work", b"f@work"]], None, b"fred"]),
            (b"wilma", [b"Wilma", [], b"555", b"wilma"])])
        # The set's own attributes ("#" names, such as where a sub-set lives) are none of the
        # entry's: NIL, as STORE refuses to write them.
        reply = self.ok(client.search("/addressbook/~/", returns=["#subset", "#*"],
                                      criteria='EQUAL "entry" "i;octet" "fred"'))
        self.assertEqual(reply.entries, [(b"fred", [None, []])])
        # Each criterion and comparator.
        cases = [
            ("ALL", [b"fred", b"wilma"]),
            ('EQUAL "entry" "i;octet" "FRED"', [b"fred"]),
            ('EQUAL "phone" "i;octet" NIL', [b"fred"]),
            ('NOT EQUAL "phone" "i;octet" NIL', [b"wilma"]),
            ('EQUAL "name" "+i;octet" "Wilma"', [b"wilma"]),
            ('EQUAL "name" "-i;ascii-casemap" "Wilma"', [b"wilma"]),
            ('COMPARE "name" "en-nocase" "Fred"', [b"fred", b"wilma"]),
            ('COMPARESTRICT "name" "i;octet" "Fred"', [b"wilma"]),
            # The casemap comparators take ASCII letters without regard to case; i;octet does not.
            ('EQUAL "name" "i;ascii-casemap" "WILMA"', [b"wilma"]),
            ('EQUAL "name" "en-nocase" "fReD"', [b"fred"]),
            ('EQUAL "name" "i;octet" "WILMA"', []),
            ('COMPARESTRICT "name" "i;ascii-casemap" "FRED"', [b"wilma"]),
            ('COMPARESTRICT "name" "i;octet" "FRED"', [b"fred", b"wilma"]),
            # A multi-value matches when one of its values does.
            ('EQUAL "nick" "i;octet" "Billie"', [b"wilma"]),
            ('EQUAL "nick" "i;ascii-casemap" "WIL"', [b"wilma"]),
            ('COMPARESTRICT "nick" "i;octet" "Wil"', []),
            ('NOT EQUAL "nick" "i;octet" "Wil"', [b"fred"]),
            ('OR EQUAL "name" "i;octet" "Fred" EQUAL "phone" "i;octet" "555"', [b"fred", b"wilma"]),
            ('AND EQUAL "name" "i;octet" "Fred" EQUAL "phone" "i;octet" "555"', []),
            ('AND NOT ALL ALL', []),
        ]
        for criteria, names in cases:
            reply = self.ok(client.search("/addressbook/~/", criteria=criteria))
            self.assertEqual([e[0] for e in reply.entries], names, criteria)
        # Modifiers accepted and without effect.
        reply = self.ok(client.search("/addressbook/~/", returns=["name"], criteria="ALL", modifiers=[
            Atom("LIMIT"), 1, 1, Atom("HARDLIMIT"), 1, Atom("NOINHERIT")]))
        self.assertEqual(len(reply.entries), 2)
        # A context is never kept: the entries come, but the command fails rather than promise
        # a context and notifications that never exist; freeing or updating one finds none.
        for dataset in ("/addressbook/~/", "/addressbook/~/nosuchset/"):
            reply = client.search(dataset, returns=["name"], criteria="ALL", modifiers=[
                Atom("MAKECONTEXT"), Atom("ENUMERATE"), Atom("NOTIFY"), "ctx"])
            self.assertEqual((reply.status, reply.text), ("NO", b"contexts are not kept"), dataset)
            self.assertEqual(len(reply.entries), 2 if dataset == "/addressbook/~/" else 0)
        for args in (("FREECONTEXT", "ctx"), ("UPDATECONTEXT", "ctx", Atom("other"))):
            reply = client.command(*args)
            self.assertEqual((reply.status, reply.text), ("NO", b"no such context"), args)
        for word in ("FREECONTEXT", "UPDATECONTEXT"):
            reply = client.command(word)
            self.assertEqual((reply.status, reply.text), ("BAD", b"syntax error"), word)
        bad = [
            ('COMPARE "name" "i;unknown" "x"', b"unknown comparator"),
            ("SORT", b"unknown search criteria"),
            ('EQUAL "name"', b"unknown comparator"),
            ('EQUAL "name" "i;octet"', b"syntax error"),
        ]
        for criteria, text in bad:
            reply = client.search("/addressbook/~/", criteria=criteria)
            self.assertEqual((reply.status, reply.text), ("BAD", text), criteria)
        reply = client.search("/addressbook/~/", modifiers=[Atom("MAKECONTEXT")])
        self.assertEqual(reply.text, b"bad context name")
        reply = client.command("SEARCH", "/addressbook/~/", Atom("RETURN"), Atom("name"))
        self.assertEqual(reply.text, b"failed to parse metadata-list")
        reply = client.command("SEARCH")
        self.assertEqual((reply.status, reply.text), ("BAD", b"syntax error"))
        client.close()

    def test_changes_between_reads_are_seen(self):
        # Clients keep in step by modtime: a change by another session, however soon it comes,
        # sorts after what the first read, so UNCHANGEDSINCE refuses and a search finds it.
        first, second = self.s.client("ann"), self.s.client("ann")
        path = "/addressbook/~/sync"
        self.ok(first.store([path, "name", "one"]))
        stamps = []
        for round in range(3):
            reply = self.ok(first.search("/addressbook/~/", returns=["modtime"],
                                         criteria='EQUAL "entry" "i;octet" "sync"'))
            (entry, (modtime,)), = reply.entries
            self.assertLessEqual(modtime, reply.modtime)
            stamps += [modtime, reply.modtime]
            self.ok(second.store([path, "name", "two %d" % round]))
            for since in (modtime, reply.modtime):
                refused = first.store([path, Atom("UNCHANGEDSINCE"), since, "name", "lost"])
                self.assertEqual((refused.status, refused.text), ("NO", b"entry has been modified"), since)
            changed = self.ok(first.search("/addressbook/~/", criteria='COMPARESTRICT "modtime" "i;octet" "%s"'
                                           % reply.modtime.decode()))
            self.assertEqual(changed.entries, [(b"sync", [])])
        self.assertEqual(self.s.address_book("ann")["sync"]["name"], "two 2")
        self.assertEqual(stamps, sorted(stamps))
        self.assertEqual(len(set(stamps[::2])), 3)
        first.close()
        second.close()

    def test_store(self):
        client = self.s.client("bob")
        self.ok(client.store(["/addressbook/~/barney", "name", "Barney", "alt", ["Barnacus", "Bob Rubble"],
                              "note", Literal(b"two\r\nlines \"and\" \\"), "acl.me", ["value", "v", "acl", ["bob rwx"]]]))
        book = self.s.address_book("bob")
        barney = book["barney"]
        self.assertEqual((barney["name"], barney["alt"], barney["note"]),
                         ("Barney", ["Barnacus", "Bob Rubble"], "two\r\nlines \"and\" \\"))
        self.assertRegex(barney["modtime"], r"^\d{14}\d*$")
        self.assertEqual((barney["acl.me"], barney["#acl.acl.me"]), ("v", ["bob rwx"]))
        reply = self.ok(client.search("/addressbook/~/", returns=["note", "alt", "acl*"]))
        self.assertEqual(reply.entries, [(b"barney", [b"two\r\nlines \"and\" \\", [b"Barnacus", b"Bob Rubble"],
                                                      [[b"acl.me", b"v"]]])])
        # NOCREATE refuses what is not there, entry and set alike.
        for path in ("/addressbook/~/nobody", "/addressbook/~/nowhere/nobody"):
            reply = client.store([path, Atom("NOCREATE"), "name", "x"])
            self.assertEqual(reply.status, "NO", path)
        self.assertEqual(sorted(self.s.address_book("bob")), ["barney"])
        # A store refused for its new entry makes none of the sets on its way.
        for store, text in [(["/addressbook/~/new/set/x", Atom("UNCHANGEDSINCE"), "19970101000000", "a", "1"],
                             b"entry has been modified"),
                            (['/addressbook/~/new/set/a{b"', "a", "1"], b"bad entry name")]:
            reply = client.store(store)
            self.assertEqual((reply.status, reply.text), ("NO", text), store)
            self.assertEqual(sorted(self.s.address_book("bob")), ["barney"], store)
        # UNCHANGEDSINCE: an entry changed since the time given is left alone.
        stamp = barney["modtime"]
        self.ok(client.store(["/addressbook/~/barney", Atom("UNCHANGEDSINCE"), stamp, "name", "B."]))
        # The code names the entry, as the client wrote its path, so that of several lists the
        # one refused is known.
        reply = client.store(["/addressbook/~/other", "name", "O"],
                             [b"/addressbook/~/Barney", Atom("UNCHANGEDSINCE"), "19970101000000", "name", "Z"])
        self.assertEqual((reply.status, reply.code, reply.text),
                         ("NO", [Atom("MODIFIED"), b"/addressbook/~/Barney"], b"entry has been modified"))
        self.ok(client.store(["/addressbook/~/other", "entry", None]))
        reply = client.store([Literal(b"/addressbook/~/barney"), Atom("UNCHANGEDSINCE"), "19970101000000", "n", "Z"])
        self.assertEqual(reply.code, [Atom("MODIFIED"), b"/addressbook/~/barney"])
        self.assertEqual(self.s.address_book("bob")["barney"]["name"], "B.")
        # NIL removes an attribute; so does DEFAULT, as nothing is inherited here: the client
        # reads no value back, where the quoted word is a value like any other.
        self.ok(client.store(["/addressbook/~/barney", "alt", None, "name", Atom("DEFAULT"), "nick", "DEFAULT"]))
        barney = self.s.address_book("bob")["barney"]
        self.assertNotIn("alt", barney)
        self.assertNotIn("name", barney)
        self.assertEqual(barney["nick"], "DEFAULT")
        reply = self.ok(client.search("/addressbook/~/", returns=["name", "nick"]))
        self.assertEqual(reply.entries, [(b"barney", [None, b"DEFAULT"])])
        # Renames and deletions by "entry"; a sub-set moves with its entry.
        self.ok(client.store(["/addressbook/~/barney/kids/bamm", "name", "Bamm"]))
        self.ok(client.store(["/addressbook/~/barney", "entry", "Rubble"]))
        self.assertEqual(sorted(self.s.address_book("bob")), ["rubble"])
        reply = self.ok(client.search("/addressbook/~/rubble/kids/", returns=["name"]))
        self.assertEqual(reply.entries, [(b"bamm", [b"Bamm"])])
        reply = client.store(["/addressbook/~/gone", "entry", "other"])
        self.assertEqual(reply.status, "NO")
        self.assertEqual(sorted(self.s.address_book("bob")), ["rubble"])
        self.ok(client.store(["/addressbook/~/rubble", "entry", None]))
        self.assertEqual(self.s.address_book("bob"), {})
        # A refusal that only the stored entries give comes when its list is stored.
        reply = client.store(["/addressbook/~/one", "a", "1"], ["/addressbook/~/two", Atom("NOCREATE"), "a", "2"])
        self.assertEqual(reply.status, "NO")
        self.assertEqual(sorted(self.s.address_book("bob")), ["one"])
        # Any other refused list refuses the whole STORE before anything is stored.
        later = [
            (["/addressbook/~/four", "#subset", "2"], ("BAD", b"failed to parse attribute name")),
            (["/addressbook/~/four(", "a", "2"], ("BAD", b"failed to parse the entry name")),
            (["/addressbook/~/four", "a"], ("BAD", b"failed to read meta value")),
            (["/addressbook/~/", "a", "2"], ("NO", b"entry name is not specified")),
            (["/addressbook/~/one", "entry", "a/b"], ("NO", b"bad entry name")),
        ]
        for refused, answer in later:
            with self.subTest(refused=refused):
                reply = client.store(["/addressbook/~/three", "a", "1"], ["/addressbook/~/one", "a", "9"], refused)
                self.assertEqual((reply.status, reply.text), answer)
                book = self.s.address_book("bob")
                self.assertEqual(sorted(book), ["one"])
                self.assertEqual(book["one"]["a"], "1")
        # An entry path that names no entry.
        for path in ("/addressbook/~/", "/byowner/~"):
            reply = client.store([path, "a", "1"])
            self.assertEqual((reply.status, reply.text), ("NO", b"entry name is not specified"), path)
        errors = [
            (["/addressbook/~/x", "a", ["value", "1", "size", "2"]], b"Unknown metadata-write"),
            (["/addressbook/~/x(", "a", "1"], b"failed to parse the entry name"),
            (["/addressbook/~/x", "a"], b"failed to read meta value"),
        ]
        for store, text in errors:
            reply = client.store(store)
            self.assertEqual((reply.status, reply.text), ("BAD", text), store)
        reply = client.command("STORE")
        self.assertEqual((reply.status, reply.text), ("BAD", b"syntax error"))
        client.close()


if __name__ == "__main__":
    unittest.main()
