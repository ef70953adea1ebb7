"""The "Submitted" folder against the real server: entries that are no regular file (a FIFO, a
folder, a symbolic link) are set aside as ".bad" without holding up the files behind them, and
the server still stops; a table of drops (line ends, NUL bytes, odd names, no recipient, an
over-long line, a large file) is each taken once or set aside with its log line; a file that a program is still writing in place is taken whole once it
stops changing; a server stopped while it takes a large drop leaves the rest for its
next start, and every message arrives once, also when it was killed; a program that drops under
one name and renames its next file over the one being taken loses neither, also when the one
taken fails to enter the queue, before or after the other replaced it."""

import os
import re
import signal
import threading
import time
import unittest

from pelum_inject import inject
from pelum_plist import plist_text
from pelum_server import MailServer, wait_until


def prepared(domain, log_all=True):
    """A stopped server whose base holds the domain and the account ann; and ann's INBOX."""
    server = MailServer(log_all=log_all)
    try:
        server.write_settings("Main", {"DomainName": domain})
        # A pass of the reader every second, not every 15: a drop made while it runs is taken soon.
        server.write_settings("PIPE", {"PollInterval": "1"})
        server.start()
        server.stop()
        folder = server.path("Accounts", "ann.macnt")
        os.makedirs(folder, mode=0o700)
        with open(os.path.join(folder, "account.settings"), "w") as f:
            f.write(plist_text({"Password": "pw"}) + "\n")
        inbox = os.path.join(folder, "INBOX.mbox")
        open(inbox, "w").close()
    except BaseException:
        server.cleanup()
        raise
    return server, inbox


class OddSubmissions(unittest.TestCase):
    def test_entries_that_are_no_regular_file_are_set_aside(self):
        domain = "submitted.example"
        server, inbox = prepared(domain)
        try:
            submitted = server.path("Submitted")
            # Sorted before the message, which is read after them.
            odd = {"a-fifo.sub": os.mkfifo, "b-folder.sub": os.mkdir,
                   "c-link.sub": lambda path: os.symlink("/etc/passwd", path)}
            for name, make in odd.items():
                make(os.path.join(submitted, name))
            with open(os.path.join(submitted, "z.sub"), "w") as f:
                f.write("From: bob@%s\nTo: ann@%s\nSubject: after the odd ones\n\nbody\n" % (domain, domain))
            server.start()

            def delivered():
                with open(inbox, encoding="latin-1") as f:
                    return re.search(r"(?m)^Subject: after the odd ones$", f.read())
            self.assertTrue(wait_until(delivered, timeout=30), server.log_text()[-3000:])
            left = sorted(os.listdir(submitted))
            self.assertEqual(left, sorted(name[:-3] + "bad" for name in odd))
            self.assertEqual(server.stop(timeout=20), 0)
        finally:
            server.cleanup()

    def test_a_bad_file_never_replaces_an_earlier_one_of_its_name(self):
        # A program that drops under one name: its second bad file must not wipe the first.
        domain = "twice.example"
        server, inbox = prepared(domain)
        try:
            submitted = server.path("Submitted")
            earlier = b"To: nobody-parsed\nSubject: the first bad one\n\nkept for the administrator\n"
            with open(os.path.join(submitted, "drop.bad"), "wb") as f:
                f.write(earlier)
            with open(os.path.join(submitted, "drop.sub"), "w") as f:
                f.write("Subject: no recipient again\n\nbody\n")
            with open(os.path.join(submitted, "next.sub"), "w") as f:
                f.write("From: bob@%s\nTo: ann@%s\nSubject: behind it\n\nbody\n" % (domain, domain))
            server.start()

            def delivered():
                with open(inbox, encoding="latin-1") as f:
                    return "Subject: behind it" in f.read()
            self.assertTrue(wait_until(delivered, timeout=30), server.log_text()[-3000:])
            self.assertTrue(server.wait_for_log(r"waiting for \{\S*drop\.sub\} to be removed", timeout=10))
            with open(os.path.join(submitted, "drop.bad"), "rb") as f:
                self.assertEqual(f.read(), earlier)
            self.assertEqual(sorted(os.listdir(submitted)), ["drop.bad", "drop.sub"])

            # Once the administrator has cleared them, the program's next drop is taken.
            for name in ("drop.bad", "drop.sub"):
                os.unlink(os.path.join(submitted, name))
            temporary = os.path.join(submitted, "drop.tmp")
            with open(temporary, "w") as f:
                f.write("From: bob@%s\nTo: ann@%s\nSubject: dropped again\n\nbody\n" % (domain, domain))
            os.rename(temporary, os.path.join(submitted, "drop.sub"))

            def again():
                with open(inbox, encoding="latin-1") as f:
                    return "Subject: dropped again" in f.read()
            self.assertTrue(wait_until(again, timeout=30), server.log_text()[-3000:])
            self.assertEqual(server.stop(timeout=20), 0)
        finally:
            server.cleanup()

    def test_a_file_still_written_in_place_is_taken_whole(self):
        domain = "slow.example"
        server, inbox = prepared(domain)
        try:
            lines = ["line %02d" % i for i in range(32)]
            path = server.path("Submitted", "slow.sub")
            writer = open(path, "w")
            writer.write("From: bob@%s\nTo: ann@%s\nSubject: slow\n\n" % (domain, domain))
            writer.flush()

            # Still growing when the reader makes its first pass, at start-up.
            def write_slowly():
                for line in lines:
                    time.sleep(0.25)
                    writer.write(line + "\n")
                    writer.flush()
                writer.close()
            thread = threading.Thread(target=write_slowly)
            thread.start()
            try:
                server.start()
            finally:
                thread.join()

            def body():
                with open(inbox, encoding="latin-1") as f:
                    text = f.read()
                return "Subject: slow" in text and text
            text = wait_until(body, timeout=30)
            self.assertTrue(text, server.log_text()[-3000:])
            self.assertEqual(re.findall(r"(?m)^line \d+$", text), lines)
            self.assertEqual(os.listdir(server.path("Submitted")), [])
            self.assertEqual(server.stop(timeout=20), 0)
        finally:
            server.cleanup()

def drop(domain, tag, eol="\n"):
    lines = ["From: bob@%s" % domain, "To: ann@%s" % domain, "Subject: %s" % tag, "", "body of %s" % tag]
    return (eol.join(lines) + eol).encode()


class DroppedFiles(unittest.TestCase):
    def test_each_drop_is_taken_once_or_set_aside_with_its_reason(self):
        domain = "table.example"
        server, inbox = prepared(domain)
        try:
            submitted = server.path("Submitted")
            big_body = b"a" * 76 + b"\n"
            taken = {  # name: (content, the subject it arrives with)
                "lf.sub": (drop(domain, "lf"), "lf"),
                "crlf.sub": (drop(domain, "crlf", "\r\n"), "crlf"),
                "bare-cr.sub": (drop(domain, "barecr", "\r"), "barecr"),
                "nul.sub": (drop(domain, "nul").replace(b"body of", b"bo\0dy of"), "nul"),
                "no-last-line-end.sub": (drop(domain, "noeol")[:-1], "noeol"),
                "header-only.sub": (("To: ann@%s\nSubject: hdronly" % domain).encode(), "hdronly"),
                "envelope.sub": (("Envelope-To: ann@%s\nSubject: envto\n\nbody\n" % domain).encode(), "envto"),
                "sp ace.sub": (drop(domain, "space"), "space"),
                "new\nline.sub": (drop(domain, "newline"), "newline"),
                "pct%s%n.sub": (drop(domain, "pct"), "pct"),
                "\xfcni.sub": (drop(domain, "uni"), "uni"),
                ".sub": (drop(domain, "dotonly"), "dotonly"),
                "big.sub": (drop(domain, "big").replace(b"body of big\n", big_body * 70000), "big"),
            }
            zero = "message has zero correct recipient addresses"
            too_long = "failed to store the temp file. .*line is too long"
            refused = {  # name: its log line
                "empty.sub": (b"", zero),
                "no-recipient.sub": (b"Subject: none\n\nbody\n", zero),
                "bad-address.sub": (b"To: <<<@@>\nSubject: bad\n\nbody\n", zero),
                "empty-envelope.sub": (b"Envelope-To: \nSubject: envbad\n\nbody\n", zero),
                "long-header.sub": (("To: ann@%s\nSubject: %s\n\nbody\n" % (domain, "x" * 200000)).encode(), too_long),
                "long-body.sub": (("To: ann@%s\nSubject: b\n\n%s\n" % (domain, "y" * 200000)).encode(), too_long),
            }
            untouched = {"upper.SUB": drop(domain, "upper"), "wait.tmp": drop(domain, "tmp")}
            files = {name: content for name, (content, _) in {**taken, **refused}.items()}
            files.update(untouched)
            settled = time.time() - 10
            for name, content in files.items():
                path = os.path.join(submitted, name)
                with open(path, "wb") as f:
                    f.write(content)
                os.utime(path, (settled, settled))
            os.mkdir(os.path.join(submitted, "folder"))
            with open(os.path.join(submitted, "folder", "inner.sub"), "wb") as f:
                f.write(drop(domain, "inner"))
            server.start()

            def subjects():
                with open(inbox, encoding="latin-1") as f:
                    return re.findall(r"(?m)^Subject: (\S*)$", f.read())
            want = sorted(subject for _, subject in taken.values())
            self.assertTrue(wait_until(lambda: len(subjects()) >= len(want), timeout=60),
                            server.log_text()[-3000:])
            self.assertTrue(wait_until(lambda: len(os.listdir(submitted)) == len(refused) + len(untouched) + 1,
                                       timeout=30), sorted(os.listdir(submitted)))
            self.assertEqual(server.stop(timeout=30), 0)
            self.assertEqual(sorted(subjects()), want)
            with open(inbox, "rb") as f:
                text = f.read()
            self.assertIn(b"\nbo\0dy of nul\n", text)
            self.assertEqual(text.count(big_body), 70000)
            self.assertEqual(sorted(os.listdir(submitted)),
                             sorted([n[:-3] + "bad" for n in refused] + list(untouched) + ["folder"]))
            self.assertEqual(os.listdir(os.path.join(submitted, "folder")), ["inner.sub"])
            log = server.log_text()
            missing = []
            for name in list(taken) + list(refused):
                # Names are logged with their control bytes escaped.
                shown = re.escape(name.replace("\n", "\\n").replace("\xfc", "\\195\\188"))
                if not re.search(r"(?m)^\S+ 4 PIPE processing \S*/Submitted/%s$" % shown, log):
                    missing.append("processing " + name)
            for name, (_, reason) in refused.items():
                path = r"\S*/Submitted/" + re.escape(name)
                if not re.search(r"(?m)^\S+ 1 PIPE \{%s\}:? %s" % (path, reason), log):
                    missing.append("reason for " + name)
                if not re.search(r"(?m)^\S+ 1 PIPE \{%s\} extension changed to 'bad'$" % path, log):
                    missing.append("set aside " + name)
            self.assertEqual(missing, [])
        finally:
            server.cleanup()

    def renamed_over_one_being_taken(self, domain, queue_fails):
        server, inbox = prepared(domain)
        try:
            submitted = server.path("Submitted")
            path = os.path.join(submitted, "drop.sub")
            server.start()
            # The reader waits in its move of the file read to its claim: the program's next
            # drop lands under the same name in that moment. Failing, the queue file's sync
            # keeps the first out of the queue, while the folder no longer holds it.
            if queue_fails:
                detach = inject(self, server, "rename,renameat,renameat2", "delay_enter=4000000",
                                also=[("fdatasync", "error=ENOSPC")])
            else:
                detach = inject(self, server, "rename,renameat,renameat2", "delay_enter=4000000", [path])
            mark = server.log_mark()
            for tag in ("first", "second"):
                with open(os.path.join(submitted, "drop.tmp"), "wb") as f:
                    f.write(drop(domain, tag))
                os.utime(os.path.join(submitted, "drop.tmp"), (time.time() - 10,) * 2)
                os.rename(os.path.join(submitted, "drop.tmp"), path)
                if tag == "first":
                    self.assertTrue(server.wait_for_log(r"PIPE \[\d+\] received", 30, mark))
            if queue_fails:
                self.assertTrue(server.wait_for_log(r"failed to submit", 30, mark), server.log_text_since(mark)[-3000:])
                detach()

            def subjects():
                with open(inbox, encoding="latin-1") as f:
                    return re.findall(r"(?m)^Subject: (\S*)$", f.read())
            self.assertTrue(wait_until(lambda: len(subjects()) >= 2, timeout=60), server.log_text_since(mark)[-3000:])
            self.assertTrue(wait_until(lambda: os.listdir(submitted) == [], timeout=30), os.listdir(submitted))
            self.assertEqual(server.stop(timeout=30), 0)
            self.assertEqual(sorted(subjects()), ["first", "second"])
            self.assertRegex(server.log_text_since(mark), r"drop\.sub\} was replaced while it was taken")
        finally:
            server.cleanup()

    def test_a_file_renamed_over_one_being_taken_is_kept(self):
        self.renamed_over_one_being_taken("same-name.example", queue_fails=False)

    def test_a_file_renamed_over_one_that_fails_to_enter_the_queue_keeps_both(self):
        self.renamed_over_one_being_taken("same-name-fails.example", queue_fails=True)

    def test_a_drop_made_while_the_one_taken_fails_to_enter_the_queue_is_kept(self):
        domain = "same-name-full.example"
        server, inbox = prepared(domain)
        try:
            submitted = server.path("Submitted")
            path = os.path.join(submitted, "drop.sub")
            server.start()
            # The queue file's sync waits, then fails as on a full disk: the program's next
            # drop lands under the same name while the first is held as its claim.
            detach = inject(self, server, "fdatasync", "error=ENOSPC:delay_enter=4000000")
            mark = server.log_mark()
            for tag in ("first", "second"):
                with open(os.path.join(submitted, "drop.tmp"), "wb") as f:
                    f.write(drop(domain, tag))
                os.utime(os.path.join(submitted, "drop.tmp"), (time.time() - 10,) * 2)
                if tag == "second":
                    self.assertTrue(wait_until(lambda: any(n.endswith(".taking") for n in os.listdir(submitted)),
                                               timeout=30), os.listdir(submitted))
                os.rename(os.path.join(submitted, "drop.tmp"), path)
            self.assertTrue(server.wait_for_log(r"failed to submit", 30, mark), server.log_text_since(mark)[-3000:])
            detach()

            def subjects():
                with open(inbox, encoding="latin-1") as f:
                    return re.findall(r"(?m)^Subject: (\S*)$", f.read())
            self.assertTrue(wait_until(lambda: len(subjects()) >= 2, timeout=60),
                            (os.listdir(submitted), server.log_text_since(mark)[-3000:]))
            self.assertTrue(wait_until(lambda: os.listdir(submitted) == [], timeout=30), os.listdir(submitted))
            self.assertEqual(server.stop(timeout=30), 0)
            self.assertEqual(sorted(subjects()), ["first", "second"])
        finally:
            server.cleanup()


class StoppedWhileTaking(unittest.TestCase):
    COUNT = 5000

    def stop_while_taking(self, sig):
        domain = "drop.example"
        # At the default log levels: a start that takes thousands of drops at once writes
        # lines faster than a loaded machine writes them out, and the full log ring would
        # drop the start-up line that the start waits for.
        server, inbox = prepared(domain, log_all=False)
        try:
            submitted = server.path("Submitted")
            for i in range(self.COUNT):
                path = os.path.join(submitted, "m%05d" % i)
                with open(path + ".tmp", "w") as f:
                    f.write("From: bob@%s\nTo: ann@%s\nSubject: n%05d\n\nbody\n" % (domain, domain, i))
                os.rename(path + ".tmp", path + ".sub")
            server.start()
            self.assertTrue(wait_until(lambda: len(os.listdir(submitted)) < self.COUNT, timeout=60))
            code = server.stop(sig=sig, timeout=60)
            # The reader ends after the file it is taking, not after the whole folder.
            self.assertGreater(len(os.listdir(submitted)), 0)
            server.start()

            def subjects():
                with open(inbox, encoding="latin-1") as f:
                    return re.findall(r"(?m)^Subject: (n\d+)$", f.read())
            self.assertTrue(wait_until(lambda: len(subjects()) >= self.COUNT, timeout=180))
            self.assertEqual(server.stop(timeout=60), 0)
            got = subjects()
            self.assertEqual(len(got), self.COUNT)
            self.assertEqual(len(set(got)), self.COUNT)
            self.assertEqual(os.listdir(submitted), [])
            return code
        finally:
            server.cleanup()

    def test_a_stop_leaves_the_rest_and_every_message_arrives_once(self):
        self.assertEqual(self.stop_while_taking(signal.SIGTERM), 0)

    def test_a_kill_while_taking_loses_nothing_and_takes_nothing_twice(self):
        # Killed a few times, as the kill lands anywhere in the taking of one file.
        for _ in range(3):
            self.assertEqual(self.stop_while_taking(signal.SIGKILL), -signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
