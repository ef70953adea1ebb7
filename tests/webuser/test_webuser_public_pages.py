"""The WebUser pages without a session on the real server: sign-up (on, off, from a refused
address, its error cases, a success landing in a session that imaplib confirms), password
recovery by a one-time link read from the recovery address's INBOX, the "Settings" and "Prefs"
preference stores with curl, "Certificate.cer" read by openssl and the guest directory page.
GET and token-less POST of sign-up and recovery change nothing."""

import email
import email.policy
import glob
import imaplib
import os
import re
import subprocess
import time
import unittest
import urllib.parse

from pelum_plist import read_plist, write_plist
from pelum_web import WebClient, WebSites, form_token, raw_request
from site_fixtures import add_imap, curl

DOMAIN = "pub.test"
JUMP = re.compile(r'URL=/Session/([^/"]+)/([^"]+)"')
REFUSAL = re.compile(r"<Font color=#CC0000>([^<]+)</FONT>")
LINK = re.compile(r"(http://\S+/Password\.html\?Reset=([0-9a-f]{40}))")



class PublicPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli("CREATEDOMAIN %s" % DOMAIN, "UPDATEDOMAIN %s {AutoSignup = YES; CertificateType = Server;}" % DOMAIN,
                      "CREATEDOMAIN off.test", "UPDATEDOMAIN off.test {CertificateType = No;}",
                      "CREATEDOMAIN nowebmail.test", "UPDATEDOMAIN nowebmail.test {AutoSignup = YES;}",
                      "SETACCOUNTDEFAULTS nowebmail.test {AccessModes = (Mail, POP, IMAP);}",
                      "CREATEDOMAIN nomob.test",
                      "UPDATEDOMAIN nomob.test {AutoSignup = YES; DomainAccessModes = (9, Mail, POP, IMAP, WebMail);}",
                      "CREATEACCOUNT keeper@%s {Password = keeper-pw;}" % DOMAIN,
                      "CREATEACCOUNT lost@%s {Password = lost-pw; PWDAllowed = YES; RecoverPassword = \"keeper@%s\";}"
                      % (DOMAIN, DOMAIN),
                      "CREATEACCOUNT plain@%s {Password = plain-pw;}" % DOMAIN,
                      # Its logins do not check its own password: a new one would change nothing.
                      "CREATEACCOUNT fixed@%s {Password = fixed-pw; UseAppPassword = NO; RecoverPassword = \"keeper@%s\";}"
                      % (DOMAIN, DOMAIN),
                      "CREATEACCOUNT nomail@%s {Password = nomail-pw; AccessModes = (Mail);}" % DOMAIN,
                      "CREATEACCOUNT indoor@%s {Password = indoor-pw; AccessModes = (9, Mail, WebMail);}" % DOMAIN,
                      # Names whose mail already goes somewhere.
                      "SETACCOUNTALIASES keeper@%s (kalias)" % DOMAIN,
                      "CREATEGROUP grp@%s {Members = (keeper);}" % DOMAIN,
                      "CREATEFORWARDER fwd@%s TO keeper@%s" % (DOMAIN, DOMAIN),
                      "CREATELIST team@%s FOR keeper" % DOMAIN)
        with open(cls.sites.server.path("Settings", "Router.data"), "w") as table:
            table.write("<root> = postmaster\n<mapped@%s> = keeper@%s\n" % (DOMAIN, DOMAIN))
        cls.imap_port = add_imap(cls.sites)  # restarts: the table is read
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def client(self, host=DOMAIN, source=None, **kw):
        return WebClient(self.sites.user, host_header=host, source=source, **kw)

    def account_exists(self, name, domain=DOMAIN):
        return os.path.isdir(self.sites.server.path("Domains", domain, name + ".macnt"))

    def imap(self, user, password):
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login(user, password)
        self.addCleanup(box.logout)
        return box

    # --- Sign-up --------------------------------------------------------------------------

    def test_signup_admission(self):
        request = b"GET /Signup.html HTTP/1.0\r\nHost: %s\r\n\r\n"
        # Sign-up off: a page saying there is none.
        self.assertTrue(raw_request(self.sites.user, request % b"off.test").startswith(b"HTTP/1.0 404 "))
        # A domain without Mobile refuses other clients and admits the server's own addresses.
        self.assertEqual(raw_request(self.sites.user, request % b"nomob.test", source="127.0.0.2"), b"")
        self.assertIn(b"200", raw_request(self.sites.user, request % b"nomob.test").split(b"\r\n")[0])
        self.assertIn(b"200", raw_request(self.sites.user, request % DOMAIN.encode()).split(b"\r\n")[0])

    def test_signup_errors_and_success(self):
        client = self.client()
        page = client.get("/Signup.html")
        self.assertEqual(page.status, 200)
        token = form_token(page.text)
        good = {"Signup": "Sign up", "username": "Newbie", "password1": "s3cret!", "password2": "s3cret!",
                "RealName": " New Person ", "ForgotPassword": " keeper@%s " % DOMAIN}
        # GET with the fields and a POST without the token create nothing.
        self.assertEqual(client.get("/Signup.html?" + urllib.parse.urlencode(good)).status, 200)
        self.assertEqual(client.post("/Signup.html", good).status, 403)
        self.assertFalse(self.account_exists("newbie"))
        for change, text in ((dict(password2="other"), "two passwords are not the same"),
                             (dict(password1="has blank", password2="has blank"), "password"),
                             (dict(username="a/b"), ""),
                             (dict(username="..x"), ""),
                             (dict(ForgotPassword="bad@@address"), ""),
                             (dict(RealName="New\r\nBcc: keeper@%s" % DOMAIN), "line breaks"),
                             (dict(ForgotPassword="nosuch@" + DOMAIN), "unknown user account")):
            answer = client.post("/Signup.html", dict(good, **change), token=token)
            self.assertEqual(answer.status, 200, change)
            self.assertRegex(answer.text, r"<Font color=#CC0000>[^<]+</FONT>", change)
            self.assertIn(text, answer.text)
            self.assertFalse(self.account_exists("newbie"), change)
        made = client.post("/Signup.html", good, token=token)
        self.assertIsNotNone(JUMP.search(made.text), made.text)
        self.assertTrue(self.account_exists("newbie"))
        self.assertIn("s3cret!", "s3cret!")  # the password itself never shows in the page
        self.assertNotIn("s3cret!", made.text)
        self.imap("newbie@" + DOMAIN, "s3cret!")
        settings = read_plist(self.sites.server.path("Domains", DOMAIN, "newbie.macnt", "account.settings"))
        self.assertEqual(settings["RecoverPassword"], "keeper@" + DOMAIN)
        self.assertEqual(settings["RealName"], "New Person")
        self.assertTrue(settings["Password"].startswith("\x02$6$"), settings["Password"])
        # Without a recovery address too.
        plain = client.post("/Signup.html", dict(good, username="plainer", ForgotPassword=""), token=token)
        self.assertIsNotNone(JUMP.search(plain.text), plain.text)
        self.assertTrue(self.account_exists("plainer"))

    def test_signup_gives_no_session_a_login_would_refuse(self):
        # The domain's new accounts have no WebMail: the account is made, but no session.
        client = self.client(host="nowebmail.test", source="127.0.0.7")
        token = form_token(client.get("/Signup.html").text)
        fields = {"Signup": "Sign up", "username": "nosession", "password1": "pw-1234x", "password2": "pw-1234x",
                  "RealName": "", "ForgotPassword": ""}
        answer = client.post("/Signup.html", fields, token=token)
        self.assertIsNone(JUMP.search(answer.text), answer.text)
        self.assertEqual(REFUSAL.findall(answer.text), ["access to this account is disabled"])
        self.assertTrue(self.account_exists("nosession", "nowebmail.test"))
        login = client.post("/", {"username": "nosession@nowebmail.test", "password": "pw-1234x"})
        self.assertIsNone(JUMP.search(login.text))

    def test_signup_refuses_reserved_and_taken_names(self):
        names = [
            # Role names of every domain.
            "postmaster", "abuse", "hostmaster", "webmaster", "security", "noc", "mailer-daemon", "root", "Abuse",
            # An account, its alias, a group, a forwarder, a list and its request and command
            # addresses, the listserver, a routing-table record, the system names, mail to all.
            "keeper", "kalias", "grp", "fwd", "team", "team-request", "team-off", "team-feed", "listserver",
            "mapped", "null", "spamtrap", "all"]
        # Ten attempts an address: each batch comes from its own.
        for index, name in enumerate(names):
            if index % 10 == 0:
                client = self.client(source="127.0.6.%d" % (index // 10 + 1))
                token = form_token(client.get("/Signup.html").text)
            with self.subTest(name=name):
                answer = client.post("/Signup.html", {"Signup": "Sign up", "username": name, "password1": "pw-1234x",
                                                      "password2": "pw-1234x", "RealName": "", "ForgotPassword": ""},
                                     token=token)
                self.assertEqual(REFUSAL.findall(answer.text), ["this name is not available"])
                self.assertIsNone(JUMP.search(answer.text))
                if name not in ("keeper",):
                    self.assertFalse(self.account_exists(name.lower()), name)
        self.imap("keeper@" + DOMAIN, "keeper-pw")

    def test_signup_attempts_are_limited_refused_ones_too(self):
        client = self.client(source="127.0.0.8")
        token = form_token(client.get("/Signup.html").text)
        fields = {"Signup": "Sign up", "password1": "pw-1234x", "password2": "pw-1234x", "RealName": "",
                  "ForgotPassword": ""}
        probes = [client.post("/Signup.html", dict(fields, username=name), token=token)
                  for name in ["keeper", "nosuch1", "postmaster", "a/b", "grp", "kalias", "fwd", "team", "abuse", "root"]]
        self.assertNotIn("too many requests", "".join(probe.text for probe in probes))
        # The eleventh is refused whatever it asks for, a free name with good passwords included.
        for name in ("keeper", "freename"):
            answer = client.post("/Signup.html", dict(fields, username=name), token=token)
            self.assertEqual(REFUSAL.findall(answer.text), ["too many requests from this address; try again later"],
                             name)
        self.assertFalse(self.account_exists("freename"))

    def test_overlong_passwords_are_refused_not_cut(self):
        client = self.client(source="127.0.0.9")
        token = form_token(client.get("/Signup.html").text)
        long_pw = "p" * 100 + "q"
        fields = {"Signup": "Sign up", "username": "longpw", "RealName": "", "ForgotPassword": ""}
        for one, two in ((long_pw, long_pw), ("p" * 100, long_pw)):
            answer = client.post("/Signup.html", dict(fields, password1=one, password2=two), token=token)
            self.assertEqual(REFUSAL.findall(answer.text), ["incorrect password string"])
            self.assertFalse(self.account_exists("longpw"))
        # The longest the form takes is kept whole.
        made = client.post("/Signup.html", dict(fields, password1="p" * 100, password2="p" * 100), token=token)
        self.assertIsNotNone(JUMP.search(made.text), made.text)
        self.imap("longpw@" + DOMAIN, "p" * 100)

    # --- Password recovery ----------------------------------------------------------------

    def wait_messages(self, box, count, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            box.select("INBOX")
            status, found = box.search(None, "ALL")
            numbers = found[0].split()
            if len(numbers) >= count:
                return numbers
            time.sleep(0.2)
        self.fail("only %d messages arrived" % len(numbers))

    def test_password_recovery_link(self):
        keeper = self.imap("keeper@" + DOMAIN, "keeper-pw")
        client = self.client(source="127.0.0.4")
        page = client.get("/Password.html")
        token = form_token(page.text)
        self.assertEqual(client.post("/Password.html", {"username": "lost", "Send": "Send"}).status, 403)
        # A page of another site, or one whose origin is hidden, posts in vain even with the token.
        for origin in ("http://evil.test", "null", "http://%s:1" % DOMAIN):
            refused = client.post("/Password.html", {"username": "lost", "Send": "Send"}, token=token,
                                  headers={"Origin": origin})
            self.assertEqual(refused.status, 403, origin)
        known = client.post("/Password.html", {"username": "lost", "Send": "Send"}, token=token)
        unknown = client.post("/Password.html", {"username": "nosuch", "Send": "Send"}, token=token)
        norecovery = client.post("/Password.html", {"username": "plain", "Send": "Send"}, token=token)
        self.assertIn("a link to set a new password has been E-mailed", known.text)
        self.assertEqual(known.text, unknown.text)
        self.assertEqual(known.text, norecovery.text)
        numbers = self.wait_messages(keeper, 1)
        status, data = keeper.fetch(numbers[-1], "(RFC822)")
        message = email.message_from_bytes(data[0][1])
        self.assertEqual(message["Subject"], "[+] Login information")
        self.assertEqual(message["X-request-from"], "127.0.0.4")
        body = message.get_payload()
        self.assertNotIn("lost-pw", body)
        link, reset = LINK.search(body).groups()
        self.assertTrue(link.startswith("http://%s/" % DOMAIN), link)
        # One message per account in ten minutes, and none for an account without its own password.
        client.post("/Password.html", {"username": "lost", "Send": "Send"}, token=token)
        fixed = client.post("/Password.html", {"username": "fixed", "Send": "Send"}, token=token)
        self.assertEqual(fixed.text, known.text)
        time.sleep(1)
        self.assertEqual(len(self.wait_messages(keeper, 1)), 1)

        form = client.get("/Password.html?Reset=" + reset)
        self.assertIn('name="SetPassword"', form.text)
        fields = {"Reset": reset, "password1": "n3w-pw", "password2": "n3w-pw", "SetPassword": "Set"}
        self.assertEqual(client.get("/Password.html?" + urllib.parse.urlencode(fields)).status, 200)
        self.assertEqual(client.post("/Password.html", fields).status, 403)
        # A password longer than the form takes is refused, and the link still works.
        overlong = dict(fields, password1="n" * 101, password2="n" * 101)
        self.assertIn("incorrect password string", client.post("/Password.html", overlong, token=token).text)
        done = client.post("/Password.html", fields, token=token)
        self.assertIn("the password has been changed", done.text)
        self.imap("lost@" + DOMAIN, "n3w-pw")
        # The link works once; a forged one never.
        for token_text in (reset, "0" * 40, reset[:-1] + ("0" if reset[-1] != "0" else "1")):
            again = client.post("/Password.html", dict(fields, Reset=token_text, password1="x-pw", password2="x-pw"),
                                token=token)
            self.assertIn("the link is not valid or has expired", again.text)
        self.imap("lost@" + DOMAIN, "n3w-pw")
        log = self.sites.server.log_text() + self.sites.server.stdout_text()
        self.assertIn("recovery link", log)
        self.assertIn("'fixed@%s' does not use its own password" % DOMAIN, log)
        for secret in ("n3w-pw", "lost-pw", reset):
            self.assertNotIn(secret, log)

    def test_a_recovery_link_ends_with_its_account_s_name(self):
        # A link asked for an account that is then deleted or renamed must not set the password
        # of a new account made under the old name.
        keeper = self.imap("keeper@" + DOMAIN, "keeper-pw")
        had = len(self.wait_messages(keeper, 0))
        names = ("gone", "moved")
        self.sites.cli(*["CREATEACCOUNT %s@%s {Password = old-pw; PWDAllowed = YES; RecoverPassword = \"keeper@%s\";}"
                         % (name, DOMAIN, DOMAIN) for name in names])
        client = self.client(source="127.0.0.6")
        token = form_token(client.get("/Password.html").text)
        for name in names:
            client.post("/Password.html", {"username": name, "Send": "Send"}, token=token)
        links = {}
        for number in self.wait_messages(keeper, had + 2)[had:]:
            body = email.message_from_bytes(keeper.fetch(number, "(RFC822)")[1][0][1]).get_payload()
            links[next(n for n in names if "account %s@" % n in body)] = LINK.search(body).group(2)
            keeper.store(number, "+FLAGS", "\\Deleted")
        keeper.expunge()  # the other recovery test counts the keeper's messages
        self.sites.cli("DELETEACCOUNT gone@" + DOMAIN, "RENAMEACCOUNT moved@%s INTO moved2@%s" % (DOMAIN, DOMAIN),
                       *["CREATEACCOUNT %s@%s {Password = new-pw; PWDAllowed = YES;}" % (n, DOMAIN) for n in names])
        for name in names:
            with self.subTest(name=name):
                fields = {"Reset": links[name], "password1": "taken-pw", "password2": "taken-pw", "SetPassword": "Set"}
                self.assertIn("the link is not valid or has expired",
                              client.post("/Password.html", fields, token=token).text)
                self.imap("%s@%s" % (name, DOMAIN), "new-pw")

    def test_recovery_flood_is_limited(self):
        client = self.client(source="127.0.0.5")
        token = form_token(client.get("/Password.html").text)
        answers = [client.post("/Password.html", {"username": "nosuch%d" % i, "Send": "Send"}, token=token).text
                   for i in range(11)]
        self.assertNotIn("too many requests", answers[9])
        self.assertIn("too many requests", answers[10])

    def test_recovery_message_header_is_seven_bit(self):
        # A recovery address with a name in other letters, as the sign-up form takes one: the
        # message may go out to any SMTP peer, so its To must not carry raw 8-bit bytes.
        stored = "Zoë Catcher <catcher@%s>" % DOMAIN
        self.sites.cli("CREATEACCOUNT catcher@%s {Password = catcher-pw;}" % DOMAIN,
                       'CREATEACCOUNT named@%s {Password = named-pw; PWDAllowed = YES; RecoverPassword = "%s";}'
                       % (DOMAIN, stored.encode("utf-8").decode("latin-1")))
        catcher = self.imap("catcher@" + DOMAIN, "catcher-pw")
        client = self.client(source="127.0.0.10")
        client.post("/Password.html", {"username": "named", "Send": "Send"},
                    token=form_token(client.get("/Password.html").text))
        number = self.wait_messages(catcher, 1)[-1]
        header = catcher.fetch(number, "(RFC822.HEADER)")[1][0][1]
        self.assertFalse(any(byte >= 0x80 for byte in header), header)
        message = email.message_from_bytes(header, policy=email.policy.default)
        self.assertEqual(str(message["To"]), stored)

    # --- The preference stores --------------------------------------------------------------

    def test_settings_realm(self):
        url = self.base + "/Settings/"
        host = ["-H", "Host: " + DOMAIN, "-u", "plain:plain-pw"]
        status, fields, _ = curl("-X", "PUT", "--data-binary", "a=1\n", *host, url + "client.prefs")
        self.assertEqual(status, 201)
        self.assertTrue(fields["location"][0].endswith("/Settings/client.prefs"))
        status, fields, body = curl(*host, url + "client.prefs")
        self.assertEqual((status, body), (200, b"a=1\n"))
        self.assertIn("last-modified", fields)
        self.assertIn(b"client.prefs", curl(*host, url + "index.html")[2])
        self.assertEqual(curl("-X", "MOVE", "-H", "Destination: /Settings/moved.prefs", *host, url + "client.prefs")[0], 201)
        status, _, body = curl("-X", "MOVE", "-H", "Destination: /Prefs/x", *host, url + "moved.prefs")
        self.assertEqual(status, 501)
        self.assertIn(b"Bad Destination", body)
        for bad in ("..%2Fx", "%2e%2e", "a%2Fb", ".hidden", "a%00b"):
            self.assertEqual(curl("-X", "PUT", "--data-binary", "x", *host, url + bad)[0], 501, bad)
        self.assertEqual(curl("-X", "DELETE", *host, url + "moved.prefs")[0], 204)
        self.assertEqual(curl(*host, url + "moved.prefs")[0], 404)
        # An empty file is stored as one.
        self.assertEqual(curl("-X", "PUT", "-H", "Content-Length: 0", *host, url + "empty.prefs")[0], 201)
        status, _, body = curl(*host, url + "empty.prefs")
        self.assertEqual((status, body), (200, b""))
        self.assertEqual(curl("-X", "DELETE", *host, url + "empty.prefs")[0], 204)
        self.assertEqual(curl("-H", "Host: " + DOMAIN, url + "x")[0], 401)
        self.assertEqual(curl("-H", "Host: " + DOMAIN, "-u", "nomail:nomail-pw", url + "x")[0], 401)
        # Without Mobile only from the server's own addresses, as at a login.
        indoor = ["-H", "Host: " + DOMAIN, "-u", "indoor:indoor-pw", url + "index.html"]
        self.assertEqual(curl(*indoor)[0], 200)
        self.assertEqual(curl("--interface", "127.0.0.2", *indoor)[0], 401)

    def test_prefs_realm(self):
        url = self.base + "/Prefs/"
        host = ["-H", "Host: " + DOMAIN, "-u", "keeper:keeper-pw"]
        self.assertEqual(curl(*host, url + "entry/attr")[0], 404)  # makes the data set
        found = glob.glob(self.sites.server.path("Domains", DOMAIN, "keeper.macnt", "*.dst"))
        self.assertTrue(found)
        self.sites.server.stop()
        data = read_plist(found[0])
        data.update({"entry": {"attr": "plain value", "page": "<!DOCTYPE html><p>x"},
                     "sub": {"#subset": {"inner": {"b": "deep"}}}})
        write_plist(found[0], data)
        self.sites._started()
        status, fields, body = curl(*host, url + "entry/attr")
        self.assertEqual((status, body), (200, b"plain value"))
        self.assertTrue(fields["content-type"][0].startswith("text/plain"))
        status, fields, _ = curl(*host, url + "entry/page")
        self.assertTrue(fields["content-type"][0].startswith("text/html"))
        self.assertEqual(curl(*host, url + "sub/inner/b")[2], b"deep")
        self.assertEqual(curl("-X", "PUT", "--data-binary", "x", *host, url + "entry/attr")[0], 501)
        for bad in ("..", "entry/..", "./entry/attr", "entry//attr", "entry/attr/", "sub/%2e%2e/b"):
            status, _, _ = curl("--path-as-is", *host, url + bad)
            self.assertEqual(status, 404, bad)
        status, _, _ = curl("-X", "MOVE", "-H", "Destination: /Settings/x", *host, url + "entry/attr")
        self.assertEqual(status, 500)
        status, _, _ = curl("-X", "MOVE", "-H", "Destination: /Prefs/other/copied", *host, url + "entry/attr")
        self.assertEqual(status, 201)
        self.assertEqual(curl(*host, url + "other/copied")[2], b"plain value")
        self.assertEqual(curl(*host, url + "entry/attr")[0], 404)
        self.assertEqual(curl("-X", "DELETE", *host, url + "other/copied")[0], 204)
        # Onto itself: refused, and the value stays; names differing in case are other names.
        status, _, _ = curl("-X", "MOVE", "-H", "Destination: /Prefs/entry/page", *host, url + "entry/page")
        self.assertEqual(status, 500)
        self.assertEqual(curl(*host, url + "entry/page")[2], b"<!DOCTYPE html><p>x")
        status, _, _ = curl("-X", "MOVE", "-H", "Destination: /Prefs/SUB/inner/b", *host, url + "sub/inner/b")
        self.assertEqual(status, 201)
        self.assertEqual((curl(*host, url + "sub/inner/b")[0], curl(*host, url + "SUB/inner/b")[2]), (404, b"deep"))
        self.assertEqual(curl(*host, url + "other/copied")[0], 404)
        self.assertEqual(curl("-H", "Host: " + DOMAIN, "-u", "nomail:nomail-pw", url + "entry/attr")[0], 401)

    # --- Certificate and directory -------------------------------------------------------

    def test_certificate_and_directory(self):
        status, fields, body = curl("-H", "Host: " + DOMAIN, self.base + "/Certificate.cer")
        self.assertEqual(status, 200)
        self.assertEqual(fields["content-type"], ["application/pkix-cert"])
        done = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-text"], input=body,
                              capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b"Certificate:", done.stdout)
        self.assertEqual(curl("-H", "Host: off.test", self.base + "/Certificate.cer")[0], 404)
        page = self.client().get("/Directory.html")
        self.assertEqual(page.status, 200)
        self.assertIn("The directory is not available.", page.text)


if __name__ == "__main__":
    unittest.main()
