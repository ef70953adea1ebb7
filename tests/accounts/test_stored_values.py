"""Values carrying line ends, quotes, backslashes, the property list's own punctuation, 8-bit and
UTF-8 bytes, a control byte, a NUL or many lines of text, written through each way in on one real
server: the PWD commands (an account's real name and rules, its WebUser settings, a domain and a
module setting), the WebAdmin account page, the WebUser settings and vacation pages, ACAP STORE
and an LDAP modify of a directory record. Each value reads back as written (a form's line ends as
LF), is cut to its setting's length between two UTF-8 characters, or is refused leaving the old
one; no other key or account appears, every settings file still reads, and after a restart the
last values are still there."""

import base64
import glob
import os
import re
import subprocess
import unittest

from pelum_acap import ACAPClient, Literal
from pelum_plist import read_plist
from pelum_pwd import PWDAdmin
from pelum_web import WebClient, WebSites, form_token, webuser_login

LONG = ('Ann "A" \\ ;}{)(=, caf\u00e9\r\nAccessModes = All;\n'.encode("utf-8")) * 400

# name: (bytes, refused).
VALUES = {
    "crlf": (b"x\r\nAccessModes = All", False),
    "lf": (b"x\nAccessModes = All;\n}", False),
    "cr": (b"x\rAccessModes = All;", False),
    "quote": (b'a"b";AccessModes=All;', False),
    "backslash": (b"a\\b\\", False),
    "punctuation": (b"a;b}{)(=,", False),
    "utf8": ("caf\u00e9 \u65e5\u672c".encode("utf-8"), False),
    "utf8 long": (("\u00e9" * 150).encode("utf-8"), False),
    "8bit": (b"\xff\xfe\x80", False),
    "tab": (b"x\ty", False),
    "control": (b"\x01\x1b", False),
    "nul": (b"a\x00b", True),
    "long": (LONG, False),
}


def quoted(value):
    """The property-list text of bytes: always quoted, every control byte escaped."""
    out = ['"']
    for byte in value:
        ch = chr(byte)
        if ch in '\\"':
            out.append("\\" + ch)
        elif byte < 0x20:
            out.append({"\n": "\\e", "\r": "\\r", "\t": "\\t"}.get(ch, "\\%03d" % byte))
        else:
            out.append(ch)
    return "".join(out + ['"'])


def text_of(value):
    return value.encode("latin-1")


def cut(value, limit):
    """The value cut to at most limit bytes, not inside a UTF-8 character."""
    while limit > 0 and limit < len(value) and value[limit] & 0xC0 == 0x80:
        limit -= 1
    return value[:limit]


def from_form(value):
    """What a form's text field keeps: its line ends as LF."""
    return value.replace(b"\r\n", b"\n").replace(b"\r", b"\n")


class StoredValues(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"ACAP": {}, "LDAP": {}}).start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}",
                      "UPDATEDIRECTORYINTEGRATION {DirectoryDomains = YES;}",
                      "CREATEDIRECTORYDOMAIN dir.test",
                      "CREATEACCOUNT ld@dir.test {Password = ld-pw;}")

    def cli(self, command):
        session = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            return session.ask(command) if not command.startswith("GET") else session.value(command)
        finally:
            session.close()

    # --- The ways in: write(value) answers whether it was taken; read() the stored bytes --------

    def ways(self):
        def text(value):
            return value.encode("latin-1") if value is not None else None

        def rule_text(name):
            rules = [rule for rule in self.cli("GETACCOUNTRULES ann") if rule[1] == name]
            return text(rules[0][3][0][1]) if rules else None

        web = WebClient(self.sites.user)
        base = webuser_login(web, "ann", "ann-pw")
        admin = WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
        acap = ACAPClient("127.0.0.1", self.sites.ports["ACAP"])
        self.addCleanup(acap.close)
        self.assertEqual(acap.login("ann", "ann-pw").status, "OK")

        def posted(path, fields):
            done = web.post(base + path, dict(fields, Update="Update"),
                            token=form_token(web.get(base + path).text))
            return done.status == 200 and "Updated" in done.text

        def cli_ok(command):
            return self.cli(command) == "200 OK"

        def ldap(value):
            change = (b"dn: uid=ld,cn=dir.test\nchangetype: modify\nreplace: description\n"
                      b"description:: " + base64.b64encode(value) + b"\n-\n")
            return self.ldap_tool("ldapmodify", [], change).returncode == 0

        def ldap_read():
            out = self.ldap_tool("ldapsearch", ["-LLL", "-o", "ldif-wrap=no", "-b", "uid=ld,cn=dir.test",
                                                "-s", "base", "description"]).stdout
            found = re.search(rb"\ndescription(::?) (.*)", out)
            if found is None:
                return None
            return base64.b64decode(found.group(2)) if found.group(1) == b"::" else found.group(2)

        def acap_read():
            reply = acap.search("/addressbook/~/", returns=["addressbook.CommonName"], criteria="ALL")
            return dict(reply.entries).get(b"fred", [None])[0]

        # name: (write, read, form, store[, limit]): a form's text keeps only UTF-8 and its line ends
        # as LF; ways that share a store leave the last one's value there; a longer value than
        # the limit is cut to it (between characters), or refused where the limit is negative.
        return {
            "cli account": (lambda v: cli_ok("UPDATEACCOUNT ann {RealName = %s;}" % quoted(v)),
                            lambda: text(self.cli("GETACCOUNT ann").get("RealName")), False, "account"),
            "cli rules": (lambda v: cli_ok('SETACCOUNTRULES ann ((1, r, ((Subject, is, "*")), '
                                           '(("Reply with", %s))))' % quoted(v)), lambda: rule_text("r"), False, "rules"),
            "cli webuser": (lambda v: cli_ok("SETWEBUSER ann {ReplyHeader = %s;}" % quoted(v)),
                            lambda: text(self.cli("GETWEBUSER ann").get("ReplyHeader")), False, "prefs"),
            "cli domain": (lambda v: cli_ok("UPDATEDOMAIN {TrailerText = %s;}" % quoted(v)),
                           lambda: text(self.cli("GETDOMAIN").get("TrailerText")), False, "domain"),
            "cli module": (lambda v: cli_ok("UPDATEMODULE LOCAL {QuotaAlertText = %s;}" % quoted(v)),
                           lambda: text(self.cli("GETMODULE LOCAL").get("QuotaAlertText")), False, "module", 199),
            "webadmin account": (
                lambda v: admin.submit("/Domains/%s/Account/ld/AccountSettings.html" % "dir.test",
                                       {"RealName": v}, "Update").status == 200,
                lambda: text(self.cli("GETACCOUNT ld@dir.test").get("RealName")), True, "record", -249),
            "webuser signature": (lambda v: posted("Settings.html", {"Signature": v}),
                                  lambda: text(self.cli("GETWEBUSER ann").get("Signature")), True, "prefs"),
            "webuser vacation": (lambda v: posted("Rules.html", {"Vacation": "1", "VacationText": v}),
                                 lambda: rule_text("#Vacation"), True, "rules"),
            "acap": (lambda v: acap.store(["/addressbook/~/fred", "addressbook.CommonName",
                                           Literal(v)]).status == "OK", acap_read, False, "acap"),
            "ldap": (ldap, ldap_read, False, "ldap"),
        }

    def ldap_tool(self, tool, args, data=None):
        return subprocess.run([tool, "-x", "-H", "ldap://127.0.0.1:%d" % self.sites.ports["LDAP"],
                               "-D", "postmaster", "-w", self.sites.password] + args,
                              input=data, capture_output=True, timeout=30)

    def snapshot(self):
        """What no write may change: the accounts, and the keys of the two accounts' settings."""
        return (self.cli("LISTACCOUNTS"), sorted(self.cli("GETACCOUNT ann")),
                sorted(self.cli("GETACCOUNT ld@dir.test")))

    def unreadable_files(self):
        bad = []
        for path in glob.glob(self.sites.server.path("**", "*"), recursive=True):
            if path.endswith((".settings", ".info", ".data")) and os.path.getsize(path) and \
                    os.sep + "Directory" + os.sep not in path:
                try:
                    read_plist(path)
                except ValueError as error:
                    bad.append((path, str(error)))
        return bad

    def test_values_read_back_as_written_or_are_refused(self):
        ways = self.ways()
        last = {}
        for way, (write, read, form, store, *limit) in ways.items():
            for name, (value, refused) in VALUES.items():
                if form and name in ("8bit", "nul"):
                    continue  # a form's text is the page's UTF-8; a field holding a NUL is dropped
                with self.subTest(way=way, value=name):
                    expected = from_form(value) if form else value
                    if limit and len(expected) > abs(limit[0]):
                        refused = limit[0] < 0
                        expected = cut(expected, limit[0])
                    before, kept = self.snapshot(), read()
                    taken = write(value)
                    stored = read()
                    if refused:
                        self.assertEqual(stored, kept)
                    else:
                        self.assertTrue(taken)
                        self.assertEqual(stored, expected)
                        last[store] = (way, expected)
                    self.assertEqual(self.snapshot()[0], before[0])
                    after = self.snapshot()
                    for keys, old in zip(after[1:], before[1:]):
                        self.assertLessEqual(set(keys) - set(old), {"RealName", "Rules", "description", "sn"})
                    self.assertEqual(self.unreadable_files(), [])
        self.sites.restart()
        ways = self.ways()
        for way, expected in last.values():
            with self.subTest(way=way, restarted=True):
                self.assertEqual(ways[way][1](), expected)

    def test_a_long_list_title_is_cut_between_characters(self):
        # The title's buffer holds 99 bytes: UTF-8 loses the character cut in two, a single-byte
        # charset keeps every byte (the page shows it in UTF-8).
        web = WebClient(self.sites.user)
        for name, charset, title, shown in (
                ("utf", "UTF-8", ("\u00e9" * 60).encode("utf-8"), ("\u00e9" * 49).encode("utf-8")),
                ("latin", "ISO-8859-1", b"\xe9" * 120, ("\u00e9" * 99).encode("utf-8"))):
            with self.subTest(charset=charset):
                self.assertEqual(self.cli("CREATELIST %s FOR ann" % name), "200 OK")
                self.assertEqual(self.cli("UPDATELIST %s {Charset = %s; Browse = anybody; RealName = %s;}"
                                          % (name, charset, quoted(title))), "200 OK")
                page = web.get("/Lists/").body
                row = re.search(rb'>%s</A></TD><TD>([^<]*)</TD>' % name.encode(), page)
                self.assertIsNotNone(row, page)
                self.assertEqual(row.group(1), shown)
                self.assertEqual(text_of(self.cli("GETLIST %s" % name)["RealName"]), title)


if __name__ == "__main__":
    unittest.main()
