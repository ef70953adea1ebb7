"""Personal web sites on the real server: curl's PUT, GET, DELETE and MOVE under the site
prefix, the 401 of the index, the index page's upload and removal (and their tokens), the file
limit, the banner, hostile names; the same index in a WebUser session and on the WebAdmin
account page; and in headless Chromium a site's script runs in an opaque origin that reaches
neither the session cookie nor a session page. Screenshots go to the build tree."""

import email.utils
import html
import os
import re
import tempfile
import time
import unittest

from admin_pages import HOSTILE
from pelum_browser import SHOTS, Browser
from pelum_web import WebClient, WebSites, form_token, raw_request, split_response, webuser_login
from site_fixtures import curl

DOMAIN = "site.test"
SANDBOX = "sandbox allow-scripts allow-forms allow-popups"
BANNER = "<P class=banner>Hosted here</P>"


class PersonalSites(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli("CREATEDOMAIN %s" % DOMAIN,
                      "UPDATEDOMAIN %s {WebBanner = \"%s\";}" % (DOMAIN, BANNER.replace('"', '\\"')),
                      "CREATEACCOUNT john@%s {Password = john-pw;}" % DOMAIN,
                      "UPDATEACCOUNT john@%s {AddWebBanner = YES; MaxWebSize = unlimited; MaxWebFiles = \"-1\";}"
                      % DOMAIN,
                      "CREATEACCOUNT mary@%s {Password = mary-pw;}" % DOMAIN,
                      "CREATEACCOUNT boss@%s {Password = boss-pw;}" % DOMAIN,
                      "SETACCOUNTRIGHTS boss@%s (Domain)" % DOMAIN,
                      "CREATEACCOUNT noweb@%s {Password = noweb-pw; AccessModes = (Mail, WebMail);}" % DOMAIN,
                      "CREATEACCOUNT dadmin@%s {Password = dadmin-pw;}" % DOMAIN,
                      "SETACCOUNTRIGHTS dadmin@%s (Domain)" % DOMAIN,
                      "CREATEACCOUNT ann {Password = ann-pw;}",
                      "SETACCOUNTRIGHTS ann (Master)",
                      "UPDATEACCOUNT ann {MaxWebSize = unlimited; MaxWebFiles = \"-1\";}")
        # Host names the router maps to an account: one of this domain, one of the main domain.
        with open(cls.sites.server.path("Settings", "Router.data"), "w") as table:
            table.write("<LoginPage@www.john.test> = john@%s\n<LoginPage@www.ann.test> = ann\n" % DOMAIN)
        cls.sites.restart()
        cls.base = "http://127.0.0.1:%d" % cls.sites.user
        cls.web = os.path.join(cls.sites.server.base, "Domains", DOMAIN, "john.macnt", "account.web")

    def url(self, path):
        return self.base + path

    def host(self):
        return ["-H", "Host: " + DOMAIN]

    def stored(self):
        return sorted(os.listdir(self.web)) if os.path.isdir(self.web) else []

    def site(self, user=None, password=None):
        return WebClient(self.sites.user, host_header=DOMAIN, user=user, password=password)

    # --- curl: PUT, GET, DELETE, MOVE -----------------------------------------------------

    def test_put_get_delete_and_move_with_curl(self):
        with tempfile.NamedTemporaryFile(suffix=".txt") as f:
            f.write(b"plain text\n")
            f.flush()
            status, fields, _ = curl("-T", f.name, "-u", "john:john-pw", *self.host(), self.url("/~john/notes.txt"))
        self.assertEqual(status, 201)
        self.assertTrue(fields["location"][0].endswith("/~john/notes.txt"), fields)
        status, fields, body = curl(*self.host(), self.url("/~john/notes.txt"))
        self.assertEqual((status, body), (200, b"plain text\n"))
        self.assertEqual(fields["content-security-policy"], [SANDBOX])
        self.assertEqual(fields["x-content-type-options"], ["nosniff"])
        self.assertIn("last-modified", fields)
        # The account named with its domain needs no Host.
        self.assertEqual(curl(self.url("/~john@%s/notes.txt" % DOMAIN))[2], b"plain text\n")
        # The name as an encoder writes it, escapes and all.
        for escaped in ("/~john%%40%s/notes.txt" % DOMAIN, "/~%6aohn/notes.txt"):
            self.assertEqual(curl(*self.host(), self.url(escaped))[2], b"plain text\n", escaped)

        # The destination as a path, and as the absolute URI a WebDAV client sends.
        for source, destination, stored in (("notes.txt", "/~john/step.txt", "step.txt"),
                                             ("step.txt", "http://%s/~john/moved.txt" % DOMAIN, "moved.txt")):
            status, _, _ = curl("-X", "MOVE", "-H", "Destination: " + destination, "-u", "john:john-pw",
                                *self.host(), self.url("/~john/" + source))
            self.assertEqual(status, 201, destination)
            self.assertEqual(self.stored(), [stored])
        for bad in ("/~mary/x.txt", "/other/x.txt", "~john/x.txt", "/~john/a%2Fb", "/~john/..", "/~john/",
                    "http://other.test/~john/x.txt"):
            status, _, body = curl("-X", "MOVE", "-H", "Destination: " + bad, "-u", "john:john-pw",
                                   *self.host(), self.url("/~john/moved.txt"))
            self.assertEqual(status, 501, bad)
            self.assertIn(b"Bad Destination", body)
        self.assertEqual(self.stored(), ["moved.txt"])
        status, _, _ = curl("-X", "DELETE", "-u", "john:john-pw", *self.host(), self.url("/~john/moved.txt"))
        self.assertEqual(status, 204)
        self.assertEqual(self.stored(), [])
        self.assertEqual(curl(*self.host(), self.url("/~john/moved.txt"))[0], 404)

    def test_last_modified_is_never_after_the_date(self):
        # A file's own time is shown as it is; one ahead of the server's clock (stored a moment
        # ago, or copied in with a future time) is shown as the answer's date.
        with tempfile.NamedTemporaryFile(suffix=".txt") as f:
            f.write(b"dated\n")
            f.flush()
            self.assertEqual(curl("-T", f.name, "-u", "john:john-pw", *self.host(), self.url("/~john/dated.txt"))[0], 201)
        stored = os.path.join(self.web, "dated.txt")
        try:
            for mtime, shown in ((1577836800, "Wed, 01 Jan 2020 00:00:00 GMT"), (time.time() + 86400, None)):
                os.utime(stored, (mtime, mtime))
                status, fields, _ = curl(*self.host(), self.url("/~john/dated.txt"))
                self.assertEqual(status, 200)
                modified = email.utils.parsedate_to_datetime(fields["last-modified"][0])
                self.assertLessEqual(modified, email.utils.parsedate_to_datetime(fields["date"][0]))
                if shown:
                    self.assertEqual(fields["last-modified"][0], shown)
        finally:
            os.remove(stored)

    def test_site_of_a_host_the_router_maps_to_an_account(self):
        owner = self.site("john", "john-pw")
        self.assertEqual(owner.request("PUT", "/~john/host.txt", body=b"by host").status, 201)
        self.addCleanup(lambda: owner.request("DELETE", "/~john/host.txt"))
        site = WebClient(self.sites.user, host_header="www.john.test")
        self.assertEqual((site.get("/host.txt").status, site.get("/host.txt").body), (200, b"by host"))
        self.assertEqual(site.get("/index.html").status, 401)
        moved = WebClient(self.sites.user, host_header="www.john.test", user="john", password="john-pw")
        self.assertEqual(moved.request("MOVE", "/host.txt", headers={"Destination": "//host2.txt"}).status, 201)
        self.assertEqual(site.get("/host2.txt").body, b"by host")
        self.assertEqual(moved.request("MOVE", "/host2.txt", headers={"Destination": "//host.txt"}).status, 201)
        # An account of the main domain, named without a domain by the table.
        ann = WebClient(self.sites.user, host_header="www.ann.test", user="ann", password="ann-pw")
        self.assertEqual(ann.request("PUT", "/a.txt", body=b"main").status, 201)
        self.assertEqual(WebClient(self.sites.user, host_header="www.ann.test").get("/a.txt").body, b"main")
        self.assertEqual(ann.request("DELETE", "/a.txt").status, 204)

    def test_authorization_rules(self):
        status, fields, _ = curl(*self.host(), self.url("/~john/index.html"))
        self.assertEqual(status, 401)
        self.assertEqual(fields["www-authenticate"], ['Basic realm="~john"'])
        self.assertEqual(curl(*self.host(), self.url("/~john/INDEX.HTML"))[0], 401)
        # Changes always need the owner (or a domain administrator).
        for who in ([], ["-u", "mary:mary-pw"], ["-u", "john:wrong"]):
            status, _, _ = curl("-X", "PUT", "--data-binary", "x", *who, *self.host(), self.url("/~john/x.txt"))
            self.assertEqual(status, 401, who)
        status, _, _ = curl("-X", "PUT", "--data-binary", "boss", "-u", "boss:boss-pw", *self.host(),
                            self.url("/~john/boss.txt"))
        self.assertEqual(status, 201)
        self.assertEqual(curl("-X", "DELETE", "-u", "boss:boss-pw", *self.host(), self.url("/~john/boss.txt"))[0], 204)
        status, _, body = curl("-X", "PUT", "--data-binary", "x", "-u", "john:john-pw", *self.host(),
                               self.url("/~john/index.html"))
        self.assertEqual(status, 500)
        self.assertIn(b"the index.html object cannot be modified", body)
        # An empty file is an upload like any other; a PUT that states no length has no body.
        status, _, _ = curl("-X", "PUT", "-H", "Content-Length: 0", "-u", "john:john-pw", *self.host(),
                            self.url("/~john/empty.txt"))
        self.assertEqual(status, 201)
        self.assertEqual(os.path.getsize(os.path.join(self.web, "empty.txt")), 0)
        status, _, body = curl(*self.host(), self.url("/~john/empty.txt"))
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(curl("-X", "DELETE", "-u", "john:john-pw", *self.host(), self.url("/~john/empty.txt"))[0], 204)
        status, _, body = split_response(raw_request(self.sites.user, (
            "PUT /~john/none.txt HTTP/1.1\r\nHost: %s\r\nAuthorization: Basic am9objpqb2huLXB3\r\n"
            "Connection: close\r\n\r\n" % DOMAIN).encode()))
        self.assertEqual(status, 500)
        self.assertIn(b"no resource data specified", body)
        # An account without the WebSite service has no site, nor a login for one.
        for path in ("/~noweb/a.txt", "/~noweb/index.html"):
            status, _, body = curl(*self.host(), self.url(path))
            self.assertEqual(status, 404, path)
            self.assertIn(b"not enabled", body)
        self.assertEqual(curl(*self.host(), self.url("/~nobody/a.txt"))[0], 500)
        self.assertEqual(curl(*self.host(), self.url("/~john"))[0], 301)

    def test_moved_names_the_port_the_client_came_to(self):
        # An HTTP/1.0 client may send no Host: the address then names this server's own port,
        # not the default one; a Host header's port (or none) stays as the client wrote it.
        cases = [(self.sites.user, "/~john", None, "http://127.0.0.1:%d/~john/" % self.sites.user),
                 (self.sites.user, "/~john", DOMAIN, "http://%s/~john/" % DOMAIN),
                 (self.sites.user, "/~john", DOMAIN + ":81", "http://%s:81/~john/" % DOMAIN),
                 (self.sites.admin, "/Admin/" + DOMAIN, None,
                  "http://127.0.0.1:%d/Admin/%s/" % (self.sites.admin, DOMAIN))]
        for port, path, host, location in cases:
            with self.subTest(port=port, path=path, host=host):
                head = "GET %s HTTP/1.0\r\n%s\r\n" % (path, "Host: %s\r\n" % host if host else "")
                status, fields, _ = split_response(raw_request(port, head.encode()))
                self.assertEqual((status, fields.get("location")), (301, location))

    def test_banner_only_in_html(self):
        site = self.site("john", "john-pw")
        page = b"<!DOCTYPE html><HTML><!-- <body> --><HEAD><TITLE>t</TITLE></HEAD><Body class=\"x>y\">text</BODY></HTML>"
        self.assertEqual(site.request("PUT", "/~john/page.html", body=page).status, 201)
        self.assertEqual(site.request("PUT", "/~john/page.txt", body=page).status, 201)
        self.addCleanup(lambda: [site.request("DELETE", "/~john/" + n) for n in ("page.html", "page.txt")])
        served = WebClient(self.sites.user, host_header=DOMAIN).get("/~john/page.html")
        self.assertEqual(served.body, page.replace(b'y">', b'y">' + BANNER.encode()))
        self.assertEqual(WebClient(self.sites.user, host_header=DOMAIN).get("/~john/page.txt").body, page)

    def test_upload_limit_and_hostile_names(self):
        site = self.site("john", "john-pw")
        big = b"x" * (4 * 1024 * 1024 + 1)
        answer = site.request("PUT", "/~john/big.bin", body=big)
        self.assertEqual(answer.status, 500)
        self.assertIn(b"the file is too large", answer.body)
        self.assertNotIn("big.bin", self.stored())
        for raw in ("%2e%2e%2fx", "a%2Fb", "a%5Cb", "%2Ehidden", "a%00b", "a%0Ab", ".x"):
            answer = site.request("PUT", "/~john/" + raw, body=b"bad")
            self.assertEqual(answer.status, 500, raw)
            self.assertEqual(self.stored(), [], raw)
        # Names that are legal but hostile are stored, and show as text on the index.
        names = [name for name in HOSTILE if "/" not in name] + ["<b onclick=x>&amp;.html"]
        for i, name in enumerate(names):
            quoted = "".join("%%%02X" % b for b in name.encode())
            self.assertEqual(site.request("PUT", "/~john/" + quoted, body=b"v%d" % i).status, 201, name)
        index = site.get("/~john/index.html").text
        for name in names:
            self.assertIn(html.escape(name, quote=True).replace("^", "&#94;").replace("&#x27;", "&#39;"), index)
        self.assertNotIn("<b onclick", index)
        for name in names:
            quoted = "".join("%%%02X" % b for b in name.encode())
            self.assertEqual(site.request("DELETE", "/~john/" + quoted).status, 204)
        self.assertEqual(self.stored(), [])

    def test_replacing_a_file_at_the_limits(self):
        # At both limits a file can still be replaced: it gives back its place and its size.
        site = self.site("john", "john-pw")
        self.sites.cli("UPDATEACCOUNT john@%s {MaxWebSize = 21; MaxWebFiles = 2;}" % DOMAIN)
        self.addCleanup(lambda: self.sites.cli(
            "UPDATEACCOUNT john@%s {MaxWebSize = unlimited; MaxWebFiles = \"-1\";}" % DOMAIN))
        self.addCleanup(lambda: [site.request("DELETE", "/~john/" + n) for n in ("a.txt", "b.txt", "c.txt")])
        for name, body, status, text in (("a.txt", b"a" * 10, 201, None), ("b.txt", b"b" * 10, 201, None),
                                          ("c.txt", b"c", 500, b"too many files in the Web Site"),
                                          ("a.txt", b"A" * 10, 201, None), ("b.txt", b"B" * 4, 201, None),
                                          ("a.txt", b"A" * 18, 500, b"no Web Site space available"),
                                          ("a.txt", b"A" * 17, 201, None)):
            answer = site.request("PUT", "/~john/" + name, body=body)
            self.assertEqual(answer.status, status, (name, len(body)))
            if text is not None:
                self.assertIn(text, answer.body)
        self.assertEqual(self.stored(), ["a.txt", "b.txt"])
        self.assertEqual([os.path.getsize(os.path.join(self.web, n)) for n in self.stored()], [17, 4])

    def test_plus_in_a_path_is_itself(self):
        # Clients send "+" in a path as it is: the file keeps it, and the index's link (a blank
        # as "%20") leads back to the same file.
        site = self.site("john", "john-pw")
        self.assertEqual(site.request("PUT", "/~john/c++%20notes.txt", body=b"plus").status, 201)
        self.addCleanup(lambda: site.request("DELETE", "/~john/c++%20notes.txt"))
        self.assertEqual(self.stored(), ["c++ notes.txt"])
        self.assertEqual(WebClient(self.sites.user, host_header=DOMAIN).get("/~john/c++%20notes.txt").body, b"plus")
        link = re.search(r'HREF="([^"]*notes[^"]*)"', site.get("/~john/index.html").text).group(1)
        self.assertEqual(link, "c%2B%2B%20notes.txt")
        self.assertEqual(WebClient(self.sites.user, host_header=DOMAIN).get("/~john/" + link).body, b"plus")

    # --- The index page -----------------------------------------------------------------

    def test_index_upload_removal_and_tokens(self):
        site = self.site("john", "john-pw")
        page = site.get("/~john/index.html")
        self.assertEqual(page.status, 200)
        self.assertIn("<TD colspan=0>&nbsp;</TD>", page.text)
        self.assertIn("Unlimited", page.text)
        token = form_token(page.text)
        self.assertTrue(token)
        files = {"Upload": ("C:\\Users\\john\\report.txt", b"report body")}
        # GET with the fields, a POST without the token, another user's token: nothing happens.
        self.assertEqual(site.get("/~john/index.html?Create=1&File=x").status, 200)
        self.assertEqual(site.post("/~john/index.html", {"Create": "Upload"}, files=files).status, 403)
        self.assertEqual(self.stored(), [])
        # A Windows path as a quoted string (its backslashes quoted): stored under its last part.
        quoted = {"Upload": ("C:\\\\Users\\\\john\\\\report.txt", b"report body")}
        made = site.post("/~john/index.html", {"Create": "Upload"}, token=token, files=quoted).text
        self.assertIn("Created", made)
        self.assertEqual(self.stored(), ["report.txt"])
        self.assertIn('HREF="report.txt"', made)
        self.assertEqual(site.post("/~john/index.html", [("Remove", "x"), ("File", "report.txt")]).status, 403)
        self.assertEqual(self.stored(), ["report.txt"])
        gone = site.post("/~john/index.html", [("Remove", "x"), ("File", "report.txt")], token=token)
        self.assertIn("Deleted", gone.text)
        self.assertEqual(self.stored(), [])
        # A long name is removed whole, never a file named by its first part.
        long_name = "n" * 150 + ".txt"
        for name in (long_name, long_name[:100]):
            self.assertEqual(site.request("PUT", "/~john/" + name, body=b"v").status, 201)
        gone = site.post("/~john/index.html", [("Remove", "x"), ("File", long_name)], token=token)
        self.assertIn("Deleted", gone.text)
        self.assertEqual(self.stored(), [long_name[:100]])
        refused = site.post("/~john/index.html", [("Remove", "x"), ("File", "n" * 300)], token=token)
        self.assertIn("illegal name", refused.text)
        self.assertEqual(site.request("DELETE", "/~john/" + long_name[:100]).status, 204)
        # Over the limit through the form: refused on the page, nothing stored.
        big = {"Upload": ("big.bin", b"y" * (4 * 1024 * 1024 + 1))}
        refused = site.post("/~john/index.html", {"Create": "Upload"}, token=token, files=big)
        self.assertIn("the file is too large", refused.text)
        self.assertEqual(self.stored(), [])
        self.sites.cli("UPDATEACCOUNT john@%s {MaxWebFiles = 7;}" % DOMAIN)
        self.addCleanup(lambda: self.sites.cli("UPDATEACCOUNT john@%s {MaxWebFiles = \"-1\";}" % DOMAIN))
        self.assertIn("limits: 7 files", site.get("/~john/index.html").text)

    # --- Inside a session and on WebAdmin -----------------------------------------------

    def login(self, client, name, password):
        return webuser_login(client, name, password)

    def test_session_web_site_page(self):
        owner = self.site("john", "john-pw")
        self.assertEqual(owner.request("PUT", "/~john/s.html", body=b"<body><script>x=1</script>").status, 201)
        self.addCleanup(lambda: owner.request("DELETE", "/~john/s.html"))
        client = WebClient(self.sites.user)
        base = self.login(client, "john@" + DOMAIN, "john-pw")
        page = client.get(base + "WebSite/")
        self.assertEqual(page.status, 200)
        self.assertIn('HREF="s.html" TARGET="_blank"', page.text)
        token = form_token(page.text)
        served = client.get(base + "WebSite/s.html")
        self.assertEqual(served.body, b"<body><script>x=1</script>")
        self.assertIn(SANDBOX, served.header("Content-Security-Policy"))
        files = {"Upload": ("/home/john/n.txt", b"n")}
        self.assertEqual(client.post(base + "WebSite/", {"Create": "Upload"}, files=files).status, 403)
        self.assertIn("Created", client.post(base + "WebSite/", {"Create": "Upload"}, token=token, files=files).text)
        self.assertIn("n.txt", self.stored())
        owner.request("DELETE", "/~john/n.txt")

    def test_webadmin_web_site_page(self):
        owner = self.site("john", "john-pw")
        self.assertEqual(owner.request("PUT", "/~john/w.html", body=b"<body><form method=post></form>").status, 201)
        self.addCleanup(lambda: owner.request("DELETE", "/~john/w.html"))
        path = "/Domains/%s/Account/john/WebSite/" % DOMAIN
        admin = WebClient(self.sites.admin, user="ann", password="ann-pw")
        page = admin.get(path)
        self.assertEqual(page.status, 200, page.text)
        self.assertIn("w.html", page.text)
        served = admin.get(path + "w.html")
        self.assertEqual(served.body, b"<body><form method=post></form>")  # no token written in
        self.assertIn(SANDBOX, served.header("Content-Security-Policy"))
        self.assertTrue(served.header("Content-Disposition").startswith("attachment"))
        token = form_token(page.text)
        files = {"Upload": ("a.txt", b"a")}
        self.assertEqual(admin.post(path, {"Create": "Upload"}, files=files).status, 403)
        self.assertNotIn("a.txt", self.stored())
        self.assertIn("Created", admin.post(path, {"Create": "Upload"}, token=token, files=files).text)
        self.assertIn("a.txt", self.stored())
        gone = admin.post(path, [("Remove", "x"), ("File", "a.txt")], token=token)
        self.assertIn("Deleted", gone.text)
        self.assertNotIn("a.txt", self.stored())

    # --- Chromium: the site's script in an opaque origin ----------------------------------

    def test_site_script_runs_in_an_opaque_origin(self):
        owner = self.site("john", "john-pw")
        script = (b"<!DOCTYPE html><html><head><title>pending</title></head><body><p>Personal page</p><script>"
                  b"var c; try { c = document.cookie; } catch (e) { c = 'blocked'; }"
                  b"document.title = 'ran|' + self.origin + '|' + c;"
                  b"fetch(location.search.substring(1)).then(function (r) { return r.text(); })"
                  b".then(function (t) { document.title += '|read'; }, function () { document.title += '|refused'; });"
                  b"</script></body></html>")
        self.assertEqual(owner.request("PUT", "/~john/app.html", body=script).status, 201)
        self.addCleanup(lambda: owner.request("DELETE", "/~john/app.html"))
        browser = Browser()
        browser.start()
        self.addCleanup(browser.stop)
        tab = browser.page()
        self.assertEqual(tab.open(self.base + "/"), 200)
        tab.evaluate("document.getElementById('username').value='john@%s';"
                     "document.getElementById('password').value='john-pw';document.forms[0].submit(); 1" % DOMAIN)
        hello = tab.wait_for("location.href.includes('/Session/') && location.href")
        self.assertEqual(tab.open(self.base + "/~john@%s/app.html?%s" % (DOMAIN, hello)), 200)
        tab.wait_for("document.title.split('|').length > 3")
        ran, origin, cookie, fetched = tab.title().split("|")
        self.assertEqual((ran, origin, fetched), ("ran", "null", "refused"))
        self.assertIn(cookie, ("blocked", ""))
        self.assertEqual(tab.evaluate("self.origin"), "null")
        self.assertIn(BANNER.split(">")[1].split("<")[0], tab.evaluate("document.body.innerText"))
        tab.screenshot(os.path.join(SHOTS, "personal-site.png"))
        # The same file through WebAdmin is a sandboxed download, never a page of that origin.
        admin = WebClient(self.sites.admin, user="ann", password="ann-pw")
        served = admin.get("/Domains/%s/Account/john/WebSite/app.html" % DOMAIN)
        self.assertIn(SANDBOX, served.header("Content-Security-Policy"))
        self.assertTrue(served.header("Content-Disposition").startswith("attachment"))
        listing = browser.page(authorization=("ann", "ann-pw"))
        self.assertEqual(listing.open("http://127.0.0.1:%d/Domains/%s/Account/john/WebSite/" % (
            self.sites.admin, DOMAIN)), 200)
        listing.screenshot(os.path.join(SHOTS, "webadmin-website.png"))

    def test_stylesheet_applies_once_its_type_is_set(self):
        # As the docs tell an administrator: a ".css" file is refused by the browser until the
        # WebUser settings give the suffix its type.
        owner = self.site("john", "john-pw")
        page = b'<!DOCTYPE html><html><head><link rel="stylesheet" href="style.css"></head><body><p>Styled</p></body></html>'
        for name, body in (("styled.html", page), ("style.css", b"body { background: rgb(0, 128, 0) }")):
            self.assertEqual(owner.request("PUT", "/~john/" + name, body=body).status, 201)
            self.addCleanup(owner.request, "DELETE", "/~john/" + name)
        browser = Browser()
        browser.start()
        self.addCleanup(browser.stop)
        site, admin = browser.page(), browser.page(authorization=("ann", "ann-pw"))
        styled = self.base + "/~john@%s/styled.html" % DOMAIN
        background = "getComputedStyle(document.body).backgroundColor"

        def set_type(suffix, kind):
            # The suffix's row, else the empty one at the end; then Update as served.
            self.assertEqual(admin.open("http://127.0.0.1:%d/Settings/WebUser.html" % self.sites.admin), 200)
            admin.evaluate("""var rows = Array.from(document.querySelectorAll('input[name^="e"]'));
                var row = rows.find(e => e.value == %r) || rows.find(e => e.value == '');
                row.value = %r; document.getElementsByName('m' + row.name.substring(1))[0].value = %r;
                window.leaving = true; document.querySelector('input[name=Update]').click(); 1"""
                           % (suffix, suffix, kind))
            admin.wait_for("!window.leaving && document.readyState == 'complete'")
            self.assertIn("Updated", admin.evaluate("document.body.innerText"))

        self.assertEqual(site.open(styled), 200)
        self.assertNotEqual(site.evaluate(background), "rgb(0, 128, 0)")
        self.assertTrue(any("style.css" in e or "MIME" in e for e in site.errors()), site.errors())
        set_type("css", "text/css")
        self.addCleanup(set_type, "css", "")
        self.assertEqual(site.open(styled), 200)
        self.assertEqual(site.wait_for(background + " == 'rgb(0, 128, 0)' && " + background), "rgb(0, 128, 0)")
        site.screenshot(os.path.join(SHOTS, "personal-site-styled.png"))
        admin.screenshot(os.path.join(SHOTS, "webuser-settings-types.png"))


if __name__ == "__main__":
    unittest.main()
