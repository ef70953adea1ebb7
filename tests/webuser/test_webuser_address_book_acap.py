"""The WebUser address book over entries an ACAP client (pelum_acap, written from RFC 2244)
stores in the same data set: what the page deletes and picks into the compose page is exactly
the entry chosen, whatever name ACAP gave it."""

import html
import re
import unittest

from pelum_acap import ACAPClient
from pelum_web import WebClient, WebSites, form_token, webuser_login
from test_webuser_compose import field, form_data

DOMAIN = "book.test"


class AddressBookAndACAP(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"ACAP": {}}).start()
        cls.sites.cli("CREATEDOMAIN " + DOMAIN, "CREATEACCOUNT ann@%s {Password = ann-pw;}" % DOMAIN)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def acap(self):
        client = ACAPClient("127.0.0.1", self.sites.ports["ACAP"])
        self.assertEqual(client.login("ann@" + DOMAIN, "ann-pw").status, "OK")
        self.addCleanup(client.close)
        return client

    def login(self):
        client = WebClient(self.sites.user)
        return client, webuser_login(client, "ann@" + DOMAIN, "ann-pw")

    def emails(self, client):
        reply = client.search("/addressbook/~/", returns=["addressbook.Email"])
        return sorted(values[0].decode() for _, values in reply.entries)

    def test_a_name_longer_than_the_form_reads_names_no_other_entry(self):
        # The longer name's first 254 characters are the name of another entry.
        acap = self.acap()
        shorter, longer = "n" * 254, "n" * 300
        for name, email in ((shorter, "short@x.test"), (longer, "long@x.test")):
            self.assertEqual(acap.store(["/addressbook/~/" + name, "addressbook.Email", email]).status, "OK")
        client, base = self.login()
        page = client.get(base + "AddressBook.html")
        listed = [html.unescape(v) for v in re.findall(r'<OPTION value="([^"]*)">', page.text)]
        self.assertEqual(sorted(listed), [shorter, longer])

        deleted = client.post(base + "AddressBook.html", {"Book": longer, "DeleteBook": "1"},
                              token=form_token(page.text))
        self.assertIn("entry is not found", deleted.text)
        self.assertEqual(self.emails(acap), ["long@x.test", "short@x.test"])

        opened = client.get(base + "Compose.html")
        body, kind = form_data([("To", ""), ("Filled", "1"), ("AddressBook", "1"), ("ToBook", "1"),
                                ("Book", longer), ("FormToken", form_token(opened.text))])
        picked = client.request("POST", base + "Compose.html", body=body, headers={"Content-Type": kind})
        self.assertEqual(field(picked, "To"), "")


if __name__ == "__main__":
    unittest.main()
