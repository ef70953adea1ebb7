"""Data sets that the WebUser "Prefs" store made with capitals in their names (curl MOVE into
/Prefs/Archive/Old/text), reached by an ACAP client (pelum_acap, written from RFC 2244) by the
names SEARCH lists: searched, changed with NOCREATE, searched again by the full names a DEPTH
search wrote."""

import unittest

from pelum_acap import ACAPClient, Atom
from pelum_web import WebSites
from site_fixtures import curl

DOMAIN = "prefs.test"


class PrefsSetsOverACAP(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"ACAP": {}}).start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli("CREATEDOMAIN " + DOMAIN, "CREATEACCOUNT ann@%s {Password = ann-pw;}" % DOMAIN)

    def acap(self):
        client = ACAPClient("127.0.0.1", self.sites.ports["ACAP"])
        self.assertEqual(client.login("ann@" + DOMAIN, "ann-pw").status, "OK")
        self.addCleanup(client.close)
        return client

    def ok(self, reply):
        self.assertEqual((reply.status, reply.text), ("OK", b"completed"), reply)
        return reply

    def test_sets_named_with_capitals(self):
        acap = self.acap()
        self.ok(acap.store(["/notes/~/draft", "text", "hello"]))
        prefs = "http://127.0.0.1:%d/Prefs/" % self.sites.user
        auth = ["-H", "Host: " + DOMAIN, "-u", "ann@%s:ann-pw" % DOMAIN]
        status, _, _ = curl("-X", "MOVE", "-H", "Destination: /Prefs/Archive/Old/text", *auth,
                            prefs + "notes/draft/text")
        self.assertEqual(status, 201)
        self.assertEqual(curl(*auth, prefs + "Archive/Old/text")[2], b"hello")

        # The root set lists the set as it is named; that name reaches it.
        listed = self.ok(acap.search("/byowner/~/", depth=2, returns=["text"]))
        self.assertIn((b"/Archive/~/Old", [b"hello"]), listed.entries)
        for name in ("/Archive/~/", "/byowner/~/Archive/"):
            reply = self.ok(acap.search(name, returns=["text"]))
            self.assertEqual(reply.entries, [(b"Old", [b"hello"])], name)
        reply = self.ok(acap.search("/Archive/~/", depth=1))
        self.assertEqual(reply.entries, [(b"/Archive/~/Old", [])])
        self.ok(acap.store(["/Archive/~/Old", Atom("NOCREATE"), "text", "changed"]))
        self.assertEqual(curl(*auth, prefs + "Archive/Old/text")[2], b"changed")
        # A set of the lower-cased name is another set, made when a store asks for it.
        self.assertEqual(self.ok(acap.search("/archive/~/")).entries, [])
        self.ok(acap.store(["/archive/~/new", "text", "lower"]))
        self.assertEqual(self.ok(acap.search("/Archive/~/", returns=["text"])).entries,
                         [(b"Old", [b"changed"])])
        self.assertEqual(self.ok(acap.search("/archive/~/", returns=["text"])).entries,
                         [(b"new", [b"lower"])])


if __name__ == "__main__":
    unittest.main()
