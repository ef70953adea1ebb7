"""The UUCP pages in headless Chromium, typed into as an administrator would: a node name with
letters outside ASCII is refused; a node's login and a password with such letters are taken,
the password never shown again (the field holds "********") nor stored but as a digest, and the
node logs in with it; a password with a blank inside, which the login dialogue could never
match, is refused; Rename moves the node or says why not; Remove takes the node away."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "transfer"))

import test_uucp_pages as pages  # noqa: E402
from pelum_browser import SHOTS, Browser, BrowserChecks, WebUserTabs  # noqa: E402
from uucp_gpeer import UUCPClient  # noqa: E402

PASSWORD = "pässwört"


class UUCPPagesInChromium(pages.UUCPSites, BrowserChecks, WebUserTabs, unittest.TestCase):
    channels = 4

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.makedirs(SHOTS, exist_ok=True)
        cls.browser = Browser().start()
        cls.addClassCleanup(cls.browser.stop)

    def tab(self, path):
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        self.assertEqual(tab.open("http://127.0.0.1:%d%s" % (self.sites.admin, path)), 200)
        return tab

    def shown(self, tab):
        return tab.evaluate("document.body.innerText")

    def fields(self, tab):
        return tab.evaluate("JSON.stringify(Object.fromEntries(Array.from("
                            "document.querySelectorAll('input[name]')).map(e => [e.name, e.value])))")

    def test_a_node_made_and_changed_in_the_browser(self):
        tab = self.tab("/Settings/UUCP.html")
        self.type_into(tab, "input[name=NewName]", "nœud")
        self.click(tab, "input[name=Create]")
        self.assertIn("incorrect uucp node name", self.shown(tab))
        self.assertEqual(self.nodes(), {})
        self.type_into(tab, "input[name=NewName]", "node.web")
        self.click(tab, "input[name=Create]")
        self.assertIn("Created", self.shown(tab))

        tab = self.tab("/Settings/UUCPHost/node.web.html")
        self.type_into(tab, "input[name=IncomingLogin]", "uweb")
        self.type_into(tab, "input[name=IncomingPassword]", PASSWORD)
        self.click(tab, "input[name=Update]")
        tab.screenshot(os.path.join(SHOTS, "uucp-node-updated.png"))
        self.assertIn("Updated", self.shown(tab))
        self.assertIn('"IncomingPassword":"********"', self.fields(tab))
        self.assertNotIn(PASSWORD, tab.html())
        with open(self.sites.server.path("Settings", "UUCPHosts.data"), "rb") as f:
            self.assertNotIn(PASSWORD.encode(), f.read())
        stored = self.nodes()["node.web"]
        self.assertEqual(stored["IncomingLogin"], "uweb")
        self.assertRegex(stored["IncomingPassword"], pages.DIGEST)
        # Logins send UTF-8, whatever the charset of the page the password was typed on.
        client = UUCPClient(self.port, timeout=10)
        self.addCleanup(client.close)
        client.read_until(b"login:")
        client.sock.sendall(b"uweb\r")
        client.read_until(b"password:")
        client.sock.sendall(PASSWORD.encode("utf-8") + b"\r")
        client.shere()
        client.send_dle("Snode.web")
        self.assertEqual(client.read_dle(), "ROK")
        client.close()

        self.type_into(tab, "input[name=IncomingPassword]", "my pw")
        self.click(tab, "input[name=Update]")
        self.assertIn("Illegal Parameter Value", self.shown(tab))
        self.assertEqual(self.nodes()["node.web"], stored)

        # Rename: refused names leave the node where it was; a good one moves it, login and
        # digest with it, and the browser lands on the renamed node's page.
        for bad, shown in (("nœud", "incorrect uucp node name"), ("", "incorrect uucp node name"),
                           ("node.web", "uucp host descriptor already exists")):
            self.type_into(tab, "input[name=NewName]", bad)
            self.click(tab, "input[name=Rename]")
            self.assertIn(shown, self.shown(tab), bad)
            self.assertEqual(list(self.nodes()), ["node.web"])
        self.type_into(tab, "input[name=NewName]", "node.new")
        self.click(tab, "input[name=Rename]", then="location.pathname.endsWith('/node.new.html')")
        tab.screenshot(os.path.join(SHOTS, "uucp-node-renamed.png"))
        self.assertIn("node.new", self.shown(tab))
        self.assertEqual(self.nodes(), {"node.new": stored})

        self.click(tab, "input[name=Remove]", then="location.pathname.endsWith('/UUCP.html')")
        tab.screenshot(os.path.join(SHOTS, "uucp-node-removed.png"))
        self.assertNotIn("node.web", self.shown(tab))
        self.assertEqual(self.nodes(), {})
        self.assertEqual(tab.errors(), [])

    # Letters the page's charset lacks come as "&#N;" references: taken as the letters, counted
    # as such against the 11, and the node logs in with them in UTF-8.
    def test_a_password_with_letters_the_page_lacks(self):
        tab = self.tab("/Settings/UUCP.html")
        self.type_into(tab, "input[name=NewName]", "node.cyr")
        self.click(tab, "input[name=Create]")
        tab = self.tab("/Settings/UUCPHost/node.cyr.html")
        for typed in ("П", "Öl-пароль"):
            self.type_into(tab, "input[name=IncomingLogin]", "ucyr")
            self.type_into(tab, "input[name=IncomingPassword]", typed)
            self.click(tab, "input[name=Update]")
            self.assertIn("Updated", self.shown(tab), typed)
            client = UUCPClient(self.port, timeout=10)
            self.addCleanup(client.close)
            client.login("ucyr", typed)
            self.assertEqual(client.shere(), "myuucp", typed)
            client.close()
        tab.screenshot(os.path.join(SHOTS, "uucp-node-cyrillic-password.png"))
        self.assertEqual(tab.errors(), [])


if __name__ == "__main__":
    unittest.main()
