"""mbxtransfer copies an account from a throw-away Dovecot into the real mailserver's
postmaster: the mailbox tree (with a \\Noselect parent), the subscriptions and every message,
checked with imaplib (LIST, LSUB, STATUS, and FETCH of bodies, flags and dates where the server
selects mailboxes) and byte for byte through POP for the INBOX."""
import imaplib
import os
import subprocess
import unittest

from dovecot_fixture import Dovecot
from mailcheck import account, check, fill, mailboxes, message, quote
from pelum_mail import MailPath

MBXTRANSFER = os.environ.get('MBXTRANSFER', '')
USERS = {'erin': 'dove pass'}


TREE = {
    'INBOX': [
        (message('plain', b'From the start\r\n>From quoted\r\n.dot\r\n'), '', '"17-Jul-1996 02:44:25 -0700"'),
        (message('seen', b'\xe4\xf6\xfc 8-bit\r\n'), '(\\Seen)', '"01-Jan-2020 23:59:59 +1345"'),
    ],
    'Work': [(message('flagged'), '(\\Seen \\Flagged)', '"29-Feb-2024 12:00:00 +0000"')],
    'Work/Projects': [],
    'Work/Projects/2024': [
        (message('answered'), '(\\Answered \\Draft)', '"05-Mar-2021 08:15:00 -0930"'),
        (message('big', (bytes(range(0x21, 0x7f)) + b'\r\n') * 20000), '(\\Seen)',
         '"31-Dec-1999 23:59:59 +0100"'),
    ],
    'Archive/Old': [(message('old'), '', '"02-Feb-2002 02:02:02 -0200"')],
    'Family Photos': [(message('photos'), '(\\Flagged)', '"10-Oct-2010 10:10:10 +0530"')],
}
SUBSCRIPTIONS = ['INBOX', 'Work', 'Work/Projects/2024', 'Family Photos']


@unittest.skipUnless(MBXTRANSFER and os.path.exists('/usr/sbin/dovecot'),
                     'needs the built mbxtransfer and dovecot-imapd')
class DovecotToServer(unittest.TestCase):
    def test_account_copied_into_the_server(self):
        source = Dovecot('/', USERS)
        self.addCleanup(source.stop)
        source.start()
        with source.client('erin') as imap:
            fill(imap, TREE)
            for name in SUBSCRIPTIONS:
                check(imap.subscribe(quote(name)))
            source_boxes, source_subscriptions = account(imap)
        with MailPath() as mail:
            result = subprocess.run(
                [MBXTRANSFER, source.address(), 'erin', USERS['erin'],
                 '127.0.0.1:%d' % mail.imap_port, 'postmaster', mail.password],
                capture_output=True, timeout=300)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            copied = sum(len(m) for m in TREE.values())
            created = len([n for n in source_boxes if n != 'INBOX'])
            self.assertEqual(result.stdout.decode(),
                             f' {copied} messages copied, {created} mailboxes created, '
                             f'{len(SUBSCRIPTIONS)} mailboxes subscribed\n')

            imap = imaplib.IMAP4('127.0.0.1', mail.imap_port, timeout=60)
            imap.login('postmaster', mail.password)
            listed = mailboxes(imap)
            self.assertEqual(sorted(n for n, f in listed.items() if '\\noselect' not in f),
                             sorted(source_boxes))
            self.assertIn('\\noselect', listed['Archive'])
            self.assertEqual(sorted(mailboxes(imap, 'LSUB')), source_subscriptions)
            for name, messages in source_boxes.items():
                status = check(imap.status(quote(name), '(MESSAGES)'))[0]
                self.assertIn(b'MESSAGES %d)' % len(messages), status, name)
            try:
                selectable = imap.select('INBOX', readonly=True)[0] == 'OK'
            except imaplib.IMAP4.error:
                selectable = False
            if selectable:
                imap.close()
                copied_boxes, _ = account(imap)
                self.assertEqual(copied_boxes, source_boxes)
            imap.logout()

            # Byte for byte as the source gave them, "From " lines included.
            self.assertEqual(mail.pop_raw(), [m[0] for m in source_boxes['INBOX']])


if __name__ == '__main__':
    unittest.main()
