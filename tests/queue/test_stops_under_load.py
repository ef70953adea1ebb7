"""Stops under steady load, the ways an administrator stops the server (SIGTERM, SIGINT, the CLI's
SHUTDOWN), each followed by a start: SMTP clients send to a directory mailbox, a text mailbox and
a remote host (an SMTP sink) while a program drops files into "Submitted". Every message the
server took (a 250 to DATA, a file it picked up) is delivered once at every place, counted by
Message-ID; one whose 250 the client never saw may be there or twice, counted apart. Every stop
ends with 0 and writes nothing odd to the console, and the queue drains without bad files."""

import glob
import os
import re
import signal
import smtplib
import sys
import time
import unittest
import uuid
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))

from pelum_load import Workers  # noqa: E402
from pelum_mail import MailPath, listener  # noqa: E402
from pelum_pwd import PWDAdmin  # noqa: E402
from pelum_server import free_port, wait_until  # noqa: E402
from smtp_sink import Sink  # noqa: E402

STOPS = 6
SENDERS = 4
BACKLOG = 300  # queued messages at most, so the queue drains in seconds at the end
MESSAGE_ID = re.compile(rb"^Message-ID: <([ms]\d+)@load\.test>", re.M | re.I)


class Load(Workers):
    """SENDERS SMTP clients and one dropper of submission files, until stopped. `taken` holds
    the message names the server accepted, `unsure` those whose DATA reply never came."""

    def __init__(self, mail, sink_port):
        self.mail, self.sink_port = mail, sink_port
        self.queue = mail.server.path("Queue")
        self.folder = mail.server.path("Submitted")
        os.makedirs(self.folder, exist_ok=True)
        self.taken, self.unsure = set(), set()
        Workers.__init__(self, *[self.send] * SENDERS, self.drop)

    def busy(self):
        return len(os.listdir(self.queue)) > BACKLOG

    def send(self):
        domain = self.mail.domain
        while not self.stopping.is_set():
            try:
                with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=20) as client:
                    client.ehlo("load.test")
                    for _ in range(15):
                        if self.stopping.is_set() or self.busy():
                            time.sleep(0.02)
                            break
                        self.one(client, domain)
            except (OSError, smtplib.SMTPException):
                time.sleep(0.02)

    def one(self, client, domain):
        n = self.number()
        name = "m%d" % n
        recipients = ["dir@" + domain, "txt@" + domain,
                      "r%d%%far.test@127.0.0.1.%d.smtp" % (n, self.sink_port)]
        client.mail("load@load.test")
        for recipient in recipients:
            code, _ = client.rcpt(recipient)
            if code != 250:
                raise smtplib.SMTPException("RCPT %d" % code)
        text = "From: load@load.test\r\nMessage-ID: <%s@load.test>\r\nSubject: %s\r\n\r\nbody\r\n" % (name, name)
        try:
            code, _ = client.data(text)
        except smtplib.SMTPResponseException:
            raise  # a reply: refused, not taken
        except (OSError, smtplib.SMTPException):
            with self.lock:
                self.unsure.add(name)
            raise
        if code == 250:
            with self.lock:
                self.taken.add(name)

    def drop(self):
        domain = self.mail.domain.encode()
        while not self.stopping.is_set():
            if self.busy() or len(os.listdir(self.folder)) > 50:
                time.sleep(0.05)
                continue
            name = "s%d" % self.number()
            path = os.path.join(self.folder, uuid.uuid4().hex)
            with open(path + ".tmp", "wb") as f:
                f.write(b"Envelope-To: dir@%s\nEnvelope-To: txt@%s\nFrom: drop@load.test\n"
                        b"Message-ID: <%s@load.test>\nSubject: %s\n\nbody\n" % (domain, domain, name.encode(), name.encode()))
            os.rename(path + ".tmp", path + ".sub")
            # Once dropped whole, the file is the server's to take.
            with self.lock:
                self.taken.add(name)
            time.sleep(0.01)


def names_in(paths):
    found = Counter()
    for path in paths:
        with open(path, "rb") as f:
            found.update(m.decode() for m in MESSAGE_ID.findall(f.read()))
    return found


class StopsUnderLoad(unittest.TestCase):
    def test_every_message_taken_is_delivered_once_across_the_stops(self):
        sink = Sink()
        self.addCleanup(sink.close)
        pwd = free_port()
        # The default log levels: the restarts deliver the backlog faster than a loaded machine
        # writes every line out.
        mail = MailPath(settings={"PWD": listener(pwd)}, log_all=False, smtp={"DelayFailedTime": "2s"})
        mail.server.env["PELUM_TEST_SMTP_RETRY_SECONDS"] = "2"
        with mail:
            admin = PWDAdmin(pwd, "postmaster", mail.password)
            admin.ok("CREATEACCOUNT dir MailDirMailbox {Password = x;}")
            admin.ok("CREATEACCOUNT txt TextMailbox {Password = x;}")
            admin.close()
            base = mail.server.base
            load = Load(mail, sink.ports[0])
            ways = ("SIGTERM", "SIGINT", "SHUTDOWN")
            try:
                for n in range(STOPS):
                    mark = len(load.taken)
                    wait_until(lambda: len(load.taken) > mark + 30, timeout=60)
                    way = ways[n % len(ways)]
                    if way == "SHUTDOWN":
                        admin = PWDAdmin(pwd, "postmaster", mail.password)
                        self.assertEqual(admin.ask("SHUTDOWN"), "200 OK")
                        admin.sock.close()
                        code = mail.server.wait(60)
                    else:
                        code = mail.server.stop(getattr(signal, way), timeout=60)
                    self.assertEqual(code, 0, way)
                    odd = mail.server.odd_console_lines()
                    self.assertEqual(odd, [], way)
                    mail.server.start(timeout=60)
            finally:
                load.stop()
            taken, unsure = set(load.taken), set(load.unsure)
            self.assertGreater(len(taken), STOPS * 30)
            drained = wait_until(lambda: not os.listdir(load.folder)
                                 and not glob.glob(os.path.join(base, "Queue", "*.msg")),
                                 timeout=180, interval=0.2)
            self.assertTrue(drained, "the queue did not drain")
            mail.stop()
            self.assertEqual(glob.glob(os.path.join(base, "BadFiles", "*")), [])
            smtp_taken = {name for name in taken if name[0] == "m"}
            places = {
                "dir": (names_in(p for p in glob.glob(os.path.join(base, "Accounts", "dir.mdir", "**"), recursive=True)
                                 if os.path.isfile(p)), taken),
                "txt": (names_in([os.path.join(base, "Accounts", "txt.mbox")]), taken),
                "remote": (Counter(m.decode() for message in sink.received()
                                   for m in MESSAGE_ID.findall(message.data)), smtp_taken),
            }
            for place, (found, expected) in places.items():
                with self.subTest(place):
                    self.assertEqual(sorted(expected - set(found)), [], "taken but not delivered")
                    twice = {name: count for name, count in found.items() if count > 1 and name not in unsure}
                    self.assertEqual(twice, {}, "delivered more than once")
                    self.assertEqual(sorted(set(found) - expected - unsure), [], "delivered but never taken")
            mail.start()  # left running for the context's stop


if __name__ == "__main__":
    unittest.main()
