"""The interface editor of a domain and the CLI's web-interface file commands, on the real
server: single files by curl (PUT 201, DELETE 204, GET of own and stock files), the refusals
(a domain administrator for the WebAdmin set, a file over 1 MiB, a broken "Strings.data"; nothing
stored), the editor's upload and removal forms (in chromium too: a ticked name removed whole,
a non-ASCII name uploaded kept as typed), and GET/PUT/DELETE/LISTWEBUSERINTERFACE over the PWD port with the same bytes back, binary ones too, and their WebAdmin forms, which need the
server right "ServerSettings"; a domain administrator's file opened by the postmaster in chromium
runs no script on the WebAdmin origin, nor, opened as a plain file of the site, on the WebUser
origin."""

import base64
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from pelum_browser import SHOTS, Browser
from pelum_pwd import PWDAdmin
from pelum_web import WebClient, WebSites, form_token

DADMIN_RIGHTS = ("Domain", "CanCreateWebPages")


class InterfaceEditor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.sites.cli("CREATEDOMAIN web.test",
                      "CREATEACCOUNT wadmin@web.test {Password = wadmin-pw;}",
                      "SETACCOUNTRIGHTS wadmin@web.test (%s)" % ", ".join(DADMIN_RIGHTS),
                      "CREATEACCOUNT plain@web.test {Password = plain-pw;}",
                      "SETACCOUNTRIGHTS plain@web.test (Domain)")
        cls.tmp = tempfile.mkdtemp(prefix="pelum-uploads-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def own_file(self, which, name):
        return self.sites.server.path("Domains", "web.test", which, name)

    def curl(self, who, password, method, path, data=None):
        url = "http://127.0.0.1:%d%s" % (self.sites.admin, path)
        args = ["curl", "-s", "-o", os.devnull, "-w", "%{http_code} %{errormsg}", "-u", "%s:%s" % (who, password)]
        if data is not None:
            source = os.path.join(self.tmp, "upload")
            with open(source, "wb") as f:
                f.write(data)
            args += ["-T", source]
        elif method != "GET":
            args += ["-X", method]
        run = subprocess.run(args + [url], capture_output=True, text=True, timeout=30)
        return int(run.stdout.split()[0])

    def raw(self, who, password, method, path, body=b"", headers=()):
        """body None sends no Content-Length at all."""
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.sites.admin, timeout=30)
        token = base64.b64encode(("%s:%s" % (who, password)).encode()).decode()
        fields = {"Authorization": "Basic " + token, **dict(headers)}
        if body is None:
            conn.putrequest(method, path)
            for name, value in fields.items():
                conn.putheader(name, value)
            conn.endheaders()
        else:
            conn.request(method, path, body=body, headers=fields)
        answer = conn.getresponse()
        data = answer.read()
        conn.close()
        return answer.status, answer.reason, data

    def pwd(self):
        return PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)

    def test_single_files_by_put_get_and_delete(self):
        pw = self.sites.password
        self.assertEqual(self.curl("postmaster", pw, "PUT", "/Domains/web.test/WebUser/hello.html",
                                   data=b"<P>own ^$ page</P>"), 201)
        status, _, data = self.raw("postmaster", pw, "GET", "/Domains/web.test/WebUser/hello.html")
        self.assertEqual((status, data), (200, b"<P>own ^$ page</P>"))
        status, _, stock = self.raw("postmaster", pw, "GET", "/Domains/web.test/WebAdmin/Accounts/AccountList.html")
        self.assertEqual(status, 200)
        self.assertIn(b"^U", stock)
        self.assertEqual(self.curl("postmaster", pw, "DELETE", "/Domains/web.test/WebUser/hello.html"), 204)
        self.assertFalse(os.path.exists(self.own_file("WebUser", "hello.html")))
        # A domain administrator with CanCreateWebPages changes WebUser files, never WebAdmin ones.
        self.assertEqual(self.curl("wadmin@web.test", "wadmin-pw", "PUT",
                                   "/Admin/web.test/Admin/WebUser/Account/mine.html", data=b"mine"), 201)
        self.assertTrue(os.path.exists(self.own_file(os.path.join("WebUser", "Account"), "mine.html")))
        status, reason, _ = self.raw("wadmin@web.test", "wadmin-pw", "PUT",
                                     "/Admin/web.test/Admin/WebAdmin/Settings/x.html", b"x")
        self.assertEqual((status, reason), (500, "you do not have the required access right"))
        self.assertFalse(os.path.exists(self.own_file(os.path.join("WebAdmin", "Settings"), "x.html")))
        status, reason, _ = self.raw("plain@web.test", "plain-pw", "PUT",
                                     "/Admin/web.test/Admin/WebUser/p.html", b"x")
        self.assertEqual(status, 500)
        self.assertEqual(self.curl("postmaster", pw, "PUT", "/Domains/web.test/WebAdmin/Settings/x.html",
                                   data=b"x"), 201)

    def test_refusals_store_nothing(self):
        pw = self.sites.password
        cases = [("big.html", b"x" * (1024 * 1024 + 1), "web interface file is too large"),
                 ("Strings.data", b"{ broken = ", "Strings.data is not a property list")]
        for name, body, reason in cases:
            with self.subTest(name=name):
                status, got, _ = self.raw("postmaster", pw, "PUT", "/Domains/web.test/WebUser/" + name, body)
                self.assertEqual((status, got), (500, reason))
                self.assertFalse(os.path.exists(self.own_file("WebUser", name)))
        self.assertEqual(self.curl("postmaster", pw, "PUT", "/Domains/web.test/WebUser/limit.html",
                                   data=b"y" * (1024 * 1024)), 201)
        for name in (".hidden", "a%5Cb", "a%2Fb"):
            status, _, _ = self.raw("postmaster", pw, "PUT", "/Domains/web.test/WebUser/" + name, b"x")
            self.assertEqual(status, 404, name)

    def test_an_empty_put_stores_an_empty_file(self):
        pw = self.sites.password
        cases = [("no type", b"", ()),
                 ("a type", b"", (("Content-Type", "text/html"),))]
        for label, body, headers in cases:
            with self.subTest(label):
                name = "empty-%s.html" % label.replace(" ", "-")
                self.addCleanup(os.remove, self.own_file("WebUser", name))
                status, reason, _ = self.raw("postmaster", pw, "PUT", "/Domains/web.test/WebUser/" + name,
                                             body, headers)
                self.assertEqual((status, reason), (201, "Created"))
                with open(self.own_file("WebUser", name), "rb") as f:
                    self.assertEqual(f.read(), b"")
        # No length at all is the client's fault, told as such.
        status, reason, _ = self.raw("postmaster", pw, "PUT", "/Domains/web.test/WebUser/unframed.html", None)
        self.assertEqual((status, reason), (411, "Illegal Parameter Value"))
        self.assertFalse(os.path.exists(self.own_file("WebUser", "unframed.html")))

    def test_index_upload_and_removal(self):
        web = WebClient(self.sites.admin, user="wadmin@web.test", password="wadmin-pw")
        path = "/Admin/web.test/Admin/WebUser/"
        page = web.get(path)
        self.assertEqual(page.status, 200)
        posted = web.post(path, {"Create": "1"}, token=form_token(page.text),
                          files={"Upload": ("C:/dir/up.html", b"uploaded")})
        self.assertIn("Created", posted.text)
        self.assertEqual(open(self.own_file("WebUser", "up.html"), "rb").read(), b"uploaded")
        self.assertIn('NAME="Mark"', posted.text)
        page = web.get(path)
        self.assertEqual(web.post(path, {"Remove": "1", "Mark": "up.html"}).status, 403)
        removed = web.post(path, {"Remove": "1", "Mark": "up.html"}, token=form_token(page.text))
        self.assertIn("Deleted", removed.text)
        self.assertFalse(os.path.exists(self.own_file("WebUser", "up.html")))
        admin_index = web.get("/Admin/web.test/Admin/WebAdmin/Accounts/")
        self.assertEqual(admin_index.status, 200)
        self.assertNotIn('NAME="Upload"', admin_index.text)

    def test_every_listed_folder_opens(self):
        web = WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
        cases = [("/Domains/web.test/WebAdmin/", ["Accounts/", "Monitors/", "Settings/"]),
                 ("/Domains/web.test/WebUser/", ["Account/", "Lists/"])]
        for index, expected in cases:
            with self.subTest(index=index):
                folders = re.findall(r'HREF="([^"]+/)"', web.get(index).text)
                # The Directory realm's templates are never a domain's own: no folder for them.
                self.assertEqual(folders, expected)
                for folder in folders:
                    self.assertEqual(web.get(index + folder).status, 200, folder)

    def test_cli_commands(self):
        session = self.pwd()
        try:
            data = bytes(range(256)) * 3
            encoded = base64.b64encode(data).decode()
            session.ok('PUTWEBUSERINTERFACE web.test FILE "Account/bin.gif" DATA "%s"' % encoded)
            back = session.value('GETWEBUSERINTERFACE web.test FILE "account/bin.gif"')
            self.assertEqual(base64.b64decode(back), data)
            listed = session.value('LISTWEBUSERINTERFACE web.test PATH "Account"')
            self.assertIn("bin.gif", listed)
            cases = [('GETWEBUSERINTERFACE web.test FILE "../x"', "Illegal Web Interface file name"),
                     ('PUTWEBUSERINTERFACE web.test FILE ".x" DATA "eA=="', "Illegal Web Interface file name"),
                     ('DELETEWEBUSERINTERFACE web.test FILE "a\\\\b"', "Illegal Web Interface file name"),
                     ('LISTWEBUSERINTERFACE web.test PATH "Other"', "illegal web interface file name"),
                     ('GETWEBUSERINTERFACE web.test', "Syntax Error"),
                     ('PUTWEBUSERINTERFACE web.test FILE "a.html"', "Syntax Error"),
                     ('GETWEBUSERINTERFACE FILE "a.html"', "unknown secondary domain name"),
                     ('CLEARWEBUSERCACHE web.test extra', "Syntax Error")]
            for command, reason in cases:
                with self.subTest(command=command):
                    self.assertEqual(session.refused(command), reason)
            session.ok("CLEARWEBUSERCACHE web.test")
            session.ok("CLEARCACHE web.test")
            session.ok('DELETEWEBUSERINTERFACE web.test FILE "Account/bin.gif"')
            self.assertNotIn("bin.gif", session.value('LISTWEBUSERINTERFACE web.test PATH "Account"'))
        finally:
            session.close()
        plain = PWDAdmin(self.sites.pwd, "plain@web.test", "plain-pw")
        try:
            self.assertEqual(plain.refused('PUTWEBUSERINTERFACE * FILE "a.html" DATA "eA=="'),
                             "you do not have the required access right")
            self.assertEqual(plain.refused("CLEARCACHE"), "you do not have the required access right")
        finally:
            plain.close()

    def test_webadmin_cli_commands(self):
        session = self.pwd()
        try:
            data = bytes(range(256)) * 5 + b"\r\n\x00end"
            encoded = base64.b64encode(data).decode()
            session.ok('PUTWEBADMININTERFACE web.test FILE "settings/bin.gif" DATA "%s"' % encoded)
            session.ok('PUTWEBADMININTERFACE web.test FILE "Top.html" DATA "%s"' %
                       base64.b64encode(b"<p>top</p>").decode())
            # The folder lands under the name the domain keeps, whatever case the line had.
            with open(self.own_file("WebAdmin", "Settings/bin.gif"), "rb") as f:
                self.assertEqual(f.read(), data)
            back = session.value('GETWEBADMININTERFACE web.test FILE "Settings/bin.gif"')
            self.assertEqual(base64.b64decode(back), data)
            self.assertIn("bin.gif", session.value('LISTWEBADMININTERFACE web.test PATH "Settings"'))
            top = session.value("LISTWEBADMININTERFACE web.test")
            self.assertIn("Top.html", top)
            self.assertIn("Settings", top)
            # The WebUser forms never see the WebAdmin folder.
            self.assertNotIn("Top.html", session.value("LISTWEBUSERINTERFACE web.test"))
            cases = [('GETWEBADMININTERFACE web.test FILE "../x"', "Illegal Web Interface file name"),
                     ('GETWEBADMININTERFACE web.test FILE "Account/x"', "Illegal Web Interface file name"),
                     ('PUTWEBADMININTERFACE web.test FILE ".x" DATA "eA=="', "Illegal Web Interface file name"),
                     ('PUTWEBADMININTERFACE web.test FILE "Settings/../../x" DATA "eA=="',
                      "Illegal Web Interface file name"),
                     ('PUTWEBADMININTERFACE web.test FILE "/etc/x" DATA "eA=="', "Illegal Web Interface file name"),
                     ('DELETEWEBADMININTERFACE web.test FILE "a\\\\b"', "Illegal Web Interface file name"),
                     ('LISTWEBADMININTERFACE web.test PATH "Lists"', "illegal web interface file name"),
                     ('LISTWEBADMININTERFACE web.test PATH "settings"', "illegal web interface file name"),
                     ('PUTWEBADMININTERFACE web.test FILE "a.html"', "Syntax Error"),
                     ('GETWEBADMININTERFACE FILE "a.html"', "unknown secondary domain name"),
                     ('DELETEWEBADMININTERFACE web.test FILE "a.html" extra', "Syntax Error")]
            for command, reason in cases:
                with self.subTest(command=command):
                    self.assertEqual(session.refused(command), reason)
            self.assertFalse(os.path.exists(self.own_file("WebAdmin", ".x")))
            session.ok('DELETEWEBADMININTERFACE web.test FILE "SETTINGS/bin.gif"')
            self.assertNotIn("bin.gif", session.value('LISTWEBADMININTERFACE web.test PATH "Settings"'))
            self.assertFalse(os.path.exists(self.own_file("WebAdmin", "Settings/bin.gif")))
        finally:
            session.close()
        # A domain administrator who may edit the domain's WebUser files lacks "ServerSettings".
        wadmin = PWDAdmin(self.sites.pwd, "wadmin@web.test", "wadmin-pw")
        try:
            wadmin.ok('PUTWEBUSERINTERFACE * FILE "mine.html" DATA "eA=="')
            for command in ('GETWEBADMININTERFACE * FILE "Top.html"',
                            'PUTWEBADMININTERFACE * FILE "Top.html" DATA "eA=="',
                            'DELETEWEBADMININTERFACE * FILE "Top.html"',
                            "LISTWEBADMININTERFACE *"):
                with self.subTest(command=command):
                    self.assertEqual(wadmin.refused(command), "you do not have the required access right")
            wadmin.ok('DELETEWEBUSERINTERFACE * FILE "mine.html"')
        finally:
            wadmin.close()
        with open(self.own_file("WebAdmin", "Top.html"), "rb") as f:
            self.assertEqual(f.read(), b"<p>top</p>")

    def editor_tab(self):
        browser = Browser()
        browser.start()
        self.addCleanup(browser.stop)
        tab = browser.page(authorization=("postmaster", self.sites.password))
        return tab, "http://127.0.0.1:%d/Domains/web.test/WebUser/" % self.sites.admin

    def remove_marked(self, tab, names):
        """Ticks the boxes of these names on the editor page shown and clicks "Remove Marked"."""
        tab.evaluate("""for (const box of document.querySelectorAll('input[name=Mark]'))
                            box.checked = %s.includes(box.value); 1""" % json.dumps(names))
        tab.evaluate("window.leaving = true; document.querySelector('input[name=Remove]').click(); 1")
        tab.wait_for("!window.leaving && document.readyState == 'complete'")

    def test_removal_by_the_form_takes_the_whole_name(self):
        # Two names alike in their first 99 bytes: only the one ticked goes.
        long_name = "n" * 150 + ".html"
        for name in (long_name, long_name[:99]):
            self.assertEqual(self.curl("postmaster", self.sites.password, "PUT",
                                       "/Domains/web.test/WebUser/" + name, data=b"x"), 201)
        tab, index = self.editor_tab()
        self.assertEqual(tab.open(index), 200)
        self.remove_marked(tab, [long_name])
        self.assertIn("Deleted", tab.evaluate("document.body.innerText"))
        self.assertFalse(os.path.exists(self.own_file("WebUser", long_name)))
        self.assertTrue(os.path.exists(self.own_file("WebUser", long_name[:99])))
        self.remove_marked(tab, [long_name[:99]])
        self.assertFalse(os.path.exists(self.own_file("WebUser", long_name[:99])))

    def test_remove_marked_with_nothing_ticked_says_so(self):
        self.assertEqual(self.curl("postmaster", self.sites.password, "PUT",
                                   "/Domains/web.test/WebUser/kept.html", data=b"x"), 201)
        self.addCleanup(lambda: os.path.exists(self.own_file("WebUser", "kept.html")) and
                        os.remove(self.own_file("WebUser", "kept.html")))
        tab, index = self.editor_tab()
        self.assertEqual(tab.open(index), 200)
        self.remove_marked(tab, [])
        tab.screenshot(os.path.join(SHOTS, "interface-editor-nothing-marked.png"))
        # The message line, above the listing (whose "DeletedLetter.gif" says nothing).
        message = tab.evaluate("document.body.innerText").split("Kind")[0]
        self.assertNotIn("Deleted", message)
        self.assertIn("No file was marked", message)
        self.assertTrue(os.path.exists(self.own_file("WebUser", "kept.html")))

    def test_strings_not_in_utf8_are_refused_every_way(self):
        latin1 = '{ Login = "Anmeldung f\u00fcr G\u00e4ste"; }'.encode("latin-1")
        utf8 = latin1.decode("latin-1").encode()
        reason = "Strings.data is not UTF-8 text"
        strings = self.own_file("WebUser", "Strings.data")
        status, got, _ = self.raw("postmaster", self.sites.password, "PUT", "/Domains/web.test/WebUser/Strings.data",
                                  latin1)
        self.assertEqual((status, got), (500, reason))
        self.assertFalse(os.path.exists(strings))
        web = WebClient(self.sites.admin, user="wadmin@web.test", password="wadmin-pw")
        path = "/Admin/web.test/Admin/WebUser/"
        posted = web.post(path, {"Create": "1"}, token=form_token(web.get(path).text),
                          files={"Upload": ("Strings.data", latin1)})
        self.assertIn(reason, posted.text)
        self.assertFalse(os.path.exists(strings))
        session = self.pwd()
        try:
            self.assertEqual(session.refused('PUTWEBUSERINTERFACE web.test FILE "Strings.data" DATA "%s"'
                                             % base64.b64encode(latin1).decode()), reason)
            self.assertFalse(os.path.exists(strings))
            session.ok('PUTWEBUSERINTERFACE web.test FILE "Strings.data" DATA "%s"' % base64.b64encode(utf8).decode())
            with open(strings, "rb") as f:
                self.assertEqual(f.read(), utf8)
            session.ok('DELETEWEBUSERINTERFACE web.test FILE "Strings.data"')
        finally:
            session.close()

    def test_a_non_ascii_name_uploaded_in_the_browser_stays_as_typed(self):
        name = "Grüße Ωmega.html"
        chosen = os.path.join(self.tmp, name)
        with open(chosen, "wb") as f:
            f.write("<P>Grüße</P>".encode())
        tab, index = self.editor_tab()
        self.assertEqual(tab.open(index), 200)
        field = tab.send("Runtime.evaluate", {"expression": "document.querySelector('input[name=Upload]')"})
        tab.send("DOM.setFileInputFiles", {"files": [chosen], "objectId": field["result"]["objectId"]})
        tab.evaluate("window.leaving = true; document.querySelector('input[name=Create]').click(); 1")
        tab.wait_for("!window.leaving && document.readyState == 'complete'")
        tab.screenshot(os.path.join(SHOTS, "interface-editor-upload.png"))
        self.assertIn("Created", tab.evaluate("document.body.innerText"))
        # On disk in UTF-8, as the WebUser site's links ask for it.
        self.assertIn(name.encode(), os.listdir(os.fsencode(self.own_file("WebUser", ""))))
        link = tab.evaluate("[...document.links].filter(a => a.textContent == %s).map(a => a.href)[0]"
                            % json.dumps(name))
        self.assertTrue(link, "the listing shows the name as typed")
        self.assertEqual(WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
                         .get(link[link.index("/Domains/"):]).body, "<P>Grüße</P>".encode())
        served = WebClient(self.sites.user, host_header="web.test").get("/" + urllib.parse.quote(name))
        self.assertEqual((served.status, served.body), (200, "<P>Grüße</P>".encode()))
        self.remove_marked(tab, [name])
        self.assertIn("Deleted", tab.evaluate("document.body.innerText"))
        self.assertNotIn(name.encode(), os.listdir(os.fsencode(self.own_file("WebUser", ""))))

    def test_a_domain_administrators_file_runs_nothing_on_the_webadmin_origin(self):
        page = (b"<HTML><HEAD><TITLE>plain</TITLE></HEAD><BODY><P>own page</P>"
                b"<FORM METHOD=POST ACTION=\"/Settings/General.html\"><INPUT NAME=\"Update\"></FORM>"
                b"<SCRIPT>document.title = 'ran:' + document.cookie;</SCRIPT></BODY></HTML>")
        self.assertEqual(self.curl("wadmin@web.test", "wadmin-pw", "PUT",
                                   "/Admin/web.test/Admin/WebUser/Account/trap.html", data=page), 201)
        path = "/Domains/web.test/WebUser/Account/trap.html"
        served = WebClient(self.sites.admin, user="postmaster", password=self.sites.password).get(path)
        self.assertEqual(served.status, 200)
        self.assertEqual(served.header("Content-Security-Policy"), "sandbox")
        # As stored: no form token of the postmaster's written into its form.
        self.assertEqual(served.body, page)
        browser = Browser()
        browser.start()
        self.addCleanup(browser.stop)
        tab = browser.page(authorization=("postmaster", self.sites.password))
        self.assertEqual(tab.open("http://127.0.0.1:%d%s" % (self.sites.admin, path)), 200)
        self.assertEqual(tab.evaluate("document.body.innerText.trim()"), "own page")
        self.assertEqual(tab.title(), "plain")
        self.assertEqual(tab.evaluate("self.origin"), "null")
        tab.screenshot(os.path.join(SHOTS, "interface-editor-file.png"))

    def test_a_domain_administrators_file_runs_nothing_on_the_webuser_origin(self):
        # Beside the sessions a script could frame a session page and read its ID and mail.
        page = (b"<HTML><HEAD><TITLE>plain</TITLE></HEAD><BODY><P>own page</P>"
                b"<SCRIPT>document.title = 'ran:' + location.href;</SCRIPT></BODY></HTML>")
        self.assertEqual(self.curl("wadmin@web.test", "wadmin-pw", "PUT",
                                   "/Admin/web.test/Admin/WebUser/trap.html", data=page), 201)
        self.addCleanup(self.curl, "wadmin@web.test", "wadmin-pw", "DELETE", "/Admin/web.test/Admin/WebUser/trap.html")
        browser = Browser(args=["--host-resolver-rules=MAP web.test 127.0.0.1"])
        browser.start()
        self.addCleanup(browser.stop)
        site = WebClient(self.sites.user, host_header="web.test")
        for path in ("/trap.html", "/Files/trap.html"):
            with self.subTest(path=path):
                tab = browser.page()
                self.addCleanup(tab.close)
                self.assertEqual(tab.open("http://web.test:%d%s" % (self.sites.user, path)), 200)
                self.assertEqual(tab.evaluate("document.body.innerText.trim()"), "own page")
                self.assertEqual(tab.title(), "plain")
                tab.screenshot(os.path.join(SHOTS, "webuser-interface-file.png"))
                served = site.get(path)
                self.assertIn("script-src 'none'", served.header("Content-Security-Policy") or "")
                # As stored, cached as a file.
                self.assertEqual(served.body, page)
                self.assertIsNotNone(served.header("Expires"))
        # Framed by the domain's own session page, it reads nothing of the session either.
        spy = b"<HTML><BODY><SCRIPT>top.document.title = 'leak:' + top.location.pathname;</SCRIPT></BODY></HTML>"
        self.assertEqual(self.curl("wadmin@web.test", "wadmin-pw", "PUT", "/Admin/web.test/Admin/WebUser/spy.html",
                                   data=spy), 201)
        hello = os.path.join(os.environ["PELUM_SOURCE_DIR"], "web", "interface", "WebUser", "Account", "Hello.html")
        with open(hello, "rb") as f:
            framing = re.sub(rb"(?i)</body>", b'<IFRAME SRC="/spy.html"></IFRAME></BODY>', f.read(), count=1)
        self.assertIn(b"/spy.html", framing)
        self.assertEqual(self.curl("wadmin@web.test", "wadmin-pw", "PUT",
                                   "/Admin/web.test/Admin/WebUser/Account/Hello.html", data=framing), 201)
        for name in ("spy.html", "Account/Hello.html"):
            self.addCleanup(self.curl, "wadmin@web.test", "wadmin-pw", "DELETE", "/Admin/web.test/Admin/WebUser/" + name)
        tab = browser.page()
        self.addCleanup(tab.close)
        self.assertEqual(tab.open("http://web.test:%d/" % self.sites.user), 200)
        tab.evaluate("document.getElementById('username').value = 'plain';"
                     "document.getElementById('password').value = 'plain-pw'; document.forms[0].submit(); 1")
        tab.wait_for("location.pathname.endsWith('/Hello.html') && document.readyState == 'complete' &&"
                     " document.querySelector('iframe') && document.querySelector('iframe').contentDocument &&"
                     " document.querySelector('iframe').contentDocument.readyState == 'complete'")
        self.assertFalse(tab.title().startswith("leak:"), tab.title())
        tab.screenshot(os.path.join(SHOTS, "webuser-interface-file-framed.png"))


if __name__ == "__main__":
    unittest.main()
