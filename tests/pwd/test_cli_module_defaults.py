"""Module settings through the PWD port: a listing set back as it came changes nothing, and a
key left out of SETMODULE, or named "Default" in UPDATEMODULE, takes its built-in value again,
for every module the command reaches."""

import unittest

from pelum_plist import plist_text, read_plist
from pelum_pwd import PWDAdmin, start_with_pwd_port
from pelum_server import MailServer

# Values other than the built-in ones, of every kind a module reads (numbers, times, sizes,
# flags, menus, texts listed only when not empty, arrays and dictionaries).
CHANGES = {
    "LOCAL": {"LogLevel": "1", "MaxChannels": "3", "PercentFull": "90", "PercentQuotaAlert": "80",
              "WaitIfFull": "1h", "WaitIfDisabled": "1h", "EnvelopeField": "X-Other-To",
              "QuotaAlertText": "nearly full", "DirectMailboxes": "NO", "Detailing": "Enabled",
              "GlobalAliases": {"abuse": "postmaster"}},
    "HTTP": {"LogLevel": "1"},
    "POP": {"LogLevel": "1"},
    "IMAP": {"LogLevel": "1"},
    "PWD": {"LogLevel": "1"},
    "SMTP": {"LogLevel": "1", "AdvertizeAUTH": "nobody", "AltDelayFailedTime": "2h",
             "ChangeDelayAfter": "6h", "ChannelsPerHost": "4", "DelayFailedTime": "1h",
             "ForeignServer": "relay.other.test", "InputSizeLimit": "10M", "MaxAttemptsTime": "4d",
             "MaxOutputChannels": "20", "RecipientsLimit": "100", "RelayStrangers": "YES",
             "RelayToBackedUp": "YES", "ReleaseClients": "NO", "SendWakeups": "YES",
             "StartParallel": "2m", "UseATRN": "YES", "UseForeignServer": "YES",
             "VerifyReturnPath": "nobody", "WakeupInterval": "1h", "BackupServer": "backup.test",
             "ATRNLoginName": "turner", "ATRNPassword": "atrn-secret", "HoldHosts": ["held.test"],
             "SecureHosts": ["secure.test"]},
    "UUCP": {"LogLevel": "1", "LocalName": "otheruucp"},
    "LIST": {"LogLevel": "1", "ListProcessors": "4"},
    "RPOP": {"LogLevel": "1", "FailedConnectionDelay": "5m", "FailedSessionDelay": "20m",
             "MaxChannels": "4", "MaxUserPollAccounts": "5", "MinUserPollPeriod": "30m",
             "SelfPollAllowed": "YES", "UseAPOP": "NO"},
    "PIPE": {"LogLevel": "1", "ExecTimeOut": "5m", "MaxChannels": "2", "PollInterval": "1m",
             "ProgramUser": "daemon"},
    "LDAP": {"LogLevel": "1"},
    "ACAP": {"LogLevel": "1"},
}

LISTENERS = ("Listener", "AdminListener", "UserListener")


class ModuleSettingsBackToDefaults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = MailServer(log_all=False)
        port, password = start_with_pwd_port(cls.server)
        cls.admin = PWDAdmin(port, "postmaster", password)

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        try:
            assert cls.server.stop() == 0
        finally:
            cls.server.cleanup()

    def get(self, module):
        return self.admin.value("GETMODULE " + module)

    def test_every_module_returns_to_its_defaults(self):
        for module, changes in CHANGES.items():
            with self.subTest(module=module):
                fresh = self.get(module)
                # The listeners stay as the test wrote them: their defaults open standard ports.
                ports = {key: fresh[key] for key in LISTENERS if key in fresh}
                changed = dict(fresh, **changes)
                self.admin.ok("SETMODULE %s %s" % (module, plist_text(changed)))
                shown = self.get(module)
                if "ATRNPassword" in changes:
                    shown["ATRNPassword"] = changes["ATRNPassword"]
                self.assertEqual(shown, changed)

                listed = self.get(module)
                self.admin.ok("SETMODULE %s %s" % (module, plist_text(listed)))
                self.assertEqual(self.get(module), listed, "a listing set back changed it")
                stored = read_plist(self.server.path("Settings", module + ".settings"))
                self.assertEqual({key: stored.get(key) for key in changes}, changes)

                self.admin.ok("UPDATEMODULE %s %s" % (module, plist_text({key: "Default" for key in changes})))
                self.assertEqual(self.get(module), fresh, "UPDATEMODULE with Default")

                self.admin.ok("SETMODULE %s %s" % (module, plist_text(changed)))
                self.admin.ok("SETMODULE %s %s" % (module, plist_text(ports)))
                self.assertEqual(self.get(module), fresh, "SETMODULE with the keys left out")
                self.assertEqual(read_plist(self.server.path("Settings", module + ".settings")), fresh)


if __name__ == "__main__":
    unittest.main()
