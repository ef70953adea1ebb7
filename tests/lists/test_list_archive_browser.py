"""A list archive in headless Chromium: a hostile HTML posting (scripts, handlers, javascript:
links) on the archived message page and its part URL runs no script, the directory, index and
message pages render (screenshots under the build tree's screenshots/ folder), and a posting
whose subject and body are in two charsets and a directory of titles in three read whole, and
words typed into the search and filter fields of an archive page in ISO-8859-1 find the
postings holding them."""

import imaplib
import os
import time
import unittest

from pelum_browser import SHOTS, WebUserTabs, start_browser_and_sites
from pelum_web import HOSTILE_TEXTS


def posting(subject, body):
    return ("From: Poster <poster@far.test>\r\nTo: arch\r\nSubject: %s\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n%s\r\n" % (subject, body)).encode()


class ArchiveInChromium(unittest.TestCase, WebUserTabs):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        cls.sites.cli("CREATELIST arch FOR postmaster", "UPDATELIST arch {Browse = anybody;}")
        # Titles in the charsets of their lists (the command port takes bytes as Latin-1).
        titles = {"cafe": ("ISO-8859-1", "Caf\u00e9 cr\u00e8me"), "kyr": ("KOI8-R", "\u041f\u0440\u0438\u0432\u0435\u0442"),
                  "nihon": ("utf-8", "\u65e5\u672c\u8a9e")}
        for name, (charset, title) in titles.items():
            cls.sites.cli("CREATELIST %s FOR postmaster" % name,
                          'UPDATELIST %s {Browse = anybody; Charset = "%s"; RealName = "%s";}'
                          % (name, charset, title.encode(charset).decode("latin-1")))
        cls.titles = [title for _, title in titles.values()]
        box = imaplib.IMAP4("127.0.0.1", cls.sites.ports["IMAP"])
        box.login("postmaster", cls.sites.password)
        box.create("arch")
        hostile = "".join("<p>%s</p>" % text for text in HOSTILE_TEXTS)
        hostile += ("<script>window.pwned=1</script><img src=x onerror=window.pwned=2>"
                    "<a id=js href=\"javascript:window.pwned=3\">click</a><p>hostile end</p>")
        assert box.append("arch", "", None, posting("plain one", "<p>first</p>"))[0] == "OK"
        assert box.append("arch", "", None, posting("<b>hostile</b> subject", hostile))[0] == "OK"
        # A KOI8-R subject over a UTF-8 body, as a client that picks the smallest charset per
        # field writes it.
        mixed = ("From: Poster <poster@far.test>\r\nTo: arch\r\nSubject: =?koi8-r?b?8NLJ18XU?=\r\n"
                 "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Content-Transfer-Encoding: 8bit\r\n\r\nGr\u00fc\u00dfe aus K\u00f6ln \u2013 \u65e5\u672c\r\n")
        assert box.append("arch", "", None, mixed.encode("utf-8"))[0] == "OK"
        box.logout()
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def test_hostile_posting_runs_no_script(self):
        tab = self.browser.page()
        self.addCleanup(tab.close)
        self.assertEqual(tab.open(self.base + "/Lists/"), 200)
        self.assertEqual(tab.evaluate("document.querySelectorAll('a[href=\"arch/List.html\"]').length"), 1)
        tab.screenshot(os.path.join(SHOTS, "lists-directory.png"))

        self.assertEqual(tab.open(self.base + "/Lists/arch/List.html"), 200)
        tab.wait_for("document.body.innerText.includes('<b>hostile</b> subject')")
        self.assertEqual(tab.evaluate("document.querySelectorAll('b').length"), 0)
        tab.screenshot(os.path.join(SHOTS, "lists-archive.png"))

        self.assertEqual(tab.open(self.base + "/Lists/arch/Message/2.html"), 200)
        tab.wait_for("document.readyState == 'complete' && document.body.innerText.includes('hostile end')")
        tab.evaluate("(a => a && a.click())(document.getElementById('js')); 1")
        time.sleep(0.5)
        self.assertEqual(tab.evaluate("typeof window.pwned"), "undefined")
        self.assertEqual(tab.evaluate("document.scripts.length"), 0)
        self.assertEqual(tab.evaluate("[...document.querySelectorAll('[onload],[onerror]')].length"), 0)
        self.assertEqual(tab.evaluate("[...document.links].filter(l => l.protocol == 'javascript:').length"), 0)
        self.assertEqual(tab.evaluate("document.querySelectorAll('a[href=\"../Message/1.html\"]').length"), 1)
        tab.screenshot(os.path.join(SHOTS, "lists-message.png"))

        parts = tab.evaluate("[...document.links].map(l => l.href).filter(h => h.includes('/Message/2-'))")
        for href in parts:
            self.assertEqual(tab.open(href), 200, href)
            time.sleep(0.2)
            self.assertEqual(tab.evaluate("typeof window.pwned"), "undefined", href)

    def test_directory_of_titles_in_several_charsets(self):
        tab = self.browser.page()
        self.addCleanup(tab.close)
        self.assertEqual(tab.open(self.base + "/Lists/"), 200)
        tab.screenshot(os.path.join(SHOTS, "lists-directory-charsets.png"))
        text = tab.evaluate("document.body.innerText")
        for title in self.titles:
            self.assertIn(title, text)

    def test_subject_and_body_in_two_charsets(self):
        tab = self.browser.page()
        self.addCleanup(tab.close)
        self.assertEqual(tab.open(self.base + "/Lists/arch/Message/3.html"), 200)
        tab.wait_for("document.readyState == 'complete'")
        tab.screenshot(os.path.join(SHOTS, "lists-message-two-charsets.png"))
        text = tab.evaluate("document.body.innerText")
        self.assertIn("\u041f\u0440\u0438\u0432\u0435\u0442", text)
        self.assertIn("Gr\u00fc\u00dfe aus K\u00f6ln \u2013 \u65e5\u672c", text)

    def test_search_and_filter_typed_on_a_latin1_page(self):
        # The page is ISO-8859-1: Chromium posts it as windows-1252 ("\u2013" as one byte) and a
        # character it lacks as "&#N;". The numbers of the postings each text finds (the filter
        # on the Subject column):
        cases = [("Search", "K\u00f6ln", [3]), ("Search", "\u65e5\u672c", [3]), ("Search", "K\u00f6ln \u2013 \u65e5", [3]),
                 ("Search", "hostile end", [2]), ("Search", "\u65e5\u672c\u8a9e", []),
                 ("Filter", "\u043f\u0440\u0438\u0432\u0435\u0442", [3]), ("Filter", "PLAIN", [1]), ("Filter", "\u00e9t", [])]
        for field, text, found in cases:
            tab = self.browser.page()
            self.addCleanup(tab.close)
            self.assertEqual(tab.open(self.base + "/Lists/arch/List.html"), 200)
            tab.evaluate("window.leaving = true;"
                         "[...document.querySelectorAll('th a')].find(a => a.textContent == 'Subject').click(); 1")
            tab.wait_for("!window.leaving && document.readyState == 'complete'")
            self.type_into(tab, "input[name=%s]" % field, text)
            self.click(tab, "input[name=List]")
            links = tab.evaluate("[...new Set([...document.links].map(a => a.getAttribute('href'))"
                                 ".filter(h => /^Message\\/\\d+\\.html$/.test(h)))].join(' ')")
            self.assertEqual(sorted(int(h[8:-5]) for h in links.split()), found, (field, text, links))
            self.assertEqual(tab.evaluate("document.querySelector('input[name=%s]').value" % field), text)
            if text == "\u65e5\u672c":
                tab.screenshot(os.path.join(SHOTS, "lists-archive-search.png"))

    def test_archive_follows_the_fields_the_owner_chooses_in_webuser(self):
        tab = self.browser.page()
        self.addCleanup(tab.close)
        fields = "[...document.querySelectorAll('td > b')].map(b => b.textContent)"
        self.assertEqual(tab.open(self.base + "/Lists/arch/Message/1.html"), 200)
        self.assertIn("From:", tab.evaluate(fields))
        # The owner logs in and chooses the header fields on the Settings page.
        self.assertEqual(tab.open(self.base + "/"), 200)
        tab.evaluate("document.getElementById('username').value='postmaster';"
                     "document.getElementById('password').value=%r;document.forms[0].submit(); 1"
                     % self.sites.password)
        hello = tab.wait_for("location.pathname.endsWith('/Hello.html') && location.href")
        settings = hello.replace("/Hello.html", "/Settings.html")
        self.assertEqual(tab.open(settings), 200)
        tab.evaluate("document.querySelector('select[name=\"Def-Fields\"]').value = '1';"
                     "document.querySelector('input[name=Update]').click(); 1")
        tab.wait_for("document.readyState == 'complete' && document.querySelectorAll('input[name=Field]').length > 2")
        tab.evaluate("[...document.querySelectorAll('input[name=Field]')].forEach((f, i) =>"
                     " f.value = ['To', 'Subject'][i] || '');"
                     "document.querySelector('input[name=Update]').click(); 1")
        tab.wait_for("document.readyState == 'complete' && document.querySelectorAll('input[name=Field]').length == 3")
        tab.screenshot(os.path.join(SHOTS, "lists-owner-fields.png"))
        self.assertEqual(tab.open(self.base + "/Lists/arch/Message/1.html"), 200)
        self.assertEqual(tab.evaluate(fields), ["To:", "Subject:"])
        tab.screenshot(os.path.join(SHOTS, "lists-message-owner-fields.png"))


if __name__ == "__main__":
    unittest.main()
