"""WebUser in headless Chromium with the stock preferences of a new account: a message composed
with non-ASCII text typed into its fields and a file of a non-ASCII name, read back over IMAP
and by Python's email as the same text; the INBOX listing and the message page showing it; a
mailto link in a message opening Compose filled in; the Settings page's column editor changing
the INBOX columns and sort. Screenshots go to the build tree's screenshots/ folder."""

import base64
import email
import email.policy
import json
import os
import tempfile
import time
import unittest

from pelum_pwd import PWDAdmin
from pelum_browser import SHOTS, BrowserChecks, WebUserTabs, start_browser_and_sites
from pelum_rfc_check import STRICT, message_problems

SUBJECT = "Snow ☃ Grüße – ok"
BODY = "Grüße aus Köln – ☃\nzweite Zeile"
FILE_NAME = "résumé ☃.txt"

# Text in charsets the server converts no further than ASCII: (label, Python codec, text, the
# sender's name, in an RFC 2047 word when the charset is among those header words may use).
# The two-byte sets hold characters whose bytes the page must not escape: "あいう" is
# ESC $ B $" $$ $&, "タ", "乞" and "乛" end in "^", here before a letter that would make a marker.
OWN_CHARSETS = [
    ("ISO-2022-JP", "iso-2022-jp", "日本語のテキストです。あいうえお、カタカナ。", "山田 太郎"),
    ("Shift_JIS", "shift_jis", "カタカナのタNと与A、表示", "Zed"),
    ("EUC-JP", "euc-jp", "日本語のテキストです。あいうえお", "Zed"),
    ("GB2312", "gbk", "中文文本，你好世界 乛N", "Zed"),
    ("Big5", "big5", "中文文本，你好世界 乞H", "王小明"),
    ("EUC-KR", "euc-kr", "한국어 텍스트 안녕하세요", "김철수"),
    ("ISO-2022-KR", "iso-2022-kr", "한국어 텍스트 안녕하세요", "김철수"),
    ("ISO-8859-15", "iso-8859-15", "Prix : 100 € - œuvre, Šalom", "Zed"),
]
TYPED = "Merci € 有難う"


class UnicodeInChromium(BrowserChecks, WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        # No WebUser preferences of its own: what a new account gets.
        cls.sites.cli(*("CREATEACCOUNT %s {Password = %s-pw;}" % (name, name) for name in ("ann", "bob", "carl", "dan", "eve")))
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def attach(self, tab, name):
        """Chooses a file of this name for the compose page's first attachment field."""
        folder = tempfile.mkdtemp(prefix="pelum-upload-")
        upload = os.path.join(folder, name)
        with open(upload, "wb") as f:
            f.write(b"attached text\n")
        self.addCleanup(lambda: (os.unlink(upload), os.rmdir(folder)))
        found = tab.send("Runtime.evaluate", {"expression": "document.querySelector('input[name=Attachment]')"})
        tab.send("DOM.enable")
        tab.send("DOM.setFileInputFiles", {"files": [upload], "objectId": found["result"]["objectId"]})

    def wait_inbox(self, box, count, timeout=20):
        deadline = time.time() + timeout
        while True:
            box.select("INBOX")
            found = box.search(None, "ALL")[1][0].split()
            if len(found) >= count or time.time() > deadline:
                return found
            time.sleep(0.2)

    def test_compose_read_back_and_shown(self):
        tab = self.logged_in("ann")
        self.click(tab, 'a[href$="/Compose.html"]', "document.title == 'Compose'")
        self.assertEqual(tab.evaluate("document.characterSet"), "UTF-8")
        self.type_into(tab, "input[name=To]", "ann")
        self.type_into(tab, "input[name=Subject]", SUBJECT)
        self.type_into(tab, "textarea[name=Body]", BODY)
        self.attach(tab, FILE_NAME)
        tab.screenshot(os.path.join(SHOTS, "webuser-unicode-compose.png"))
        self.click(tab, "input[name=Send]", "location.pathname.endsWith('/Hello.html')")

        box = self.imap("ann")
        numbers = self.wait_inbox(box, 1)
        self.assertEqual(len(numbers), 1)
        raw = box.fetch(numbers[0], "(RFC822)")[1][0][1]
        self.assertTrue(all(byte < 128 for byte in raw.split(b"\r\n\r\n")[0]), "the header is not 7-bit")
        message = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(str(message["Subject"]), SUBJECT)
        self.assertEqual(message.get_body(("plain",)).get_content().replace("\r\n", "\n").rstrip("\n"), BODY)
        attachments = list(message.iter_attachments())
        self.assertEqual([a.get_filename() for a in attachments], [FILE_NAME])
        # Sent mail is kept in "Sent", made on first use.
        self.assertEqual(box.select("Sent")[0], "OK")
        self.assertEqual(len(box.search(None, "ALL")[1][0].split()), 1)

        self.click(tab, 'a[href$="/Mailboxes.html"]', "document.title == 'Mailboxes'")
        self.click(tab, 'a[href="Mailbox/INBOX.html"]', "document.title == 'INBOX'")
        self.check_dom(tab, [SUBJECT], "INBOX listing")
        tab.screenshot(os.path.join(SHOTS, "webuser-unicode-inbox.png"))
        self.click(tab, 'a[href$="/Message/INBOX/1.html"]', "location.pathname.endsWith('/Message/INBOX/1.html')")
        self.check_dom(tab, [SUBJECT, "Grüße aus Köln – ☃", FILE_NAME], "message page")
        tab.screenshot(os.path.join(SHOTS, "webuser-unicode-message.png"))
        self.assertEqual(tab.errors(), [])

    def own_charset_message(self, box, subject, label, codec, text, name="Zed", mailbox="INBOX", flags=""):
        word = name if name.isascii() else "=?%s?B?%s?=" % (label, base64.b64encode(name.encode(codec)).decode())
        message = ("From: %s <zed@elsewhere.test>\r\nTo: dan@elsewhere.test\r\nSubject: %s\r\n"
                   "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=%s\r\n"
                   "Content-Transfer-Encoding: 8bit\r\n\r\n" % (word, subject, label)).encode()
        self.assertEqual(box.append(mailbox, flags, None, message + (text + "\r\nline two\r\n").encode(codec))[0], "OK")
        box.select(mailbox)
        found = box.search(None, "SUBJECT", '"%s"' % subject)[1][0].split()[-1]
        return box.fetch(found, "(UID)")[1][0].decode().split("UID ")[1].rstrip(")")

    def sent_text(self, box, subject):
        deadline = time.time() + 20
        while True:
            box.select("INBOX")
            found = box.search(None, "SUBJECT", '"%s"' % subject)[1][0].split()
            if found or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertTrue(found, subject + " never arrived")
        message = email.message_from_bytes(box.fetch(found[-1], "(RFC822)")[1][0][1], policy=email.policy.default)
        return message, message.get_body(("plain",)).get_content().replace("\r\n", "\n")

    def test_reply_quotes_text_in_charsets_without_a_table(self):
        # The reply page is in the original's charset, so the browser shows the quote; the form
        # still posts UTF-8, so the quote and a "€" typed beside it arrive as written.
        box = self.imap("dan")
        tab = self.logged_in("dan")
        home = tab.evaluate("location.href").replace("Hello.html", "")
        for label, codec, text, name in OWN_CHARSETS:
            with self.subTest(charset=label):
                subject = "own-" + label
                uid = self.own_charset_message(box, subject, label, codec, text, name)
                tab.open(home + "Message/INBOX/%s.html" % uid)
                self.check_dom(tab, [text, name], "message page")
                self.click(tab, 'a[href*="Operation=Reply&"]', "document.title == 'Compose'")
                quoted = tab.evaluate("document.querySelector('textarea').value")
                self.assertIn(" %s <zed@elsewhere.test> wrote:\n> %s\n> line two" % (name, text), quoted)
                self.assertEqual(tab.evaluate("document.querySelector('input[name=To]').value"),
                                 "%s <zed@elsewhere.test>" % name)
                tab.evaluate("var t = document.querySelector('textarea'); t.value = %s + '\\n' + t.value; 1"
                             % json.dumps(TYPED))
                tab.evaluate("document.querySelector('input[name=To]').value = 'dan'; 1")
                self.click(tab, "input[name=Send]", "location.pathname.includes('/Message/')")
                message, body = self.sent_text(box, "Re: " + subject)
                lines = body.splitlines()
                self.assertEqual(lines[0], TYPED)
                self.assertEqual(lines[-3:], [" %s <zed@elsewhere.test> wrote:" % name, "> " + text, "> line two"])
        self.assertEqual(tab.errors(), [])

    def reply_and_send(self, tab, box, home, uid, subject, typed, to, again=False, shot=None):
        """Opens the reply page, puts the typed line before the quote, sends; the text sent.
        With again, the form comes back once (the address book opened) before it is sent."""
        tab.open(home + "Compose.html?Operation=Reply&OrigMailbox=INBOX&OrigMessage=" + uid)
        tab.wait_for("document.readyState == 'complete'")
        quoted = tab.evaluate("document.querySelector('textarea').value")
        tab.evaluate("var t = document.querySelector('textarea'); t.value = %s + '\\n' + t.value;"
                     "document.querySelector('input[name=To]').value = %s; 1" % (json.dumps(typed), json.dumps(to)))
        if again:
            self.click(tab, "input[name=OpenBook]", "document.title == 'Compose'")
            self.assertEqual(tab.evaluate("document.querySelector('textarea').value").replace("\r\n", "\n"),
                             typed + "\n" + quoted.replace("\r\n", "\n"))
            self.assertEqual(tab.evaluate("document.querySelector('input[name=Subject]').value"), "Re: " + subject)
        if shot:
            tab.screenshot(os.path.join(SHOTS, shot))
        self.click(tab, "input[name=Send]", "location.pathname.includes('/Message/')")
        return quoted, self.sent_text(box, "Re: " + subject)[1]

    def test_reply_to_iso_2022_text_not_composing_in_utf8(self):
        # Composing in the account's charset, a reply or forward page is in the original text's
        # charset: ISO-2022 text shown as EUC keeps its markup bytes, the form posts what the
        # message can hold (ISO-2022-JP; EUC-KR for Korean, which no browser posts in ISO-2022-KR).
        typed = {"ISO-2022-JP": "有難う", "ISO-2022-KR": "감사합니다"}
        for mode, user in (("Reading", "gus"), ("Nothing", "hal")):
            self.sites.cli("CREATEACCOUNT %s {Password = %s-pw;}" % (user, user),
                           'SETWEBUSER %s {UseUTF8Mode = %s; Charset = "iso-8859-1";}' % (user, mode))
            box = self.imap(user)
            tab = self.logged_in(user)
            home = tab.evaluate("location.href").replace("Hello.html", "")
            for label, codec, text, name in (OWN_CHARSETS[0], OWN_CHARSETS[6]):
                with self.subTest(mode=mode, charset=label):
                    subject = "mode-%s-%s" % (mode, label)
                    uid = self.own_charset_message(box, subject, label, codec, text, name)
                    quoted, body = self.reply_and_send(tab, box, home, uid, subject, typed[label], user, True,
                                                       "webuser-reply-%s-%s.png" % (mode, label))
                    self.assertIn(" %s <zed@elsewhere.test> wrote:\n> %s\n> line two" % (name, text), quoted)
                    lines = body.splitlines()
                    self.assertEqual(lines[0], typed[label])
                    self.assertEqual(lines[-3:], [" %s <zed@elsewhere.test> wrote:" % name, "> " + text, "> line two"])
                    # A forward shows the original as the message page does; the original goes
                    # as it was stored.
                    tab.open(home + "Compose.html?Operation=Forward&OrigMailbox=INBOX&OrigMessage=" + uid)
                    tab.wait_for("document.readyState == 'complete'")
                    self.check_dom(tab, [text, name], "forward page")
                    tab.screenshot(os.path.join(SHOTS, "webuser-forward-%s-%s.png" % (mode, label)))
                    tab.evaluate("document.querySelector('textarea').value = %s;"
                                 "document.querySelector('input[name=To]').value = %s; 1"
                                 % (json.dumps(typed[label]), json.dumps(user)))
                    self.click(tab, "input[name=Send]", "location.pathname.includes('/Message/')")
                    message, body = self.sent_text(box, "Fwd: " + subject)
                    self.assertEqual(body.rstrip("\n"), typed[label])
                    inner = next(part for part in message.iter_attachments()
                                 if part.get_content_type() == "message/rfc822")
                    self.assertEqual(inner.get_content().get_content().replace("\r\n", "\n"), text + "\nline two\n")
            # Text in ISO-8859-1 from a sender named in ISO-2022-KR: the page is the text's.
            with self.subTest(mode=mode, charset="ISO-8859-1"):
                subject = "mode-%s-latin" % mode
                word = "=?ISO-2022-KR?B?%s?=" % base64.b64encode(OWN_CHARSETS[6][3].encode("iso-2022-kr")).decode()
                uid = self.own_charset_message(box, subject, "ISO-8859-1", "iso-8859-1", "Grüße", word)
                quoted, body = self.reply_and_send(tab, box, home, uid, subject, "Très bien", user)
                self.assertIn("> Grüße\n> line two", quoted)
                self.assertEqual(body.splitlines()[0], "Très bien")
                self.assertEqual(body.splitlines()[-2:], ["> Grüße", "> line two"])
            self.assertEqual(tab.errors(), [])

    def test_composing_in_iso_2022_jp(self):
        # A session composing in ISO-2022-JP: its form posts that charset, whose escapes may not
        # stand in a header and whose pairs hold '"', '<' and '\\' ("ー", "、", "本"). The mail
        # reads strictly, word by word; the names, subject and a long file name come back, the
        # message page shows the subject and names, and a reply to it keeps the subject.
        self.sites.cli("CREATEACCOUNT jo {Password = jo-pw;}",
                       'SETWEBUSER jo {UseUTF8Mode = Nothing; Charset = "ISO-2022-JP";}')
        subject = "日本語の件名です、とても長いテキストでございます、スーパーの本"
        names = ["スーパー、本田", "山田 太郎"]
        file_name = "報告書" * 8 + ".txt"
        box = self.imap("jo")
        tab = self.logged_in("jo")
        self.click(tab, 'a[href$="/Compose.html"]', "document.title == 'Compose'")
        self.assertEqual(tab.evaluate("document.characterSet"), "ISO-2022-JP")
        self.type_into(tab, "input[name=To]", '"%s" <jo>, %s <jo>' % tuple(names))
        self.type_into(tab, "input[name=Subject]", subject)
        self.type_into(tab, "textarea[name=Body]", "こんにちは、世界")
        self.attach(tab, file_name)
        tab.screenshot(os.path.join(SHOTS, "webuser-iso-2022-jp-compose.png"))
        self.click(tab, "input[name=Send]", "!location.pathname.endsWith('/Compose.html')")
        self.assertIn("Message sent", tab.evaluate("document.body.innerText"))

        for round, expected in enumerate((subject, "Re: " + subject)):
            found = self.wait_inbox(box, round + 1)
            raw = box.fetch(found[-1], "(RFC822)")[1][0][1]
            self.assertEqual(message_problems(raw), [], raw.decode("latin-1"))
            message = email.message_from_bytes(raw, policy=STRICT)
            self.assertEqual(str(message["Subject"]), expected)
            if round == 0:
                self.assertEqual([(a.display_name, a.username) for a in message["To"].addresses],
                                 [(name, "jo") for name in names])
                self.assertEqual([a.get_filename() for a in message.iter_attachments()], [file_name])
                uid = box.fetch(found[-1], "(UID)")[1][0].decode().split("UID ")[1].rstrip(")")
                home = tab.evaluate("location.href").rsplit("/", 1)[0] + "/"
                tab.open(home + "Message/INBOX/%s.html" % uid)
                self.check_dom(tab, [subject] + names, "message page")
                tab.screenshot(os.path.join(SHOTS, "webuser-iso-2022-jp-message.png"))
                self.click(tab, 'a[href*="Operation=Reply&"]', "document.title == 'Compose'")
                self.assertEqual(tab.evaluate("document.querySelector('input[name=Subject]').value"), "Re: " + subject)
                tab.screenshot(os.path.join(SHOTS, "webuser-iso-2022-jp-reply.png"))
                self.click(tab, "input[name=Send]", "!location.pathname.endsWith('/Compose.html')")
        self.assertEqual(tab.errors(), [])

    def test_a_session_in_iso_2022_kr_works_in_euc_kr(self):
        # Browsers neither show nor post ISO-2022-KR: a page labelled so is one replacement
        # character. A session whose Charset is that one shows and composes in EUC-KR.
        self.sites.cli("CREATEACCOUNT kai {Password = kai-pw;}",
                       'SETWEBUSER kai {UseUTF8Mode = Nothing; Charset = "ISO-2022-KR";}')
        box = self.imap("kai")
        tab = self.logged_in("kai")
        self.assertIn("You are logged in", tab.evaluate("document.body.innerText"))
        tab.screenshot(os.path.join(SHOTS, "webuser-iso-2022-kr-hello.png"))
        self.click(tab, 'a[href$="/Compose.html"]', "document.title == 'Compose'")
        self.assertEqual(tab.evaluate("document.characterSet"), "EUC-KR")
        subject, text = "한국어 제목입니다", "안녕하세요, 세계"
        self.type_into(tab, "input[name=To]", "김철수 <kai>")
        self.type_into(tab, "input[name=Subject]", subject)
        self.type_into(tab, "textarea[name=Body]", text)
        self.click(tab, "input[name=Send]", "!location.pathname.endsWith('/Compose.html')")
        raw = box.fetch(self.wait_inbox(box, 1)[-1], "(RFC822)")[1][0][1]
        self.assertEqual(message_problems(raw), [], raw.decode("latin-1"))
        message = email.message_from_bytes(raw, policy=STRICT)
        self.assertEqual(str(message["Subject"]), subject)
        self.assertEqual(message["To"].addresses[0].display_name, "김철수")
        self.assertEqual(message.get_body(("plain",)).get_content_charset(), "euc-kr")
        self.assertEqual(message.get_body(("plain",)).get_content().rstrip("\r\n"), text)
        home = tab.evaluate("location.href").rsplit("/", 1)[0] + "/"
        tab.open(home + "Message/INBOX/1.html")
        self.check_dom(tab, [subject, text, "김철수"], "message page")
        self.assertEqual(tab.errors(), [])

    def test_text_in_a_charset_no_form_posts_not_composing_in_utf8(self):
        # Composing in the account's charset, text in a charset without a conversion that no
        # form posts in here (Shift_JIS, EUC-JP, GB2312) shows on its own page, and the reply,
        # forward or draft goes in UTF-8: before, the page showed it as the account's charset
        # and sent its bytes labelled so.
        typed = "Très bien"
        for mode, account_charset, user in (("Reading", "iso-8859-1", "oli"), ("Nothing", "windows-1251", "pam")):
            self.sites.cli("CREATEACCOUNT %s {Password = %s-pw;}" % (user, user),
                           'SETWEBUSER %s {UseUTF8Mode = %s; Charset = "%s";}' % (user, mode, account_charset))
            box = self.imap(user)
            box.create("Drafts")
            tab = self.logged_in(user)
            home = tab.evaluate("location.href").replace("Hello.html", "")
            for label, codec, text, _ in OWN_CHARSETS[1:4]:
                with self.subTest(mode=mode, charset=label):
                    subject = "nopost-%s-%s" % (mode, label)
                    uid = self.own_charset_message(box, subject, label, codec, text)
                    quoted, body = self.reply_and_send(tab, box, home, uid, subject, typed, user, True,
                                                       "webuser-reply-nopost-%s-%s.png" % (mode, label))
                    self.assertIn("Zed <zed@elsewhere.test> wrote:\n> %s\n> line two" % text, quoted)
                    self.assertEqual(body.splitlines()[0], typed)
                    self.assertEqual(body.splitlines()[-2:], ["> " + text, "> line two"])
                    tab.open(home + "Compose.html?Operation=Forward&OrigMailbox=INBOX&OrigMessage=" + uid)
                    tab.wait_for("document.readyState == 'complete'")
                    self.check_dom(tab, [text], "forward page")
                    uid = self.own_charset_message(box, "draft-" + subject, label, codec, text, mailbox="Drafts",
                                                   flags="\\Draft")
                    tab.open(home + "Compose.html?Operation=EditDraft&OrigMailbox=Drafts&OrigMessage=" + uid)
                    tab.wait_for("document.readyState == 'complete'")
                    self.assertEqual(tab.evaluate("document.querySelector('textarea').value"), text + "\nline two\n")
                    tab.evaluate("document.querySelector('input[name=To]').value = %s; 1" % json.dumps(user))
                    self.click(tab, "input[name=Send]", "location.pathname.includes('/Message/')")
                    self.assertEqual(self.sent_text(box, "draft-" + subject)[1], text + "\nline two\n")
            self.assertEqual(tab.errors(), [])

    def test_address_book_names_on_a_compose_page_in_another_charset(self):
        # Names the Address Book page (UTF-8) stored, picked on a compose page in the account's
        # ISO-8859-1: shown as written, and sent in words of a charset that holds them.
        self.sites.cli("CREATEACCOUNT ray {Password = ray-pw;}",
                       'SETWEBUSER ray {UseUTF8Mode = Reading; Charset = "iso-8859-1";}')
        box = self.imap("ray")
        tab = self.logged_in("ray")
        address = tab.evaluate("document.body.innerText.match(/ray@\\S+/)[0]")
        home = tab.evaluate("location.href").replace("Hello.html", "")
        names = ["Zoë Müller", "山田 Zoë"]
        for name in names:
            tab.open(home + "AddressBook.html")
            self.type_into(tab, "input[name=NewBookEntry]", '"%s" <%s>' % (name, address))
            self.click(tab, "input[name=AddBook]", "document.title == 'Address Book'")
        tab.open(home + "Compose.html")
        self.click(tab, "input[name=OpenBook]", "document.title == 'Compose'")
        self.assertEqual(tab.evaluate("document.characterSet"), "windows-1252")
        options = "Array.from(document.querySelectorAll('select[name=Book] option'))"
        self.assertEqual(json.loads(tab.evaluate("JSON.stringify(%s.map(o => o.textContent))" % options)),
                         ["%s <%s>" % (name, address) for name in names])
        tab.evaluate("%s.forEach(o => o.selected = true); 1" % options)
        self.click(tab, "input[name=ToBook]", "document.title == 'Compose'")
        self.assertEqual(tab.evaluate("document.querySelector('input[name=To]').value"),
                         '"Zoë Müller" <%s>, =?utf-8?Q?=E5=B1=B1=E7=94=B0_Zo=C3=AB?= <%s>' % (address, address))
        self.type_into(tab, "input[name=Subject]", "book names")
        tab.screenshot(os.path.join(SHOTS, "webuser-book-names-latin1.png"))
        self.click(tab, "input[name=Send]", "!location.pathname.endsWith('/Compose.html')")
        message, _ = self.sent_text(box, "book names")
        self.assertEqual([a.display_name for a in message["To"].addresses], names)
        self.assertEqual(tab.errors(), [])

    def test_a_sender_named_in_a_charset_without_a_conversion_is_taken_whole(self):
        # Take Address keeps a name no conversion here reads (Shift_JIS) as its RFC 2047 words.
        # Picked from the book they go as words, not between quotes, where no mail reader
        # decodes them, so the message names the sender as written.
        self.sites.cli("CREATEACCOUNT uma {Password = uma-pw;}")
        box = self.imap("uma")
        tab = self.logged_in("uma")
        address = tab.evaluate("document.body.innerText.match(/uma@\\S+/)[0]")
        home = tab.evaluate("location.href").replace("Hello.html", "")
        name = "山田 太郎"
        word = "=?Shift_JIS?B?%s?=" % base64.b64encode(name.encode("shift_jis")).decode()
        message = "From: %s <%s>\r\nSubject: take me\r\n\r\nhello\r\n" % (word, address)
        self.assertEqual(box.append("INBOX", "", None, message.encode())[0], "OK")
        box.select("INBOX")
        found = box.search(None, "SUBJECT", '"take me"')[1][0].split()[-1]
        uid = box.fetch(found, "(UID)")[1][0].decode().split("UID ")[1].rstrip(")")
        tab.open(home + "Message/INBOX/%s.html" % uid)
        self.click(tab, "input[name=TakeAddress]", "document.body.innerText.includes('%s')" % address)
        tab.open(home + "Compose.html")
        self.click(tab, "input[name=OpenBook]", "document.title == 'Compose'")
        tab.evaluate("document.querySelector('select[name=Book] option').selected = true; 1")
        self.click(tab, "input[name=ToBook]", "document.title == 'Compose'")
        self.assertEqual(tab.evaluate("document.querySelector('input[name=To]').value"), "%s <%s>" % (word, address))
        self.type_into(tab, "input[name=Subject]", "book word")
        tab.screenshot(os.path.join(SHOTS, "webuser-book-words.png"))
        self.click(tab, "input[name=Send]", "!location.pathname.endsWith('/Compose.html')")
        sent, _ = self.sent_text(box, "book word")
        self.assertEqual([a.display_name for a in sent["To"].addresses], [name])
        self.assertEqual(tab.errors(), [])

    def test_a_reply_names_a_sender_whose_words_have_no_conversion(self):
        # Composing in UTF-8, a reply to ASCII text from a sender named in Shift_JIS or
        # ISO-2022-JP words shows its page in that charset, so the name reads in the "wrote:"
        # line and the To field; the browser posts them in UTF-8, so they arrive as written.
        self.sites.cli("CREATEACCOUNT vic {Password = vic-pw;}",
                       'SETWEBUSER vic {UseUTF8Mode = "Reading and Composing"; Charset = "utf-8";}')
        box = self.imap("vic")
        tab = self.logged_in("vic")
        address = tab.evaluate("document.body.innerText.match(/vic@\\S+/)[0]")
        home = tab.evaluate("location.href").replace("Hello.html", "")
        cases = (("Shift_JIS", "shift_jis", "山田 太郎", "hello there"), ("ISO-2022-JP", "iso-2022-jp", "鈴木 花子", "hello there"),
                 # The text in the words' charset too, so the page was in it already.
                 ("Shift_JIS", "shift_jis", "佐藤 次郎", "カタカナのテキスト"))
        for label, codec, name, text in cases:
            with self.subTest(label=label, text=text):
                word = "=?%s?B?%s?=" % (label, base64.b64encode(name.encode(codec)).decode())
                subject = "wrote line %s %d" % (label, len(text))
                message = ("From: %s <%s>\r\nSubject: %s\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: text/plain; charset=%s\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                           % (word, address, subject, label if not text.isascii() else "us-ascii")).encode()
                self.assertEqual(box.append("INBOX", "", None, message + text.encode(codec) + b"\r\n")[0], "OK")
                box.select("INBOX")
                found = box.search(None, "SUBJECT", '"%s"' % subject)[1][0].split()[-1]
                uid = box.fetch(found, "(UID)")[1][0].decode().split("UID ")[1].rstrip(")")
                tab.open(home + "Compose.html?Operation=Reply&OrigMailbox=INBOX&OrigMessage=" + uid)
                tab.wait_for("document.readyState == 'complete'")
                wrote = "%s <%s> wrote:" % (name, address)
                self.assertIn(wrote + "\n> " + text, tab.evaluate("document.querySelector('textarea').value"))
                self.assertEqual(tab.evaluate("document.querySelector('input[name=To]').value"),
                                 "%s <%s>" % (name, address))
                tab.screenshot(os.path.join(SHOTS, "webuser-reply-words-%s-%d.png" % (label, len(text))))
                self.click(tab, "input[name=Send]", "!location.pathname.endsWith('/Compose.html')")
                sent, body = self.sent_text(box, "Re: " + subject)
                self.assertIn(wrote + "\n> " + text, body)
                self.assertEqual([a.display_name for a in sent["To"].addresses], [name])
        self.assertEqual(tab.errors(), [])

    def test_reply_settings_texts_in_every_page_charset(self):
        # The quote sign and reply header the settings hold show as written on a page in any
        # charset, and so arrive in the reply: stored in UTF-8 (by a UTF-8 Settings page), in
        # ISO-8859-1 (by WebAdmin's pages), or in a Charset without a conversion (by a Settings
        # page in that charset). The command line takes its bytes as Latin-1 text.
        french = ("» ", "a écrit :")
        chinese = ("》 ", "寫道：")
        texts = lambda words, codec: ('ReplyQuote = "%s"; ReplyHeader = "^F %s";' % words).encode(codec).decode("latin-1")
        latin = ("ISO-8859-1", "iso-8859-1", "Grüße aus Köln", "Zoë")
        accounts = (
            ("ivy", texts(french, "utf-8"), french, (OWN_CHARSETS[0], OWN_CHARSETS[1], OWN_CHARSETS[4])),
            ("jay", 'UseUTF8Mode = Reading; Charset = "iso-8859-1";' + texts(french, "utf-8"), french, (latin,)),
            ("kim", texts(french, "latin-1"), french, (OWN_CHARSETS[0], latin)),
            ("ned", 'UseUTF8Mode = Nothing; Charset = "Big5";' + texts(chinese, "big5"), chinese, (OWN_CHARSETS[4],)),
        )
        for user, prefs, (quote, wrote), cases in accounts:
            self.sites.cli("CREATEACCOUNT %s {Password = %s-pw;}" % (user, user), "SETWEBUSER %s {%s}" % (user, prefs))
            box = self.imap(user)
            tab = self.logged_in(user)
            home = tab.evaluate("location.href").replace("Hello.html", "")
            for label, codec, text, name in cases:
                with self.subTest(user=user, charset=label):
                    subject = "texts-%s-%s" % (user, label)
                    uid = self.own_charset_message(box, subject, label, codec, text, name)
                    quoted, body = self.reply_and_send(tab, box, home, uid, subject, "ok", user,
                                                       shot="webuser-reply-texts-%s-%s.png" % (user, label))
                    expected = ["%s <zed@elsewhere.test> %s" % (name, wrote), quote + text, quote + "line two"]
                    self.assertIn("\n".join(expected), quoted)
                    self.assertEqual(body.splitlines()[-3:], expected)
            self.assertEqual(tab.errors(), [])

    def test_settings_page_keeps_texts_stored_in_iso_8859_1(self):
        # WebAdmin's pages store ISO-8859-1; the Settings page (UTF-8) shows those texts as
        # written, and an update of another preference stores them as the same characters.
        self.sites.cli("CREATEACCOUNT pia {Password = pia-pw;}",
                       'SETWEBUSER pia {ReplyQuote = "» "; ReplyHeader = "^F a écrit :"; Signature = "Zoë";}')
        tab = self.logged_in("pia")
        tab.open(tab.evaluate("location.href").replace("Hello.html", "Settings.html"))
        tab.wait_for("document.title == 'Settings'")
        values = "[...['ReplyQuote', 'ReplyHeader', 'Signature']].map(n => document.querySelector('[name=' + n + ']').value)"
        self.assertEqual(json.loads(tab.evaluate("JSON.stringify(%s)" % values)), ["» ", "^F a écrit :", "Zoë"])
        tab.evaluate("document.querySelector('select[name=MailerWidth]').selectedIndex = 0; 1")
        self.click(tab, "input[name=Update]", "document.body.innerText.includes('Updated')")
        self.assertEqual(json.loads(tab.evaluate("JSON.stringify(%s)" % values)), ["» ", "^F a écrit :", "Zoë"])
        self.assertEqual(tab.errors(), [])

    def test_real_name_on_pages_and_in_mail_of_other_charsets(self):
        # The account's real name shows as the compose page's sender on a page in any charset,
        # and is the sent message's: stored in UTF-8, or in ISO-8859-1 by WebAdmin's pages.
        # The command line takes its bytes as Latin-1 text.
        real = "Zoë 山田"
        self.sites.cli('CREATEACCOUNT lou {Password = lou-pw; RealName = "%s";}' % real.encode("utf-8").decode("latin-1"),
                       'SETWEBUSER lou {UseUTF8Mode = Reading; Charset = "iso-8859-1";}',
                       'CREATEACCOUNT mia {Password = mia-pw; RealName = "Zoë";}')
        cases = [("lou", real, None), ("lou", real, OWN_CHARSETS[0]), ("mia", "Zoë", OWN_CHARSETS[1])]
        for user, name, original in cases:
            with self.subTest(user=user, original=original and original[0]):
                box = self.imap(user)
                tab = self.logged_in(user)
                home = tab.evaluate("location.href").replace("Hello.html", "")
                subject = "name-%s-%s" % (user, original[0] if original else "new")
                if original:
                    label, codec, text, sender = original
                    uid = self.own_charset_message(box, subject, label, codec, text, sender)
                    tab.open(home + "Compose.html?Operation=Reply&OrigMailbox=INBOX&OrigMessage=" + uid)
                    subject = "Re: " + subject
                else:
                    tab.open(home + "Compose.html")
                    tab.evaluate("document.querySelector('input[name=Subject]').value = %s; 1" % json.dumps(subject))
                tab.wait_for("document.readyState == 'complete'")
                self.check_dom(tab, ['"%s" <%s@' % (name, user)], "compose page")
                tab.evaluate("document.querySelector('input[name=To]').value = %s; 1" % json.dumps(user))
                self.click(tab, "input[name=Send]", "!location.pathname.endsWith('/Compose.html')")
                message, _ = self.sent_text(box, subject)
                self.assertEqual(message["From"].addresses[0].display_name, name)
                self.assertEqual(tab.errors(), [])

    def test_alerts_typed_on_webadmin_show_as_typed_in_any_session_charset(self):
        # WebAdmin's page is ISO-8859-1: it stores an alert it can hold in Latin-1 and one with
        # a character beyond it in UTF-8. A session's alerts page shows both by their characters
        # in UTF-8, in ISO-8859-1 and in KOI8-R, which holds neither "ü" nor "☃".
        typed = ("Grüße aus Köln", "Schnee ☃ März")
        # The charset as the browser names it: an ISO-8859-1 page is read as windows-1252.
        sessions = (("ada", 'UseUTF8Mode = "Reading and Composing"; Charset = "utf-8";', "utf-8"),
                    ("bea", 'UseUTF8Mode = Nothing; Charset = "ISO-8859-1";', "windows-1252"),
                    ("cid", 'UseUTF8Mode = Nothing; Charset = "KOI8-R";', "KOI8-R"))
        self.sites.cli("CREATEDOMAIN alerts.test")
        for user, prefs, _ in sessions:
            self.sites.cli("CREATEACCOUNT %s@alerts.test {Password = %s-pw;}" % (user, user),
                           "SETWEBUSER %s@alerts.test {%s}" % (user, prefs))
        admin = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(admin.close)
        self.assertEqual(admin.open("http://127.0.0.1:%d/Domains/alerts.test/Alerts.html" % self.sites.admin), 200)
        for text in typed:
            self.type_into(admin, "input[name=Text]", text)
            self.click(admin, "input[name=Post]")
        for user, _, charset in sessions:
            with self.subTest(user=user):
                tab = self.browser.page()
                self.addCleanup(tab.close)
                tab.open(self.base + "/")
                self.type_into(tab, "#username", user + "@alerts.test")
                self.type_into(tab, "#password", user + "-pw")
                tab.evaluate("document.forms[0].submit(); 1")
                tab.wait_for("location.pathname.endsWith('/Alerts.html') && document.readyState == 'complete'")
                self.assertEqual(tab.evaluate("document.characterSet").lower(), charset.lower())
                self.check_dom(tab, typed, "alerts page")
                tab.screenshot(os.path.join(SHOTS, "webuser-alerts-%s.png" % charset))
                self.assertEqual(tab.errors(), [])

    def test_forward_and_draft_in_a_charset_without_a_table(self):
        box = self.imap("eve")
        tab = self.logged_in("eve")
        home = tab.evaluate("location.href").replace("Hello.html", "")
        label, codec, text, _ = OWN_CHARSETS[1]
        # The forward page shows the original in its charset; the original goes as it was stored.
        uid = self.own_charset_message(box, "fwd-own", label, codec, text)
        tab.open(home + "Compose.html?Operation=Forward&OrigMailbox=INBOX&OrigMessage=" + uid)
        tab.wait_for("document.readyState == 'complete'")
        self.check_dom(tab, [text], "forward page")
        tab.evaluate("document.querySelector('input[name=To]').value = 'eve'; 1")
        self.click(tab, "input[name=Send]", "location.pathname.includes('/Message/')")
        message, _ = self.sent_text(box, "Fwd: fwd-own")
        inner = next(part for part in message.iter_attachments() if part.get_content_type() == "message/rfc822")
        self.assertEqual(inner.get_content().get_content().replace("\r\n", "\n"), text + "\nline two\n")
        # A draft written in such a charset opens with its text, which is then sent as it reads.
        box.create("Drafts")
        uid = self.own_charset_message(box, "draft-own", label, codec, text, mailbox="Drafts", flags="\\Draft")
        tab.open(home + "Compose.html?Operation=EditDraft&OrigMailbox=Drafts&OrigMessage=" + uid)
        tab.wait_for("document.readyState == 'complete'")
        self.assertEqual(tab.evaluate("document.querySelector('textarea').value"), text + "\nline two\n")
        tab.evaluate("document.querySelector('input[name=To]').value = 'eve'; 1")
        self.click(tab, "input[name=Send]", "location.pathname.includes('/Message/')")
        _, body = self.sent_text(box, "draft-own")
        self.assertEqual(body, text + "\nline two\n")

    def test_an_older_compose_page_stays_in_utf8(self):
        # A domain's own Compose page from before the form named its posting charset apart
        # ("^u") posts in the page's charset: such a reply stays a UTF-8 page, so that what the
        # user types still arrives as typed.
        name = "fay@old.test"
        self.sites.cli("CREATEDOMAIN old.test", "CREATEACCOUNT %s {Password = %s-pw;}" % (name, name))
        stock = os.path.join(os.environ["PELUM_SOURCE_DIR"], "web/interface/WebUser/Account/Compose.html")
        folder = os.path.join(self.sites.server.base, "Domains", "old.test", "WebUser", "Account")
        os.makedirs(folder, exist_ok=True)
        with open(stock, encoding="utf-8") as f, open(os.path.join(folder, "Compose.html"), "w", encoding="utf-8") as out:
            out.write(f.read().replace('accept-charset="^u"', 'accept-charset="^="'))
        box = self.imap(name)
        label, codec, text, _ = OWN_CHARSETS[1]
        uid = self.own_charset_message(box, "older-page", label, codec, text)
        tab = self.logged_in(name)
        tab.open(tab.evaluate("location.href").replace("Hello.html", "Compose.html?Operation=Reply&OrigMailbox=INBOX"
                                                                     "&OrigMessage=" + uid))
        tab.wait_for("document.readyState == 'complete'")
        self.assertEqual(tab.evaluate("document.characterSet"), "UTF-8")
        tab.evaluate("document.querySelector('textarea').value = %s; document.querySelector('input[name=To]').value"
                     " = %s; 1" % (json.dumps(TYPED), json.dumps(name)))
        self.click(tab, "input[name=Send]", "location.pathname.includes('/Message/')")
        _, body = self.sent_text(box, "Re: older-page")
        self.assertEqual(body.rstrip("\n"), TYPED)

    def latin1_session(self, user):
        """A tab logged in as a new account whose pages are in ISO-8859-1, and its session's URL."""
        self.sites.cli("CREATEACCOUNT %s {Password = %s-pw;}" % (user, user),
                       'SETWEBUSER %s {UseUTF8Mode = Nothing; Charset = "ISO-8859-1";}' % user)
        tab = self.logged_in(user)
        return tab, tab.evaluate("location.href").replace("Hello.html", "")

    def test_a_latin1_page_posts_what_the_browser_typed(self):
        # Browsers read a page labelled ISO-8859-1 as windows-1252 and post its forms so: "€",
        # "–" and the curly quotes come as bytes 0x80 to 0x9F, which in ISO-8859-1 are control
        # characters. The mail, a signature and a name kept in the account's charset and the
        # mailbox name keep the characters typed.
        typed = "Preis 5 € – „gut“, Grüße œ"
        tab, home = self.latin1_session("wes")
        tab.open(home + "Settings.html")
        self.assertEqual(tab.evaluate("document.characterSet"), "windows-1252")
        self.type_into(tab, "textarea[name=Signature]", "-- " + typed)
        self.click(tab, "input[name=Update]", "document.body.innerText.includes('Updated')")
        tab.open(home + "AddressBook.html")
        self.type_into(tab, "input[name=NewBookEntry]", "Zoë „Z“ – € <zoe@example.test>")
        self.click(tab, "input[name=AddBook]", "document.title == 'Address Book'")
        self.assertEqual(tab.evaluate("document.querySelector('select[name=Book] option').textContent"),
                         "Zoë „Z“ – € <zoe@example.test>")
        tab.open(home + "Compose.html")
        self.type_into(tab, "input[name=To]", "wes")
        self.type_into(tab, "input[name=Subject]", typed)
        tab.evaluate("document.querySelector('textarea[name=Body]').focus();"
                     "document.querySelector('textarea[name=Body]').setSelectionRange(0, 0); 1")
        tab.send("Input.insertText", {"text": typed})
        tab.screenshot(os.path.join(SHOTS, "webuser-latin1-compose.png"))
        self.click(tab, "input[name=Send]", "location.pathname.endsWith('/Hello.html')")
        box = self.imap("wes")
        numbers = self.wait_inbox(box, 1)
        raw = box.fetch(numbers[0], "(RFC822)")[1][0][1]
        self.assertEqual(message_problems(raw), [])
        message = email.message_from_bytes(raw, policy=STRICT)
        self.assertEqual(str(message["Subject"]), typed)
        self.assertEqual(message.get_body(("plain",)).get_content().splitlines(), [typed, "-- " + typed])

        tab.open(home + "Mailboxes.html")
        self.type_into(tab, "input[name=NewName]", "Büro €")
        self.click(tab, "input[name=Create]", "document.body.innerText.includes('Created')")
        tab.screenshot(os.path.join(SHOTS, "webuser-latin1-mailboxes.png"))
        # "Büro €" in IMAP's modified UTF-7.
        self.assertTrue(any(line.endswith(b'"B&APw-ro &IKw-"') for line in box.list()[1]), box.list()[1])
        self.assertEqual(tab.errors(), [])

    def test_a_real_name_kept_in_latin1_survives_a_settings_update(self):
        # WebAdmin's pages (and the CLI here) keep the real name in ISO-8859-1: the UTF-8
        # Settings page shows the default From with its letters, and an update of the signature
        # alone leaves the From address following the real name.
        self.sites.cli('CREATEACCOUNT rea {Password = rea-pw; RealName = "Zoë Ünal";}')
        tab = self.logged_in("rea")
        home = tab.evaluate("location.href").replace("Hello.html", "")
        tab.open(home + "Settings.html")
        self.assertEqual(tab.evaluate("document.characterSet"), "UTF-8")
        self.assertTrue(tab.evaluate("document.querySelector('input[name=UserFrom]').value").startswith('"Zoë Ünal" <rea@'))
        self.type_into(tab, "textarea[name=Signature]", "-- Zoë")
        self.click(tab, "input[name=Update]", "document.body.innerText.includes('Updated')")
        tab.screenshot(os.path.join(SHOTS, "webuser-settings-latin1-real-name.png"))
        session = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            self.assertNotIn("UserFrom", session.value("GETWEBUSER rea"))
        finally:
            session.close()
        self.assertTrue(tab.evaluate("document.querySelector('input[name=UserFrom]').value").startswith('"Zoë Ünal" <rea@'))

    def test_a_compose_form_sent_after_another_tab_chose_utf8(self):
        # The form of a page in ISO-8859-1 posts in windows-1252 even once another tab has made
        # the session compose in UTF-8: its text still goes as typed, never labelled UTF-8.
        typed = "Grüße 5 € – ok"
        tab, home = self.latin1_session("ivo")
        tab.open(home + "Compose.html")
        other = self.browser.page()
        self.addCleanup(other.close)
        other.open(home + "Settings.html")
        other.evaluate("var s = document.querySelector('select[name=UseUTF8Mode]');"
                       "s.value = Array.from(s.options).find(o => o.textContent.trim() == 'Reading and Composing').value; 1")
        self.click(other, "input[name=Update]", "document.body.innerText.includes('Updated')")
        self.type_into(tab, "input[name=To]", "ivo")
        self.type_into(tab, "input[name=Subject]", typed)
        self.type_into(tab, "textarea[name=Body]", typed)
        self.click(tab, "input[name=Send]", "location.pathname.endsWith('/Hello.html')")
        message, body = self.sent_text(self.imap("ivo"), "ok")
        self.assertEqual((str(message["Subject"]), body.rstrip("\n")), (typed, typed))

    def test_mailto_link_opens_compose_filled_in(self):
        box = self.imap("bob")
        text = (b"From: bob@elsewhere.test\r\nSubject: write to carl\r\n\r\nAsk mailto:carl@elsewhere.test"
                b"?subject=join%20news&cc=dan@elsewhere.test&body=subscribe%20news%0D%0Athanks today.\r\n")
        self.assertEqual(box.append("INBOX", "", None, text)[0], "OK")
        box.select("INBOX")
        uid = box.fetch(box.search(None, "SUBJECT", '"write to carl"')[1][0].split()[-1], "(UID)")[1][0]
        uid = uid.decode().split("UID ")[1].rstrip(")")
        tab = self.logged_in("bob")
        tab.open(tab.evaluate("location.href").replace("Hello.html", "Message/INBOX/%s.html" % uid))
        tab.wait_for("document.readyState == 'complete'")
        self.click(tab, 'a[href*="Compose.html?To="]', "document.title == 'Compose'")
        # The link's fields and its text fill the form.
        shown = json.loads(tab.evaluate("JSON.stringify(['To', 'Cc', 'Subject'].map(n => document.querySelector("
                                        "'input[name=' + n + ']').value).concat(document.querySelector('textarea').value))"))
        self.assertEqual(shown, ["carl@elsewhere.test", "dan@elsewhere.test", "join news", "subscribe news\nthanks"])
        tab.screenshot(os.path.join(SHOTS, "webuser-mailto-compose.png"))

    def test_column_editor_changes_the_inbox(self):
        box = self.imap("carl")
        for subject in ("bravo", "alpha", "charlie"):
            message = ("From: x@elsewhere.test\r\nSubject: %s\r\n\r\nx\r\n" % subject).encode()
            self.assertEqual(box.append("INBOX", "", None, message)[0], "OK")
        tab = self.logged_in("carl")
        # The INBOX first, so that the change reaches a mailbox the session already opened.
        base = tab.evaluate("location.href").replace("Hello.html", "")
        tab.open(base + "Mailbox/INBOX.html")
        self.assertIn("Size", tab.evaluate("[...document.querySelectorAll('th')].map(t => t.innerText).join('|')"))
        tab.open(base + "Settings.html")
        tab.wait_for("document.title == 'Settings'")
        tab.evaluate("document.querySelector('select[name=Def-Columns]').scrollIntoView(); 1")
        tab.screenshot(os.path.join(SHOTS, "webuser-settings-default-columns.png"))
        self.assertEqual(tab.evaluate("[...document.querySelectorAll('select[name=Column]')].length"), 0)
        # The stock sort column (From) is the one marked.
        self.assertEqual(tab.evaluate("[...document.querySelectorAll('input[name=SortCol]')].findIndex(r => r.checked)"), 1)
        # The stock columns are the defaults; "Custom" makes them the account's own to edit.
        tab.evaluate("document.querySelector('select[name=Def-Columns]').value = '1'; 1")
        self.click(tab, "input[name=Update]", "document.body.innerText.includes('Updated')")
        columns = tab.evaluate("[...document.querySelectorAll('select[name=Column]')].map(s => s.value)")
        self.assertEqual(columns, ["0", "1", "2", "3", "5", "6"])
        # Status, Subject, From, Received; sorted by Subject (the second).
        tab.evaluate("var s = document.querySelectorAll('select[name=Column]');"
                     "[0, 2, 1, 5, 6, 6].forEach((v, i) => s[i].value = String(v));"
                     "document.querySelectorAll('input[name=SortCol]')[1].checked = true; 1")
        self.click(tab, "input[name=Update]", "document.body.innerText.includes('Updated')")
        tab.evaluate("document.querySelector('select[name=Def-Columns]').scrollIntoView(); 1")
        tab.screenshot(os.path.join(SHOTS, "webuser-settings-columns.png"))
        self.assertEqual(tab.evaluate("[...document.querySelectorAll('select[name=Column]')].map(s => s.value)"),
                         ["0", "2", "1", "5", "6"])
        tab.open(base + "Mailbox/INBOX.html")
        headings = tab.evaluate("[...document.querySelectorAll('th')].map(t => t.innerText.trim()).filter(t => t)")
        self.assertEqual(headings, ["Status", "Subject", "From", "Received"])
        subjects = tab.evaluate("[...document.querySelectorAll('table[border] tr')].slice(1).map(r => r.cells[2].innerText)")
        self.assertEqual(subjects, ["alpha", "bravo", "charlie"])
        tab.screenshot(os.path.join(SHOTS, "webuser-inbox-columns.png"))


if __name__ == "__main__":
    unittest.main()
