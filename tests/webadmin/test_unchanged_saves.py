"""Every settings page of both sites, posted back as it was served (each field as a browser
sends it, with the page's own "Update" button), changes no stored setting: the settings files
of the server, its modules, the domains, the accounts (their WebUser preferences included),
the lists and the directory are read before and after each post and must be the same. The
fixture stores values that no menu lists (a list's FatalWeight 20 and CoolOffPeriod of 8 hours,
a domain's AccountsLimit 7, two list processors, ...), which a menu that cannot show them would
replace by a neighbouring choice."""

import os
import re
import unittest

from admin_pages import result
from pelum_debian import debian_module
from pelum_forms import form_fields
from pelum_plist import PlistError, read_plist
from pelum_server import free_port
from pelum_web import WebClient, WebSites

DOMAIN = "keep.test"
JUMP = re.compile(r'URL=/Session/([^/"]+)/')

# Files that pages never write, or that change on their own (counters, keys, logs, queues).
SKIPPED = re.compile(r"^(SystemLogs|Queue)/|(\.info|\.info\.spare\d*|\.mbox|\.index|\.list|\.pem|ProcessID)$|"
                     r"WebFormKey\.data$|^Directory/[^/]+\.(data|updates)$")

# The WebAdmin pages, by the area they belong to.
ADMIN_PAGES = [
    # server
    "/Settings/General.html", "/Settings/Obscure.html", "/Settings/Access.html",
    "/Settings/Strings.html", "/Settings/IPAddresses.html", "/Settings/Router.html",
    "/Settings/TCPSchedule.html", "/Settings/WebUser.html", "/Settings/Cluster.html",
    "/Settings/Rules.html", "/Monitors/LogList.html",
    # modules
    "/Settings/LOCAL.html", "/Settings/PIPE.html", "/Settings/SMTP.html", "/Settings/RPOP.html",
    "/Settings/UUCP.html", "/Settings/LIST.html", "/Settings/Listener/SMTP.html",
    "/Settings/Listener/HTTP/Admin.html", "/Settings/Listener/POP.html",
    # domains: the server-wide defaults, then one domain
    "/Domains/*Defaults.html", "/Domains/AccountSettings.html", "/Domains/WebUserSettings.html",
    "/Domains/%s/DomainSettings.html" % DOMAIN,
    "/Domains/%s/Account/*Defaults/AccountSettings.html" % DOMAIN,
    "/Domains/%s/Account/*Defaults/WebUserSettings.html" % DOMAIN,
    "/Domains/%s/Account/*Template/AccountSettings.html" % DOMAIN,
    # an account
    "/Domains/%s/Account/ann/AccountSettings.html" % DOMAIN,
    "/Domains/%s/Account/ann/WebUserSettings.html" % DOMAIN,
    "/Domains/%s/Account/ann/RPOP.html" % DOMAIN, "/Domains/%s/Account/ann/Rules.html" % DOMAIN,
    "/Domains/%s/Group/crew.html" % DOMAIN,
    # a list
    "/Domains/%s/List/team/ListSettings.html" % DOMAIN,
    "/Domains/%s/List/team/ListArchiveSettings.html" % DOMAIN,
    # the directory
    "/Directory/*/Settings.html", "/Directory/AccessRights.html", "/Domains/DomainsDirectory.html",
]

# The WebUser pages of ann's session.
USER_PAGES = ["Settings.html", "List/team.html", "ListArchive/team.html", "RPOP.html", "Rules.html",
              "MailboxSettings/INBOX.html", "Public.html"]

# Stored values that no menu lists, written before the server starts.
MODULE_SETTINGS = {
    "LIST": {"ListProcessors": "2"},
    "SMTP": {"DelayFailedTime": "20m", "ChannelsPerHost": "4", "MaxOutputChannels": "40"},
    "LOCAL": {"MaxChannels": "7", "WaitIfDisabled": "5h"},
    "RPOP": {"MaxChannels": "7", "FailedConnectionDelay": "7m"},
    "PIPE": {"MaxChannels": "3", "ExecTimeOut": "7m"},
    "WebUser": {"Timeout": "20m", "MaxSessions": "99"},
    "Main": {"DequeuerProcessors": "3", "DequeuerWaitTime": "20s", "TLSTimeToLive": "7m", "DNRMaxRequests": "7"},
    "IPAddresses": {"MaxTempClients": "7", "TempClientTime": "7m"},
    "Log": {"DeleteInterval": "5d"},
}


def parse_errors(text):
    """What html5lib reports of a page, as (line, column, code) triples."""
    parser = debian_module("html5lib").HTMLParser(strict=False)
    parser.parse(text)
    return [(line, column, code) for (line, column), code, _ in parser.errors]


def stored_settings(base):
    """{path: parsed contents} of every settings file of the base directory."""
    found = {}
    for root, _, files in os.walk(base):
        for name in files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, base)
            if SKIPPED.search(relative):
                continue
            try:
                found[relative] = canonical(read_plist(path))
            except (PlistError, UnicodeDecodeError, IndexError):
                with open(path, "rb") as f:
                    found[relative] = f.read()
    return found


def canonical(value):
    """The value as compared: an address with or without its brackets is the same, and a data
    set entry's "modtime" is the time of its last store, not a setting."""
    if isinstance(value, dict):
        return {k: canonical(v) for k, v in value.items() if k != "modtime"}
    if isinstance(value, list):
        return [canonical(v) for v in value]
    if isinstance(value, str) and re.fullmatch(r"\[[0-9.]+\]", value):
        return value[1:-1]
    return value


def changes(old, new, where=""):
    """[(where, old, new)] for each value of old that new holds differently or not at all, and
    (with added) each value new holds that old lacks."""
    if isinstance(old, dict) and isinstance(new, dict):
        out = []
        for key in sorted(set(old) | set(new)):
            out += changes(old.get(key), new.get(key), where + "/" + key)
        return out
    return [] if old == new else [(where, old, new)]


def differences(before, after, added=True):
    """The changes between two readings; without added, a value or file that only the later
    reading holds is no change."""
    out = []
    for path in sorted(set(before) | set(after)):
        if path not in before and not added:
            continue
        out += [c for c in changes(before.get(path), after.get(path), path) if added or c[1] is not None]
    return out


class UnchangedSaves(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites()
        server = cls.sites.server
        cls.sites.start()
        cls.addClassCleanup(cls.sites.stop)
        server.stop()
        for name, values in MODULE_SETTINGS.items():
            server.write_settings(name, values)
        # An SMTP settings file without a listener would open the standard port 25 on every
        # address, which another test (or this one, run twice at once) may hold.
        server.write_settings("SMTP", dict(MODULE_SETTINGS["SMTP"], Listener={
            "MaxInputChannels": "5", "Ports": [{"PortNumber": str(free_port()), "PortAddress": "127.0.0.1"}]}))
        cls.sites.restart()
        cls.sites.cli(
            "CREATEDOMAIN %s" % DOMAIN,
            "UPDATEDOMAIN %s {AccountsLimit = 7; ListsLimit = 4; RPOPLimit = 2;}" % DOMAIN,
            "CREATEACCOUNT ann@%s {Password = ann-pw; MaxWebFiles = 7; RPOPAllowed = YES;"
            " RulesAllowed = Any;}" % DOMAIN,
            "CREATEGROUP crew@%s" % DOMAIN,
            "CREATELIST team@%s FOR ann" % DOMAIN,
            "UPDATELIST team@%s {FatalWeight = 20; CoolOffPeriod = 8h; MaxBounces = 7;"
            " DigestMessageLimit = 7; ArchiveMessageLimit = 7;}" % DOMAIN)
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)

    def save_unchanged(self, client, path):
        page = client.get(path)
        self.assertEqual(page.status, 200, path)
        self.assertEqual(parse_errors(page.text), [], path)
        fields = form_fields(page.text, "Update")
        fields["Update"] = "Update"
        # The first save may write what was only a default before; the second changes nothing.
        for added in (False, True):
            before = stored_settings(self.sites.server.base)
            done = client.post(path, fields, token=self.token(page.text))
            self.assertEqual(done.status, 200, path)
            found = differences(before, stored_settings(self.sites.server.base), added)
            self.assertEqual(found, [], "%s:\n%s" % (path, "\n".join(map(repr, found))))
            self.assertNotIn(result(done.text), ("Illegal Parameter Value",), path)
            page = client.get(path)
            fields = form_fields(page.text, "Update")
            fields["Update"] = "Update"

    @staticmethod
    def token(text):
        found = re.search(r'NAME="FormToken" VALUE="([0-9a-f]+)"', text)
        return found.group(1) if found else None

    def test_webadmin_pages(self):
        for path in ADMIN_PAGES:
            with self.subTest(path=path):
                self.save_unchanged(self.admin, path)

    def test_webuser_pages(self):
        client = WebClient(self.sites.user)
        page = client.post("/", {"username": "ann@" + DOMAIN, "password": "ann-pw"})
        found = JUMP.search(page.text)
        self.assertIsNotNone(found, page.text)
        for name in USER_PAGES:
            with self.subTest(page=name):
                self.save_unchanged(client, "/Session/%s/%s" % (found.group(1), name))


if __name__ == "__main__":
    unittest.main()
