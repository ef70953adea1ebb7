"""The UUCP pages on the real server (WebAdmin over http.client): the module page (log level,
channels, local name, node creation) and a node's page (login, password, removal). A node made
and changed there logs in with a UUCP peer written from the protocol's tables; the nodes file
holds only digests; GET and token-less POST change nothing; names show escaped."""

import os
import re
import stat
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "transfer"))

from pelum_hostile import HOSTILE, escaped  # noqa: E402
from pelum_plist import read_plist  # noqa: E402
from pelum_server import free_port, wait_until  # noqa: E402
from pelum_web import WebClient, WebSites, form_fields, form_token  # noqa: E402
from uucp_gpeer import UUCPClient  # noqa: E402

DIGEST = re.compile(r"^\$6\$[^$]+\$[./0-9A-Za-z]{86}$")


def result(page):
    found = re.search(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", page.text)
    return found.group(1) if found else None


class UUCPSites:
    """Set-up shared by the UUCP page tests: the web sites with the UUCP module listening on a
    free loopback port (`port`) with `channels` channels, and WebAdmin as the postmaster
    (`admin`)."""

    channels = 0

    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.sites.server.stop()
        cls.port = free_port()
        cls.sites.server.write_settings("UUCP", {"Listener": {
            "MaxInputChannels": str(cls.channels),
            "Ports": [{"PortNumber": str(cls.port), "PortAddress": "127.0.0.1"}]}})
        cls.sites._started()
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        if cls.channels:
            assert cls.sites.server.wait_for_log(r"accepting connections on port %d\(" % cls.port, 30)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def nodes(self):
        path = self.sites.server.path("Settings", "UUCPHosts.data")
        return read_plist(path) if os.path.exists(path) else {}


class UUCPPages(UUCPSites, unittest.TestCase):
    channels = 0  # none until the page sets them

    def create(self, name):
        return self.admin.form("/Settings/UUCP.html", {"NewName": name, "Create": "Create"})

    def node_page(self, name):
        return "/Settings/UUCPHost/%s.html" % name

    def login(self, login, password, node):
        # The node stays busy ("RLCK") until the server has seen the last session end.
        answer = None

        def attempt():
            nonlocal answer
            answer = self.login_once(login, password, node)
            return answer != "RLCK"
        wait_until(attempt, timeout=10, interval=0.2)
        return answer

    def login_once(self, login, password, node):
        client = UUCPClient(self.port, timeout=5)
        try:
            client.login(login, password)
            if client.shere() != "here.uucp":
                return "no Shere"
            client.send_dle("S" + node)
            return client.read_dle()
        except (OSError, EOFError):
            return "no Shere"
        finally:
            client.close()

    def test_module_settings_nodes_and_login(self):
        page = self.admin.submit("/Settings/UUCP.html", {"MaxInputChannels": "5", "LocalName": " here.uucp "},
                                 button="Update")
        self.assertEqual(result(page), "Updated")
        stored = read_plist(self.sites.server.path("Settings", "UUCP.settings"))
        self.assertEqual(stored["LocalName"], "here.uucp")
        self.assertEqual(stored["Listener"]["MaxInputChannels"], "5")
        self.assertTrue(self.sites.server.wait_for_log(r"UUCP .*accepting connections on port %d\(" % self.port, 30))

        # Refused values change nothing and show as posted.
        before = self.sites.server.path("Settings", "UUCP.settings")
        with open(before, "rb") as f:
            saved = f.read()
        for changes in ({"LocalName": "twelve.chars"}, {"LocalName": "a\x01b"}, {"MaxInputChannels": "x"}):
            with self.subTest(changes=changes):
                page = self.admin.submit("/Settings/UUCP.html", changes, button="Update")
                self.assertNotEqual(result(page), "Updated")
                with open(before, "rb") as f:
                    self.assertEqual(f.read(), saved)

        # Creation: the node-name rules (letters, digits and dots; a length limit), then the list
        # links the node.
        self.assertEqual(result(self.create("node.one")), "Created")
        self.assertEqual(result(self.create("node.one")), "uucp host descriptor already exists")
        self.assertEqual(result(self.create("bad-name")), "incorrect uucp node name")
        self.assertEqual(result(self.create("abcdefghijkl")), "Illegal Parameter Value")
        page = self.admin.get("/Settings/UUCP.html")
        self.assertIn('<A HREF="UUCPHost/node.one.html">node.one</A>', page.text)
        self.assertNotIn("bad-name", page.text)

        # The node's page: login and password, then a login over the g protocol's start.
        path = self.node_page("node.one")
        page = self.admin.submit(path, {"IncomingLogin": "uone", "IncomingPassword": "first-pw"}, button="Update")
        self.assertEqual(result(page), "Updated")
        self.assertNotIn("first-pw", page.text)
        self.assertEqual(form_fields(page.text)["IncomingPassword"], "********")
        self.assertEqual(self.login("uone", "first-pw", "node.one"), "ROK")
        digest = self.nodes()["node.one"]["IncomingPassword"]
        self.assertRegex(digest, DIGEST)
        mode = os.stat(self.sites.server.path("Settings", "UUCPHosts.data")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)

        # Posting the form back as it is ("********") keeps the digest; a new password
        # replaces it and the old one no longer logs in.
        self.assertEqual(result(self.admin.submit(path, {}, button="Update")), "Updated")
        self.assertEqual(self.nodes()["node.one"]["IncomingPassword"], digest)
        self.assertEqual(self.login("uone", "first-pw", "node.one"), "ROK")
        self.assertEqual(result(self.admin.submit(path, {"IncomingPassword": "second"}, button="Update")),
                         "Updated")
        self.assertNotEqual(self.nodes()["node.one"]["IncomingPassword"], digest)
        self.assertRegex(self.nodes()["node.one"]["IncomingPassword"], DIGEST)
        self.assertEqual(self.login("uone", "first-pw", "node.one"), "no Shere")
        self.assertEqual(self.login("uone", "second", "node.one"), "ROK")
        # A form without the password field is refused whole.
        before = self.nodes()
        page = self.admin.submit(path, {"IncomingPassword": None, "IncomingLogin": "other"}, button="Update")
        self.assertEqual(result(page), "Illegal Parameter Value")
        self.assertEqual(self.nodes(), before)
        # The login dialogue takes the first word of each answer: a login or a password with a
        # blank inside could never log in, so it is refused rather than stored.
        for changes in ({"IncomingLogin": "u one"}, {"IncomingPassword": "my pw"},
                        {"IncomingPassword": "tab\tpw"}):
            with self.subTest(changes=changes):
                page = self.admin.submit(path, changes, button="Update")
                self.assertNotEqual(result(page), "Updated")
                self.assertEqual(self.nodes(), before)
        self.assertEqual(self.login("uone", "second", "node.one"), "ROK")

        # Removal: a jump page back to the module page; an unknown node has no page.
        page = self.admin.submit(path, {}, button="Remove")
        self.assertIn("Removing the node.one Node...", page.text)
        self.assertIn("../UUCP.html", page.text)
        self.assertNotIn("node.one", self.nodes())
        self.assertEqual(self.admin.get(path).status, 404)

    def test_get_tokenless_post_and_hostile_values_change_nothing(self):
        self.assertEqual(result(self.create("keep")), "Created")
        path = self.node_page("keep")
        before = self.nodes()
        self.admin.get("/Settings/UUCP.html?NewName=viaget&Create=Create")
        self.admin.get(path + "?Remove=Remove")
        self.admin.get(path + "?Update=1&IncomingLogin=x&IncomingPassword=y")
        for target, fields in (("/Settings/UUCP.html", {"NewName": "notoken", "Create": "Create"}),
                               (path, {"Remove": "Remove"}),
                               (path, {"Update": "1", "IncomingLogin": "x", "IncomingPassword": "y"})):
            self.assertEqual(self.admin.post(target, fields).status, 403)
        self.assertEqual(self.nodes(), before)

        # Node names are letters, digits and dots: a hostile name is refused and shown nowhere.
        for hostile in HOSTILE:
            with self.subTest(hostile=hostile):
                page = self.create(hostile[:11])
                self.assertIsNotNone(result(page))
                self.assertNotIn(hostile[:11], page.text.replace(escaped(hostile[:11]), ""))
                page = self.admin.submit(path, {"IncomingLogin": hostile[:11]}, button="Update")
                if "\x01" not in hostile:
                    field = form_fields(page.text)["IncomingLogin"]
                    self.assertIn(field, (hostile[:11], self.nodes()["keep"].get("IncomingLogin", "")))
                self.assertNotIn("<script", page.text)
                self.assertNotIn("onerror=", page.text.replace("onerror=&quot;", "").replace(
                    escaped("onerror="), ""))
        self.assertEqual(self.admin.get(self.node_page("..%2FUUCP")).status, 404)
        self.admin.submit(path, {}, button="Remove")


class UUCPNodeStoreFailure(UUCPSites, unittest.TestCase):
    def test_a_node_change_that_cannot_be_stored_is_not_reported_updated(self):
        from pelum_inject import inject
        made = self.admin.form("/Settings/UUCP.html", {"NewName": "node.two", "Create": "Create"})
        self.assertEqual(result(made), "Created")
        path = "/Settings/UUCPHost/node.two.html"
        before = self.nodes()
        # Every rename fails while the page is posted: the new nodes file never takes the old
        # one's place.
        detach = inject(self, self.sites.server, "rename", "error=EIO")
        page = self.admin.submit(path, {"IncomingLogin": "utwo", "IncomingPassword": "two-pw"}, button="Update")
        detach()
        self.assertEqual(page.status, 200)
        self.assertNotEqual(result(page), "Updated")
        self.assertEqual(self.nodes(), before)


if __name__ == "__main__":
    unittest.main()
