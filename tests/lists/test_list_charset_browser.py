"""List texts typed in headless Chromium on the WebAdmin and owner's WebUser list pages are kept
in the list's own charset (UTF-8 and KOI8-R lists), shown back as typed, left byte for byte by an
unchanged re-post, refused whole when the list's charset lacks a typed character, and carried in
those bytes into the list's mail; a name typed without a domain on the subscribers page joins
from the list's domain (screenshots under the build tree's screenshots/ folder)."""

import glob
import imaplib
import os
import time
import unittest

from pelum_browser import SHOTS, Browser, WebUserTabs
from pelum_web import WebSites

DOMAIN = "cs.test"
TYPED = "Привет, друзья"


def result(tab):
    return tab.evaluate("(f => f ? f.textContent : null)(document.querySelector('font[color]'))")


class ListCharsetInChromium(WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.browser = Browser()
        cls.browser.start()
        cls.addClassCleanup(cls.browser.stop)
        cls.sites = WebSites(modules={"IMAP": {}}).start()
        cls.addClassCleanup(cls.sites.stop)
        commands = ["CREATEDOMAIN " + DOMAIN]
        for name in ("owner", "sub", "editor"):
            commands.append("CREATEACCOUNT %s@%s {Password = %s-pw;}" % (name, DOMAIN, name))
        for name, charset in (("u8", "utf-8"), ("koi", "KOI8-R"), ("swap", "utf-8")):
            commands += ["CREATELIST %s@%s FOR owner" % (name, DOMAIN),
                         "UPDATELIST %s@%s {Charset = %s; Postings = \"from anybody\";}" % (name, DOMAIN, charset),
                         "LIST %s@%s FEED SILENTLY sub@%s" % (name, DOMAIN, DOMAIN)]
        cls.sites.cli(*commands)
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def settings_bytes(self, name):
        found = [p for p in glob.glob(self.sites.server.path("Domains", DOMAIN, "**", name + ".*"), recursive=True)
                 if os.path.isfile(p) and not p.endswith(".list")]
        self.assertTrue(found, name)
        data = b""
        for path in sorted(found):
            with open(path, "rb") as f:
                data += f.read()
        return data

    def admin_tab(self, name, page="ListSettings.html"):
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        url = "http://127.0.0.1:%d/Domains/%s/List/%s/%s" % (self.sites.admin, DOMAIN, name, page)
        self.assertEqual(tab.open(url), 200)
        return tab

    def value(self, tab, name):
        return tab.evaluate("document.querySelector('[name=%s]').value" % name)

    def test_admin_page_keeps_texts_in_the_list_charset(self):
        for name, charset in (("u8", "utf-8"), ("koi", "koi8-r")):
            with self.subTest(list=name):
                tab = self.admin_tab(name)
                self.type_into(tab, "textarea[name=FeedHeader]", TYPED + "\n-- ^N")
                self.type_into(tab, "textarea[name=FeedTrailer]", "Пока")
                self.type_into(tab, "input[name=RealName]", "Клуб")
                self.click(tab, "input[name=Update]")
                self.assertEqual(result(tab), "Updated")
                stored = self.settings_bytes(name)
                for text in (TYPED, "Пока", "Клуб"):
                    self.assertIn(text.encode(charset), stored)
                self.assertNotIn(b"&#", stored)
                self.assertEqual(self.value(tab, "FeedHeader").replace("\r\n", "\n"), TYPED + "\n-- ^N")
                self.assertEqual(self.value(tab, "RealName"), "Клуб")
                tab.screenshot(os.path.join(SHOTS, "list-charset-%s.png" % name))

                # The page shown again and posted unchanged leaves the file as it was.
                self.click(tab, "input[name=Update]")
                self.assertEqual(result(tab), "Updated")
                self.assertEqual(self.settings_bytes(name), stored)

        # A character KOI8-R lacks refuses the whole update and shows what was typed.
        tab = self.admin_tab("koi")
        before = self.settings_bytes("koi")
        self.type_into(tab, "textarea[name=FeedTrailer]", "Цена 5 €")
        self.type_into(tab, "input[name=RealName]", "Другой")
        self.click(tab, "input[name=Update]")
        self.assertEqual(result(tab), "Illegal Parameter Value")
        self.assertEqual(self.settings_bytes("koi"), before)
        self.assertEqual(self.value(tab, "FeedTrailer"), "Цена 5 €")
        tab.screenshot(os.path.join(SHOTS, "list-charset-refused.png"))

        # The list's mail carries the texts in the charset it declares.
        for name, charset in (("u8", "utf-8"), ("koi", "koi8-r")):
            self.drop("Envelope-To: %s@%s\nFrom: sub@%s\nTo: %s@%s\nSubject: hello %s\n\nbody line\n"
                      % (name, DOMAIN, DOMAIN, name, DOMAIN, name))
        mail = self.raw_messages("sub@" + DOMAIN, 2)
        for name, charset in (("u8", "utf-8"), ("koi", "koi8-r")):
            with self.subTest(mail=name):
                text = [m for m in mail if b"hello " + name.encode() in m]
                self.assertEqual(len(text), 1)
                self.assertIn(("charset=" + charset).encode(), text[0].lower())
                self.assertIn(TYPED.encode(charset), text[0])
                self.assertIn("Пока".encode(charset), text[0])

    def test_a_name_typed_without_a_domain_joins_from_the_lists_domain(self):
        tab = self.admin_tab("u8", "Subscribers.html")
        self.type_into(tab, "input[name=NewName]", "Хозяин <owner>")
        self.click(tab, "input[name=Create]")
        self.assertIsNone(result(tab), tab.html())
        path = glob.glob(self.sites.server.path("Domains", DOMAIN, "**", "u8.list"), recursive=True)[0]
        with open(path, encoding="utf-8") as f:
            lines = {line.split("\t")[0]: line.rstrip("\n").split("\t") for line in f if line.strip()}
        self.assertEqual(lines["owner@" + DOMAIN][7], "Хозяин")
        self.assertNotIn("owner", lines)
        self.assertIn("owner@" + DOMAIN, tab.html())
        tab.screenshot(os.path.join(SHOTS, "list-bare-name.png"))

    def test_a_long_name_within_the_field_joins_whole(self):
        # Fewer characters than the field allows, more bytes in UTF-8 than characters.
        name = "Редакция ежеквартального журнала Вестник Севера"
        typed = name + " <editor@%s>" % DOMAIN
        self.assertLess(len(typed), 99)
        self.assertGreater(len(typed.encode()), 99)
        tab = self.admin_tab("u8", "Subscribers.html")
        self.type_into(tab, "input[name=NewName]", typed)
        self.click(tab, "input[name=Create]")
        self.assertIsNone(result(tab), tab.html())
        path = glob.glob(self.sites.server.path("Domains", DOMAIN, "**", "u8.list"), recursive=True)[0]
        with open(path, encoding="utf-8") as f:
            lines = {line.split("\t")[0]: line.rstrip("\n").split("\t") for line in f if line.strip()}
        self.assertEqual(lines["editor@" + DOMAIN][7], name)
        self.assertEqual(self.value(tab, "NewName"), "")
        tab.screenshot(os.path.join(SHOTS, "list-long-name.png"))

    def test_owner_page_keeps_texts_in_the_list_charset(self):
        tab = self.logged_in("owner@" + DOMAIN, "owner-pw")
        settings = tab.evaluate("location.href").replace("/Hello.html", "/List/koi.html")
        self.assertEqual(tab.open(settings), 200)
        self.type_into(tab, "textarea[name=WarningText]", "Внимание")
        self.click(tab, "input[name=Update]")
        self.assertEqual(result(tab), "Updated")
        self.assertIn("Внимание".encode("koi8-r"), self.settings_bytes("koi"))
        self.assertEqual(self.value(tab, "WarningText"), "Внимание")
        tab.screenshot(os.path.join(SHOTS, "list-charset-owner.png"))
        # The archive page's digest texts the same way.
        self.assertEqual(tab.open(settings.replace("/List/", "/ListArchive/")), 200)
        self.type_into(tab, "textarea[name=DigestTrailer]", "Выпуск")
        self.type_into(tab, "input[name=DigestSubject]", "Сводка")
        self.click(tab, "input[name=Update]")
        self.assertEqual(result(tab), "Updated")
        for text in ("Выпуск", "Сводка"):
            self.assertIn(text.encode("koi8-r"), self.settings_bytes("koi"))
        self.assertEqual(self.value(tab, "DigestTrailer"), "Выпуск")
        self.assertEqual(self.value(tab, "DigestSubject"), "Сводка")

    def test_texts_follow_the_charset_chosen_in_the_same_form(self):
        tab = self.admin_tab("swap")
        self.type_into(tab, "textarea[name=FeedTrailer]", "Пока")
        tab.evaluate("(s => { s.value = [...s.options].find(o => o.text == 'Cyrillic (KOI)').value; })"
                     "(document.querySelector('select[name=Charset]')); 1")
        self.click(tab, "input[name=Update]")
        self.assertEqual(result(tab), "Updated")
        stored = self.settings_bytes("swap")
        self.assertIn(b"Charset =  KOI8-R;", stored)
        self.assertIn("Пока".encode("koi8-r"), stored)
        self.assertEqual(self.value(tab, "FeedTrailer"), "Пока")

    def raw_messages(self, name, count, timeout=60):
        connection = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"])
        connection.login(name, name.split("@")[0] + "-pw")
        self.addCleanup(connection.logout)
        deadline = time.time() + timeout
        while True:
            connection.select("INBOX")
            numbers = connection.search(None, "ALL")[1][0].split()
            if len(numbers) >= count or time.time() > deadline:
                break
            time.sleep(0.3)
        return [connection.fetch(n, "(RFC822)")[1][0][1] for n in numbers]


if __name__ == "__main__":
    unittest.main()
