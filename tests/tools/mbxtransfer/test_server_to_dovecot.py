"""mbxtransfer copies the real mailserver's postmaster out into a throw-away Dovecot: the
mailbox tree, the subscriptions and every message with its flags and internal date, read back
from both sides with imaplib and compared."""
import imaplib
import os
import socket
import subprocess
import unittest

from dovecot_fixture import Dovecot
from mailcheck import account, check, fill, quote
from pelum_mail import MailPath
from test_dovecot_to_server import SUBSCRIPTIONS, message

MBXTRANSFER = os.environ.get('MBXTRANSFER', '')
USERS = {'frank': 'copy pass'}

# The flags our server keeps (it stores no keywords); "From " and dot lines, 8-bit text, a big
# message and MIME parts, in a tree with a parent that holds no messages of its own.
TREE = {
    'INBOX': [
        (message('plain', b'From the start\r\n>From quoted\r\n.dot\r\n'), '', '"17-Jul-1996 02:44:25 -0700"'),
        (message('seen', b'\xe4\xf6\xfc 8-bit\r\n'), '(\\Seen)', '"01-Jan-2020 23:59:59 +1345"'),
        (message('deleted'), '(\\Deleted \\Seen)', '"03-Mar-2003 03:03:03 +0000"'),
    ],
    'Work': [(message('flagged'), '(\\Seen \\Flagged)', '"29-Feb-2024 12:00:00 +0000"')],
    'Work/Projects': [],
    'Work/Projects/2024': [
        (message('answered'), '(\\Answered \\Draft)', '"05-Mar-2021 08:15:00 -0930"'),
        (message('big', (bytes(range(0x21, 0x7f)) + b'\r\n') * 20000), '(\\Seen)',
         '"31-Dec-1999 23:59:59 +0100"'),
        (message('mime', b'--b\r\nContent-Type: text/plain\r\n\r\npart one\r\n--b\r\n'
                 b'Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n'
                 b'\r\nAAECAwQF\r\n--b--\r\n'), '', '"10-Oct-2010 10:10:10 +0530"'),
    ],
    'Family Photos': [(message('photos'), '(\\Flagged)', '"10-Oct-2010 10:10:10 +0530"')],
    # Enough messages that the copy's fetches and appends run past one buffer of replies.
    'Bulk': [(message('bulk %d' % i, b'line\r\n' * (i % 50)), '(\\Seen)' if i % 3 else '',
              '"%02d-Jan-2015 10:00:00 +0000"' % (i % 28 + 1)) for i in range(300)],
}


@unittest.skipUnless(MBXTRANSFER and os.path.exists('/usr/sbin/dovecot'),
                     'needs the built mbxtransfer and dovecot-imapd')
class ServerToDovecot(unittest.TestCase):
    def test_account_copied_out_of_the_server(self):
        with MailPath() as mail:
            with imaplib.IMAP4('127.0.0.1', mail.imap_port, timeout=60) as imap:
                imap.login('postmaster', mail.password)
                # imaplib writes a literal and its line end apart: without this each APPEND
                # waits out the delayed acknowledgement.
                imap.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                fill(imap, TREE)
                for name in SUBSCRIPTIONS:
                    check(imap.subscribe(quote(name)))
                source_boxes, source_subscriptions = account(imap)
            self.assertEqual(sorted(source_boxes), sorted(TREE))
            target = Dovecot('/', USERS)
            self.addCleanup(target.stop)
            target.start()
            result = subprocess.run(
                [MBXTRANSFER, '127.0.0.1:%d' % mail.imap_port, 'postmaster', mail.password,
                 target.address(), 'frank', USERS['frank']],
                capture_output=True, timeout=300)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            copied = sum(len(m) for m in TREE.values())
            self.assertIn(b' %d messages copied' % copied, result.stdout)
        with target.client('frank') as imap:
            copied_boxes, copied_subscriptions = account(imap)
        self.assertEqual(sorted(copied_boxes), sorted(source_boxes))
        for name, messages in source_boxes.items():
            self.assertEqual(copied_boxes[name], messages, name)
        self.assertEqual(copied_subscriptions, source_subscriptions)


if __name__ == '__main__':
    unittest.main()
