"""POP clients that leave mail on the server and remember what they took by UIDL (mpop,
getmail6 and fetchmail with --keep --uidl) take each message once: a second run and a run after
the server restarts fetch nothing, and after another client expunges two messages and two new
ones arrive, the next run takes just the new ones."""

import glob
import imaplib
import os
import re
import shutil
import subprocess
import unittest

from pelum_mail import MailPath


def message(i):
    return b"From: a@example.test\r\nSubject: keep %d\r\nMessage-ID: <keep%d@example.test>\r\n\r\nbody %d\r\n" % (i, i, i)


class Client:
    """One client's home: a command that fetches into `drop` (a file per message)."""

    def __init__(self, name, folder, mail):
        self.name, self.mail = name, mail
        self.home = os.path.join(folder, name)
        self.drop = os.path.join(self.home, "drop")
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.drop, sub))
        getattr(self, "setup_" + name)()

    def setup_mpop(self):
        rc = os.path.join(self.home, "mpoprc")
        with open(rc, "w") as f:
            f.write(f"account default\nhost 127.0.0.1\nport {self.mail.pop_port}\nuser postmaster\n"
                    f"password {self.mail.password}\ntls off\nauth user\nkeep on\nonly_new on\n"
                    f"uidls_file {self.home}/uidls\ndelivery maildir {self.drop}\ntimeout 60\n")
        os.chmod(rc, 0o600)
        self.command = ["mpop", "-C", rc]

    def setup_getmail(self):
        rc = os.path.join(self.home, "getmailrc")
        # An external command: getmail delivers to a Maildir as no root.
        with open(rc, "w") as f:
            f.write(f"[retriever]\ntype = SimplePOP3Retriever\nserver = 127.0.0.1\n"
                    f"port = {self.mail.pop_port}\nusername = postmaster\npassword = {self.mail.password}\n"
                    f"timeout = 60\n\n[destination]\ntype = MDA_external\npath = /bin/sh\n"
                    f"arguments = ('-c', 'cat > {self.drop}/new/$$$$')\nallow_root_commands = true\n\n"
                    f"[options]\nread_all = false\ndelete = false\n")
        self.command = ["getmail", "--getmaildir", self.home, "--rcfile", rc]

    def setup_fetchmail(self):
        rc = os.path.join(self.home, ".fetchmailrc")
        mda = f"/bin/sh -c 'cat > {self.drop}/new/$$.$(date +%s%N)'"
        with open(rc, "w") as f:
            f.write(f'set idfile "{self.home}/fetchids"\n'
                    f'poll 127.0.0.1 protocol pop3 port {self.mail.pop_port} uidl auth password\n'
                    f'  user "postmaster" password "{self.mail.password}" keep no rewrite '
                    f'sslproto "" mda "{mda}"\n')
        os.chmod(rc, 0o600)
        self.command = ["fetchmail", "-f", rc, "--nosyslog", "-N", "--keep", "--uidl",
                        "--pidfile", os.path.join(self.home, "pid")]

    def run(self):
        """Fetches; answers the subjects taken by this run."""
        before = set(self.files())
        out = subprocess.run(self.command, capture_output=True, text=True, timeout=180,
                             env=dict(os.environ, HOME=self.home))
        # fetchmail answers 1 for "no new mail".
        ok = (0, 1) if self.name == "fetchmail" else (0,)
        assert out.returncode in ok, (self.name, out.returncode, out.stdout, out.stderr)
        subjects = []
        for path in sorted(set(self.files()) - before):
            with open(path, "rb") as f:
                subjects.append(re.search(rb"^Subject: (.*?)\r?$", f.read(), re.M).group(1).decode())
        return sorted(subjects)

    def files(self):
        return glob.glob(os.path.join(self.drop, "*", "*"))


class LeaveOnServer(unittest.TestCase):
    def test_each_message_taken_once(self):
        clients = [name for name in ("mpop", "getmail", "fetchmail") if shutil.which(name)]
        if not clients:
            self.skipTest("no mpop, getmail or fetchmail")
        with MailPath() as mail:
            mail.submit([message(i) for i in range(6)])
            self.assertTrue(mail.wait_messages(6))
            folder = os.path.join(mail.server.workdir, "keep")
            clients = [Client(name, folder, mail) for name in clients]
            everything = sorted("keep %d" % i for i in range(6))
            for client in clients:
                self.assertEqual((client.name, client.run()), (client.name, everything))
                self.assertEqual((client.name, client.run()), (client.name, []))
            self.assertEqual(mail.stop(), 0)
            mail.start()
            for client in clients:
                self.assertEqual((client.name, client.run()), (client.name, []))

            # The numbers shift under the clients: only the UIDLs tell them what is new.
            imap = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=60)
            imap.login("postmaster", mail.password)
            imap.select("INBOX")
            imap.store("1,4", "+FLAGS", "(\\Deleted)")
            imap.expunge()
            imap.logout()
            mail.submit([message(6), message(7)])
            self.assertTrue(mail.wait_messages(6))
            for client in clients:
                self.assertEqual((client.name, client.run()), (client.name, ["keep 6", "keep 7"]))


if __name__ == "__main__":
    unittest.main()
