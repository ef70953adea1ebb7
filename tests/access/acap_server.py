"""The real server with its ACAP listener and the PWD port on free ports of 127.0.0.1, and the
accounts a test asks for, made on the PWD port: the ACAP tests' fixture.

    with ACAPServer({"ann": "ann pw", "bob": "bob pw"}, router="<old> = old@new.example\n") as s:
        client = s.client("ann")            # logged in with LOGIN
        s.data_file("ann")                  # the account's data-set file, read as a plist
"""

import glob
import os
import re

from pelum_acap import ACAPClient
from pelum_plist import plist_text, read_plist
from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until

FIRST_PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)


def listener(port, channels=10):
    return {"Listener": {"MaxInputChannels": str(channels), "Ports": [
        {"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}}


class ACAPServer:
    def __init__(self, accounts, channels=10, router=None):
        self.accounts = dict(accounts)
        self.server = MailServer()
        if router is not None:
            os.makedirs(self.server.path("Settings"), exist_ok=True)
            with open(self.server.path("Settings", "Router.data"), "w") as f:
                f.write(router)
        self.acap_port, self.pwd_port = free_port(), free_port()
        self.server.write_settings("ACAP", dict(listener(self.acap_port, channels), LogLevel="5"))
        self.server.write_settings("PWD", listener(self.pwd_port, 2))
        # CRAM-MD5 is offered, and works, while the passwords are kept in a form that can be read back.
        self.server.write_settings("DomainDefault", {"AccountDefaults": {"PasswordEncryption": "clear"}})

    def __enter__(self):
        self.server.start()
        self.password = password = FIRST_PASSWORD.findall(self.server.stdout_text())[0]
        assert wait_until(lambda: self.server.wait_for_log(
            r" ACAP .*accepting connections on port %d" % self.acap_port, timeout=1), timeout=20)
        admin = PWDAdmin(self.pwd_port, "postmaster", password)
        for name, secret in self.accounts.items():
            admin.ok("CREATEACCOUNT %s {Password = %s;}" % (name, plist_text(secret)))
        admin.close()
        return self

    def __exit__(self, *exc):
        try:
            self.server.stop()
        finally:
            self.server.cleanup()
        return False

    def client(self, name=None):
        client = ACAPClient("127.0.0.1", self.acap_port)
        if name is not None:
            reply = client.login(name, self.accounts[name])
            assert reply.status == "OK", reply
        return client

    def data_path(self, name):
        found = glob.glob(self.server.path("Accounts", name + ".*", "*.dst"))
        return found[0] if found else None

    def data_file(self, name):
        """The account's root data set as its file holds it ({} when there is none)."""
        path = self.data_path(name)
        return read_plist(path) if path else {}

    def address_book(self, name):
        """The entries of the account's address book as the file holds them."""
        return self.data_file(name).get("addressbook", {}).get("#subset", {})

    def memory_kb(self):
        with open("/proc/%d/status" % self.server.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0
