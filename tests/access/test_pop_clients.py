"""POP sessions checked with independent clients: Python's poplib, curl and fetchmail retrieve
every message byte for byte; UIDL stays the same across sessions and restarts; DELE then QUIT
removes, DELE then a dropped connection keeps. The server side is the POP listener harness over
one account (the real server cannot yet open accounts from disk)."""

import os
import poplib
import random
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from pelum_server import free_port, wait_until

HARNESS = os.path.join(os.environ.get("PELUM_BUILD_DIR", "build"), "tests", "access", "POPHarness")
USER, PASSWORD = "jo", "secret with blanks"


def make_messages(count=12):
    """Stored texts (LF line ends): dot lines, long lines, a big one, 8-bit bytes."""
    rng = random.Random(7)
    messages = []
    for i in range(count):
        lines = [f"From: sender{i}@example.test", f"To: {USER}@example.test",
                 f"Subject: message {i}", "", f"Body of {i}."]
        lines += [".starts with a dot", "..two dots", "."]
        for _ in range(rng.randint(1, 40 if i != 5 else 4000)):
            lines.append("".join(rng.choice("abcdefghij .xyz\xe9") for _ in range(rng.randint(0, 200))))
        messages.append(("\n".join(lines) + "\n").encode("latin-1"))
    return messages


def wire(message):
    """The message as a client gets it after un-stuffing: CR LF line ends."""
    return message.replace(b"\n", b"\r\n")


class POPClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(HARNESS, os.X_OK):
            raise unittest.SkipTest("no POP harness built")
        cls.folder = tempfile.mkdtemp(prefix="pop-clients-")
        cls.messages = make_messages()
        cls.seed = os.path.join(cls.folder, "seed")
        with open(cls.seed, "wb") as f:
            for m in cls.messages:
                f.write(m + b"\x01\x01\n")
        cls.box = os.path.join(cls.folder, "box")
        os.mkdir(cls.box)
        cls.process = None

    @classmethod
    def tearDownClass(cls):
        cls.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def start(cls):
        cls.port = free_port()
        cls.out = open(os.path.join(cls.folder, "harness.out"), "wb")
        cls.process = subprocess.Popen([HARNESS, str(cls.port), cls.box, USER, PASSWORD, cls.seed],
                                       stdout=cls.out, stderr=subprocess.STDOUT)

        def ready():
            try:
                with socket.create_connection(("127.0.0.1", cls.port), timeout=2) as s:
                    return s.recv(100).startswith(b"+OK")
            except OSError:
                return False
        assert wait_until(ready, timeout=20), "the POP harness did not start"

    @classmethod
    def stop(cls):
        if cls.process is not None:
            cls.process.terminate()
            try:
                cls.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                cls.process.kill()
                cls.process.wait(timeout=20)
            cls.process = None
            cls.out.close()

    def setUp(self):
        if self.process is None:
            self.start()

    def login(self):
        client = poplib.POP3("127.0.0.1", self.port, timeout=30)
        client.user(USER)
        client.pass_(PASSWORD)
        return client

    def uidls(self):
        client = self.login()
        ids = [line.split()[1] for line in client.uidl()[1]]
        client.quit()
        return ids

    def test_1_poplib_retrieves_every_message_byte_for_byte(self):
        client = self.login()
        count, _ = client.stat()
        self.assertEqual(count, len(self.messages))
        sizes = [int(line.split()[1]) for line in client.list()[1]]
        for number, message in enumerate(self.messages, 1):
            _, lines, _ = client.retr(number)
            self.assertEqual(b"\r\n".join(lines) + b"\r\n", wire(message))
            self.assertEqual(sizes[number - 1], len(wire(message)))
        _, lines, _ = client.top(1, 0)
        self.assertEqual(b"\r\n".join(lines) + b"\r\n", wire(self.messages[0].split(b"\n\n")[0] + b"\n\n"))
        client.quit()

    def test_2_uidl_is_stable_across_sessions_and_restarts(self):
        first = self.uidls()
        self.assertEqual(len(set(first)), len(self.messages))
        for uid in first:
            validity, number = uid.split(b".")
            self.assertTrue(validity.isdigit() and number.isdigit(), uid)
        self.assertEqual(self.uidls(), first)
        self.stop()
        self.start()
        self.assertEqual(self.uidls(), first)

    def test_3_curl_retrieves_messages(self):
        if shutil.which("curl") is None:
            self.skipTest("no curl")
        for number in (1, 6, len(self.messages)):
            out = subprocess.run(["curl", "-s", "--max-time", "60",
                                  f"pop3://{USER}:{PASSWORD.replace(' ', '%20')}@127.0.0.1:{self.port}/{number}"],
                                 capture_output=True, timeout=90)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout, wire(self.messages[number - 1]))

    def fetchmail(self, mode, target):
        home = os.path.join(self.folder, "home-" + mode)
        os.makedirs(home, exist_ok=True)
        rc = os.path.join(home, ".fetchmailrc")
        mda = f"/bin/sh -c 'cat > {target}/$$.$(date +%s%N)'"
        with open(rc, "w") as f:
            f.write(f'poll 127.0.0.1 protocol pop3 port {self.port} auth password\n'
                    f'  user "{USER}" password "{PASSWORD}" {mode} fetchall sslproto "" mda "{mda}"\n')
        os.chmod(rc, 0o600)
        env = dict(os.environ, HOME=home)
        return subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "-v", "-N", "--pidfile",
                               os.path.join(home, "pid")],
                              env=env, capture_output=True, timeout=300)

    def fetched(self, target):
        texts = []
        for name in sorted(os.listdir(target)):
            with open(os.path.join(target, name), "rb") as f:
                text = f.read()
            # fetchmail puts its own Received field on top.
            if text.startswith(b"Received:"):
                lines = text.split(b"\n")
                i = 1
                while i < len(lines) and lines[i][:1] in (b" ", b"\t"):
                    i += 1
                text = b"\n".join(lines[i:])
            texts.append(text)
        return texts

    def test_4_fetchmail_keep_then_flush(self):
        if shutil.which("fetchmail") is None:
            self.skipTest("no fetchmail")
        kept = os.path.join(self.folder, "kept")
        os.makedirs(kept, exist_ok=True)
        result = self.fetchmail("keep", kept)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(sorted(self.fetched(kept)), sorted(self.messages))
        self.assertEqual(len(self.uidls()), len(self.messages))

    def test_5_dele_then_drop_keeps_and_dele_then_quit_removes(self):
        before = self.uidls()
        client = self.login()
        client.dele(1)
        client.sock.close()  # dropped without QUIT
        time.sleep(0.2)
        self.assertEqual(self.uidls(), before)
        client = self.login()
        client.dele(1)
        client.quit()
        self.assertEqual(self.uidls(), before[1:])

    def test_6_fetchmail_flush_takes_everything(self):
        if shutil.which("fetchmail") is None:
            self.skipTest("no fetchmail")
        flushed = os.path.join(self.folder, "flushed")
        os.makedirs(flushed, exist_ok=True)
        result = self.fetchmail("nokeep", flushed)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(sorted(self.fetched(flushed)), sorted(self.messages[1:]))
        self.assertEqual(self.uidls(), [])


if __name__ == "__main__":
    unittest.main()
