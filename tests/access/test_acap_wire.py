"""Words past a command's arguments, in every state: a BAD that does nothing of the command,
on a connection that goes on serving. A raw client speaks to the real server."""

import unittest

from acap_server import ACAPServer
from pelum_acap import Raw

PW = "wire pw"
SET = "/addressbook/~/"


class ACAPTrailingWords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = ACAPServer({"ann": PW}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.s.__exit__(None, None, None)

    def test_words_past_the_arguments_are_refused(self):
        client = self.s.client("ann")
        self.assertEqual(client.store([SET + "fred", "addressbook.Email", "f@x.test"]).status, "OK")
        anonymous = [
            ("NOOP", Raw("now")),
            ("LOGOUT", Raw("please")),
            ("STARTTLS", Raw("x")),
            ("LANG", "i-default", Raw("x")),
            ("LOGIN", "ann", PW, Raw("x")),
        ]
        authenticated = [
            ("SEARCH", SET, Raw("ALL x")),
            ("SEARCH", SET, Raw('EQUAL "entry" "i;octet" "fred" ALL')),
            ("SEARCH", SET, Raw('RETURN ("entry") NOT ALL "more"')),
            ("STORE", [SET + "fred", "addressbook.Email", "g@x.test"], Raw("x")),
            ("DELETEDSINCE", SET, "20260101000000", Raw("x")),
            ("GETQUOTA", SET, Raw("x")),
            ("FREECONTEXT", "ctx", "other"),
            ("NOOP", "x"),
        ]
        anon = self.s.client()
        for c, rows in ((anon, anonymous), (client, authenticated)):
            for args in rows:
                with self.subTest(command=args):
                    reply = c.command(*args)
                    self.assertEqual((reply.status, reply.text), ("BAD", b"syntax error"))
                    self.assertEqual(reply.entries, [])
                    self.assertEqual(reply.untagged, [])
                    # The session is where it was: not logged in, logged out or secured.
                    self.assertEqual(c.noop().status, "OK")
        self.assertEqual(anon.command("SEARCH", SET, Raw("ALL")).text, b"not logged in")
        # UPDATECONTEXT may name several contexts.
        reply = client.command("UPDATECONTEXT", "ctx", "other")
        self.assertEqual((reply.status, reply.text), ("NO", b"no such context"))
        # The same words, well formed, are served.
        self.assertEqual(client.command("SEARCH", SET, Raw('EQUAL "entry" "i;octet" "fred"')).status, "OK")
        # The STORE refused for its trailing word stored none of its list.
        reply = client.search(SET, returns=["addressbook.Email"])
        self.assertEqual(reply.entries, [(b"fred", [b"f@x.test"])])
        self.assertEqual(client.logout().status, "OK")
        anon.close()
        client.close()


if __name__ == "__main__":
    unittest.main()
