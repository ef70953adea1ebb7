"""A drop in the "Submitted" folder whose From or Sender names an address without its domain:
the message reaches a local account and the members of a list with only that address
completed by the main domain; display names (encoded or quoted, 8-bit text included),
comments, further authors and groups stay as written. Mailboxes are read over IMAP."""

import imaplib
import os
import re
import unittest

from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port, wait_until


def header_fields(raw):
    """The unfolded header fields of a message, by lower-case name."""
    head = raw.split(b"\r\n\r\n", 1)[0].replace(b"\r\n", b"\n")
    fields = {}
    for line in re.sub(rb"\n[ \t]", b" ", head).split(b"\n"):
        name, _, value = line.partition(b":")
        fields.setdefault(name.strip().lower().decode(), []).append(value.strip())
    return fields


class SubmittedFrom(unittest.TestCase):
    def test_only_the_address_is_completed(self):
        pwd_port = free_port()
        with MailPath(settings={"PWD": listener(pwd_port)}) as mail:
            domain = mail.domain
            assert wait_until(lambda: mail.greets(pwd_port), timeout=30)
            admin = PWDAdmin(pwd_port, "postmaster", mail.password)
            try:
                admin.ok("CREATEACCOUNT ann@%s {Password = annpass;}" % domain)
                admin.ok("CREATELIST team@%s FOR ann" % domain)
                admin.ok("LIST team@%s feed SILENTLY ann@%s" % (domain, domain))
            finally:
                admin.close()
            d = domain.encode()
            # (what the program wrote, what the recipient gets)
            cases = [
                (b"From: =?utf-8?q?Zo=C3=AB?= <ann>", b"=?utf-8?q?Zo=C3=AB?= <ann@" + d + b">"),
                ('From: "Zo\u00eb" <ann>'.encode(), '"Zo\u00eb" <ann@'.encode() + d + b">"),
                ("From: ann (Zo\u00eb)".encode(), b"ann@" + d + " (Zo\u00eb)".encode()),
                (b"From: ann, Bob <bob@else.test>", b"ann@" + d + b", Bob <bob@else.test>"),
                (b"From: Authors: ann, \"B.\" <bob>;", b"Authors: ann@" + d + b", \"B.\" <bob@" + d + b">;"),
                (b"From: Ann <ann@" + d + b">\nSender: =?utf-8?q?Zo=C3=AB?= <ann>",
                 b"=?utf-8?q?Zo=C3=AB?= <ann@" + d + b">"),
            ]
            submitted = mail.server.path("Submitted")
            for to in (b"ann@" + d, b"team@" + d):
                for n, (written, _) in enumerate(cases):
                    name = "%s-%d" % (to.split(b"@")[0].decode(), n)
                    text = written + b"\nTo: " + to + b"\nSubject: " + name.encode() + b"\n\nbody\n"
                    with open(os.path.join(submitted, name + ".tmp"), "wb") as f:
                        f.write(text)
                    os.rename(os.path.join(submitted, name + ".tmp"), os.path.join(submitted, name + ".sub"))

            def received():
                client = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
                try:
                    client.login("ann@" + domain, "annpass")
                    client.select("INBOX", readonly=True)
                    _, data = client.search(None, "ALL")
                    found = {}
                    for number in data[0].split():
                        _, parts = client.fetch(number, "(BODY.PEEK[HEADER])")
                        fields = header_fields(parts[0][1])
                        found[fields["subject"][0].decode()] = fields
                    received.last = found
                    return found if len(found) >= 2 * len(cases) else None
                finally:
                    client.logout()
            received.last = None
            found = wait_until(received, timeout=60, interval=0.5)
            self.assertTrue(found, (received.last, mail.server.log_text()[-3000:]))
            for to in ("ann", "team"):
                for n, (written, wanted) in enumerate(cases):
                    fields = found["%s-%d" % (to, n)]
                    field = "sender" if b"Sender:" in written else "from"
                    if to == "team" and field == "sender":
                        continue  # a list puts its own Sender
                    self.assertEqual(fields[field], [wanted], (to, written))
                    if to == "ann":
                        # The first author, or the Sender, is the return path.
                        self.assertEqual(fields["return-path"], [b"<ann@" + d + b">"], written)


    def test_recipient_and_reply_fields_are_completed(self):
        # The message leaves with every address whole (RFC 5322 3.4.1): a reader's reply to a
        # bare "ann" would go to the reader's own domain.
        with MailPath() as mail:
            d = mail.domain.encode()
            written = (b"To: ann\nCc: Team: ann, \"B.\" <bob>;, =?utf-8?q?Zo=C3=AB?= <ann>, x@else.test\n"
                       b"Reply-To: ann (me)\nSubject: fields\n\nbody\n")
            wanted = {"to": b"ann@" + d,
                      "cc": b"Team: ann@" + d + b", \"B.\" <bob@" + d + b">;, =?utf-8?q?Zo=C3=AB?= <ann@"
                            + d + b">, x@else.test",
                      "reply-to": b"ann@" + d + b" (me)"}
            mail.submit([written])
            raw, = mail.pop_texts(1)
            fields = header_fields(raw)
            for field, value in wanted.items():
                self.assertEqual(fields[field], [value], field)


if __name__ == "__main__":
    unittest.main()
