"""IMAP sessions of the real server checked with independent clients on the postmaster's INBOX
(filled through the "Submitted" folder): Mutt, driven inside tmux, lists the messages, sees a
delivery while it idles, opens one, pipes it out as stored and deletes another, which it purges
on quitting; fetchmail over IMAP (keep, then flush) retrieves every message byte for byte after
the server's own header lines; curl's IMAP URLs fetch sections of MIME messages as Python's
email reads them; imap-bench --correctness runs its fixed sequence, whose only
failures are the checks of a keyword, which the server does not keep."""

import imaplib
import os
import re
import shutil
import subprocess
import time
import unittest

import fetch_oracle as oracle
from pelum_mail import MailPath, after_server_lines, fetchmail_deliveries, run_fetchmail
from test_pop_clients import make_messages, wire

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fetchcorpus")
BENCH = os.path.join(os.environ.get("PELUM_SOURCE_DIR", "."), "..", "shared", "tools", "mailbench",
                     "imap-bench")
# imap-bench's checks that need "$Label1" kept: the STORE reply, the flags read back by both
# sessions, the KEYWORD search and the flags after a BODY[] fetch.
KEYWORD_CHECKS = {"UID STORE FLAGS (\\Draft $Label1) answers FLAGS", "FETCH FLAGS after STORE",
                  "UID SEARCH KEYWORD $Label1 after STORE", "BODY[] (not PEEK) sets \\Seen",
                  "second session sees the first one's flags"}


class IMAPClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mail = MailPath().__enter__()
        *cls.messages, cls.late = make_messages(13)
        cls.added, cls.removed = [], []  # what the checks put in and took out
        cls.mail.submit(cls.messages)
        assert cls.mail.wait_messages(len(cls.messages)), "messages did not reach the INBOX"
        cls.folder = os.path.join(cls.mail.server.workdir, "clients")
        os.mkdir(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.mail.__exit__(None, None, None)

    def imap(self):
        client = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=60)
        client.login("postmaster", self.mail.password)
        self.addCleanup(client.logout)
        return client

    def inbox_flags(self):
        """{subject: set of flags} of the INBOX."""
        client = self.imap()
        client.select("INBOX", readonly=True)
        typ, data = client.fetch("1:*", "(FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
        self.assertEqual(typ, "OK")
        out = {}
        for item in data:
            if isinstance(item, tuple):
                subject = item[1].decode().split(":", 1)[1].strip()
                out[subject] = set(re.search(r"FLAGS \(([^)]*)\)", item[0].decode()).group(1).split())
        client.close()
        return out

    def expected(self):
        return sorted(wire(m) for m in self.messages + self.added if m not in self.removed)

    @unittest.skipUnless(shutil.which("mutt") and shutil.which("tmux"), "needs mutt and tmux")
    def test_1_mutt_lists_and_opens(self):
        home = os.path.join(self.folder, "mutt")
        os.mkdir(home)
        rc = os.path.join(home, "muttrc")
        url = f"imap://127.0.0.1:{self.mail.imap_port}/"
        with open(rc, "w") as f:
            f.write(f'set imap_user=postmaster\nset imap_pass="{self.mail.password}"\n'
                    f'set folder="{url}"\nset spoolfile="{url}INBOX"\n'
                    'set ssl_starttls=no\nset ssl_force_tls=no\nset header_cache=""\n'
                    'set message_cachedir=""\nset sort=mailbox-order\nset wait_key=no\n'
                    'set pipe_decode=no\nset move=no\nset mark_old=no\nset quit=yes\n'
                    'set delete=yes\nset imap_idle=yes\nset timeout=1\nset mail_check=1\n')
        # A tmux server of the test's own, its socket in the test's folder (removed with it).
        tmux = ["tmux", "-S", os.path.join(home, "tmux")]
        env = dict(os.environ, HOME=home, TERM="xterm")
        subprocess.run(tmux + ["new-session", "-d", "-x", "160", "-y", "50", "mutt -n -F " + rc],
                       env=env, check=True, timeout=30)
        # The tmux server ends with Mutt; this stops it when the test broke off.
        self.addCleanup(subprocess.run, tmux + ["kill-server"], capture_output=True, timeout=30)

        def screen_shows(text, seconds=30):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                screen = subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True,
                                        text=True, timeout=30).stdout
                if text in screen:
                    return screen
                time.sleep(0.2)
            self.fail(f"{text!r} never shown:\n{screen}")

        screen = screen_shows(f"[Msgs:{len(self.messages)} New:{len(self.messages)}")
        rows = {}
        for line in screen.splitlines():
            m = re.match(r"\s*(\d+) N .* message (\d+)$", line)
            if m:
                rows[int(m.group(2))] = int(m.group(1))
        self.assertEqual(sorted(rows), list(range(len(self.messages))), screen)

        # Mutt idles in the INBOX: a delivery shows up in its index.
        self.mail.submit([self.late])
        type(self).added.append(self.late)
        screen = screen_shows(f"[Msgs:{len(self.messages) + 1} New:{len(self.messages) + 1}", 60)
        self.assertRegex(screen, r"\n\s*%d N .* message 12\n" % (len(self.messages) + 1))

        # Jump to "message 3", open it, pipe it out as stored, leave the pager and quit.
        piped = os.path.join(home, "piped")
        subprocess.run(tmux + ["send-keys", str(rows[3]), "Enter", "Enter"], check=True, timeout=30)
        screen = screen_shows("Body of 3.")
        self.assertIn("Subject: message 3", screen)
        self.assertIn("..two dots", screen)
        self.assertIn("From the start", screen)
        # Renamed into place once whole.
        subprocess.run(tmux + ["send-keys", "|", f"cat > {piped}.tmp && mv {piped}.tmp {piped}",
                               "Enter"], check=True, timeout=30)
        deadline = time.monotonic() + 30
        while not os.path.exists(piped) and time.monotonic() < deadline:
            time.sleep(0.2)
        with open(piped, "rb") as f:
            self.assertEqual(after_server_lines(f.read(), b"\n"), self.messages[3])
        # Back in the index, delete "message 0" and quit: Mutt purges it on the way out.
        subprocess.run(tmux + ["send-keys", "i", str(rows[0]), "Enter", "d"], check=True, timeout=30)
        screen_shows("Del:1 ")
        subprocess.run(tmux + ["send-keys", "q"], check=True, timeout=30)

        # Mutt set \Seen on the message it opened, on no other, and removed the deleted one.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            flags = self.inbox_flags()
            if "message 0" not in flags:
                break
            time.sleep(0.2)
        self.assertEqual(sorted(flags), sorted(f"message {i}" for i in range(1, len(self.messages) + 1)))
        self.assertEqual({s for s, f in flags.items() if "\\Seen" in f}, {"message 3"})
        type(self).removed.append(self.messages[0])

    @unittest.skipUnless(shutil.which("curl"), "needs curl")
    def test_2_curl_fetches_sections_and_searches(self):
        """curl's IMAP URLs (BODY[section]<partial> by UID and by number, SEARCH) on MIME messages
        of the corpus, compared with what Python's email reads from the same files."""
        client = self.imap()
        self.assertEqual(client.create("Curl")[0], "OK")
        sources = []  # as stored, LF line ends
        for name in ("mixed.eml", "nested.eml"):
            with open(os.path.join(CORPUS, name), "rb") as f:
                sources.append(f.read())
            self.assertEqual(client.append("Curl", None, None, oracle.crlf(sources[-1]))[0], "OK")
        url = f"imap://127.0.0.1:{self.mail.imap_port}/Curl"

        def curl(path):
            out = subprocess.run(["curl", "-s", "--max-time", "30", "--user",
                                  "postmaster:" + self.mail.password, url + path],
                                 capture_output=True, timeout=60)
            self.assertEqual(out.returncode, 0, (path, out.stderr))
            return out.stdout

        for uid, source in enumerate(sources, 1):
            msg = oracle.email.message_from_bytes(source, policy=oracle.email.policy.compat32)
            self.assertEqual(curl(f"/;UID={uid}"), oracle.crlf(source))
            self.assertEqual(curl(f"/;MAILINDEX={uid}/;PARTIAL=5.40"), oracle.crlf(source)[5:45])
            for section in ("1", "2", "2.MIME", "TEXT", "HEADER.FIELDS (Subject To)"):
                want = oracle.expected_section(msg, section, section)
                have = curl(f"/;UID={uid}/;SECTION={section.replace(' ', '%20')}")
                if want is None:
                    want = b""  # curl writes nothing for NIL
                elif oracle.container(msg, section):
                    # Where a multipart's text ends is the parser's reading; compare the lines.
                    want, have = oracle.normalized(want), oracle.normalized(have)
                self.assertEqual(have, want, (uid, section))
            text = oracle.expected_section(msg, "TEXT", "TEXT")
            self.assertEqual(curl(f"/;UID={uid}/;SECTION=TEXT;PARTIAL=10.20"), text[10:30])
        self.assertEqual(curl("?SUBJECT%20today"), b"* SEARCH 1\r\n")
        # The whole-message fetches above were not PEEKs.
        self.assertEqual(curl("?SEEN"), b"* SEARCH 1 2\r\n")

    def fetchmail(self, mode, target):
        home = os.path.join(self.folder, "home-" + mode)
        os.makedirs(home)
        os.makedirs(target)
        result = run_fetchmail(home, "imap", self.mail.imap_port, self.mail.password, mode, target)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return sorted(wire(text) for text in fetchmail_deliveries(target))

    @unittest.skipUnless(shutil.which("fetchmail"), "needs fetchmail")
    def test_3_fetchmail_keeps(self):
        self.assertEqual(self.fetchmail("keep", os.path.join(self.folder, "kept")), self.expected())
        self.assertEqual(len(self.inbox_flags()), len(self.expected()))

    @unittest.skipUnless(shutil.which("fetchmail"), "needs fetchmail")
    def test_4_fetchmail_flushes(self):
        self.assertEqual(self.fetchmail("nokeep", os.path.join(self.folder, "flushed")),
                         self.expected())
        client = self.imap()
        self.assertEqual(client.select("INBOX")[1], [b"0"])
        client.close()

    @unittest.skipUnless(os.access(BENCH, os.X_OK), "needs the mail benches")
    def test_imap_bench_correctness(self):
        result = subprocess.run([BENCH, "127.0.0.1", str(self.mail.imap_port), "postmaster",
                                 self.mail.password, "--correctness"],
                                capture_output=True, text=True, timeout=300)
        failed = {line[5:].split(": ", 1)[0] for line in result.stdout.splitlines()
                  if line.startswith("FAIL ")}
        self.assertEqual(failed, KEYWORD_CHECKS & failed, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"correctness: \d+ passed, %d failed\n$" % len(failed))


if __name__ == "__main__":
    unittest.main()
