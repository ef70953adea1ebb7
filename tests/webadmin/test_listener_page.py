"""The WebAdmin "Listener" page in the real server: a port added on the page answers and a
removed one refuses, a Grant list admits only the listed address (a client bound to 127.0.0.2
is refused), a page with any refused row applies nothing and shows the rows as posted, the
stored restriction text comes back escaped, and the channel limit is never touched."""

import imaplib
import socket
import unittest

from admin_pages import field, form_fields, injected, result, with_fields
from pelum_plist import read_plist
from pelum_server import free_port, wait_until
from pelum_web import WebClient, WebSites, form_token

PAGE = "/Settings/Listener/IMAP.html"


def greets(port, source="127.0.0.1"):
    """The IMAP greeting read from the port by a client bound to source, or None."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0)) as s:
            data = s.recv(200)
            return data if data.startswith(b"* OK") else None
    except OSError:
        return None


class ListenerPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        server = cls.sites.server
        cls.first = free_port()
        # A stored restriction text that would close the TEXTAREA if it were not escaped.
        server.write_settings("IMAP", {"Listener": {"MaxInputChannels": "20", "Ports": [
            {"PortNumber": str(cls.first), "PortAddress": "127.0.0.1", "RestrictionType": "Deny",
             "RestrictionData": "10.9.9.9\n</textarea><script>window.pwned=1</script>"}]}})
        cls.sites.restart()
        assert server.wait_for_log(r"IMAP .*accepting connections on port %d\(" % cls.first, 30)
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def stored(self):
        return read_plist(self.sites.server.path("Settings", "IMAP.settings"))["Listener"]

    def rows(self, text):
        """(port, address, security, restriction, text) of each row of the page."""
        pairs = form_fields(text)
        out = []
        for index in [v for n, v in pairs if n == "Ports"]:
            key = "%06d" % int(index)
            out.append(tuple(field(pairs, letter + key) for letter in "pasrd"))
        return out

    def post(self, rows):
        page = self.admin.get(PAGE)
        pairs = [("Update", "1")]
        for i, row in enumerate(rows):
            key = "%06d" % i
            pairs += [("Ports", str(i))] + [(letter + key, value) for letter, value in zip("pasrd", row)]
        return self.admin.post(PAGE, pairs, token=form_token(page.text))

    def test_ports_added_removed_and_restricted(self):
        page = self.admin.get(PAGE)
        self.assertEqual(page.status, 200)
        self.assertEqual(injected(page.text), [])
        rows = self.rows(page.text)
        # The port and an empty row for a new one; the stored text as it is held.
        self.assertEqual(rows[0][:4], (str(self.first), "[127.0.0.1]", "0", "1"))
        self.assertIn("</textarea><script>", rows[0][4])
        self.assertEqual(rows[1], ("0", "*", "0", "0", ""))
        self.assertEqual(self.stored()["MaxInputChannels"], "20")

        # A second port on the empty row answers; the first keeps a plain Deny list.
        second = free_port()
        answer = self.post([(str(self.first), "127.0.0.1", "0", "1", "10.9.9.9"),
                            (str(second), "127.0.0.1", "0", "0", "")])
        self.assertEqual(result(answer.text), "Updated")
        self.assertTrue(wait_until(lambda: greets(second), 10))
        self.assertTrue(greets(self.first))
        self.assertEqual(len(self.stored()["Ports"]), 2)

        # A refused row (a port or an address that does not read) applies nothing, the other rows
        # neither.
        for bad in [("abc", "127.0.0.1", "0", "0", ""), (str(second) + "o", "127.0.0.1", "0", "0", ""),
                    (str(second), "1.2.3", "0", "0", ""),
                    (str(second), "127.0.0.1", "5", "0", ""),
                    (str(second), "127.0.0.1", "0", "2", "127.0.0.1\nnonsense")]:
            with self.subTest(bad=bad):
                before = self.stored()
                answer = self.post([(str(self.first), "127.0.0.1", "0", "0", ""), bad])
                self.assertIn(result(answer.text), ("Illegal Parameter Value", "Syntax Error"))
                self.assertEqual(self.stored(), before)
                shown = self.rows(answer.text)
                self.assertEqual(shown[1][0], bad[0])
                if "nonsense" in bad[4]:
                    self.assertIn("*ERROR*nonsense", shown[1][4])
                self.assertTrue(greets(self.first) and greets(second))

        # A Grant list on the second port admits 127.0.0.1 only.
        answer = self.post([(str(self.first), "127.0.0.1", "0", "0", ""),
                            (str(second), "127.0.0.1", "0", "2", "127.0.0.1")])
        self.assertEqual(result(answer.text), "Updated")
        self.assertTrue(wait_until(lambda: greets(second), 10))
        self.assertTrue(wait_until(lambda: greets(second, "127.0.0.2") is None, 10))
        self.assertTrue(greets(self.first, "127.0.0.2"))

        # Port 0 removes the first row: that port refuses, the other answers.
        answer = self.post([("0", "127.0.0.1", "0", "0", ""), (str(second), "127.0.0.1", "0", "2", "127.0.0.1")])
        self.assertEqual(result(answer.text), "Updated")
        self.assertTrue(wait_until(lambda: greets(self.first) is None, 10))
        self.assertTrue(greets(second))
        self.assertEqual([p["PortNumber"] for p in self.stored()["Ports"]], [str(second)])
        self.assertEqual(self.stored()["MaxInputChannels"], "20")
        client = imaplib.IMAP4("127.0.0.1", second, timeout=10)
        client.logout()

    def test_an_address_not_of_this_host_survives_an_unchanged_submission(self):
        port = free_port()
        page = self.admin.get("/Settings/Listener/POP.html")
        self.assertEqual(page.status, 200)
        self.assertEqual(self.rows(page.text), [("0", "*", "0", "0", "")])
        pairs = [("Update", "1"), ("Ports", "0"), ("p000000", str(port)), ("a000000", "127.0.0.2"),
                 ("s000000", "0"), ("r000000", "0"), ("d000000", "")]
        answer = self.admin.post("/Settings/Listener/POP.html", pairs, token=form_token(page.text))
        self.assertEqual(result(answer.text), "Updated")
        # The page as shown, posted unchanged, keeps the address it cannot list as its own.
        answer = self.admin.post("/Settings/Listener/POP.html",
                                 with_fields(form_fields(answer.text), Update="1"), token=form_token(page.text))
        self.assertEqual(result(answer.text), "Updated")
        ports = read_plist(self.sites.server.path("Settings", "POP.settings"))["Listener"]["Ports"]
        self.assertEqual(ports, [{"PortNumber": str(port), "PortAddress": "[127.0.0.2]"}])

    def test_paths_that_are_no_listener(self):
        for path in ("/Settings/Listener.html", "/Settings/Listener/NOSUCH.html",
                     "/Settings/Listener/LIST.html", "/Settings/ListenerX/IMAP.html"):
            with self.subTest(path=path):
                self.assertEqual(self.admin.get(path).status, 404)
        self.assertEqual(self.admin.get("/Settings/Listener/HTTP/Admin.html").status, 200)
        self.assertIn(str(self.sites.admin), self.admin.get("/Settings/Listener/HTTP/Admin.html").text)
        self.assertIn(str(self.sites.user), self.admin.get("/Settings/Listener/HTTP/User.html").text)


if __name__ == "__main__":
    unittest.main()
