"""mbxtransfer between two real Dovecot servers: one with "/" and one with "." as the
hierarchy separator."""
import os
import subprocess
import unittest

from dovecot_fixture import Dovecot, free_port
from mailcheck import account, check, fill, mailboxes, message, messages, quote

MBXTRANSFER = os.environ.get('MBXTRANSFER', '')

USERS = {
    'alice': 'se"cr et\\1',       # quoted string with escapes
    'bob': 'plain',
    'carol': 'p\u00e4ssw\u00f6rd',  # 8-bit: sent as a literal
    'dave': 'right',
}


def big_message():
    line = bytes(range(0x21, 0x7f)) + b'\xe4\xf6\xfc\r\n'
    body = line * (5 * 1024 * 1024 // len(line) + 1)
    return message('big one', body)


def source_tree(sep):
    return {
        'INBOX': [
            (message('plain'), '', '"17-Jul-1996 02:44:25 -0700"'),
            (message('seen'), '(\\Seen)', '"01-Jan-2020 23:59:59 +1345"'),
        ],
        'Work': [
            (message('keywords'), '(\\Seen \\Flagged $Label1 Junk)',
             '"29-Feb-2024 12:00:00 +0000"'),
        ],
        f'Work{sep}Projects': [],
        f'Work{sep}Projects{sep}2024': [
            (message('answered'), '(\\Answered \\Draft \\Deleted)',
             '"05-Mar-2021 08:15:00 -0930"'),
            (big_message(), '(\\Seen)', '"31-Dec-1999 23:59:59 +0100"'),
        ],
        # Only the child is created: the parent is a \Noselect mailbox.
        f'Archive{sep}Old': [(message('old'), '', '"02-Feb-2002 02:02:02 -0200"')],
        'Family Photos': [(message('photos'), '(\\Flagged)', '"10-Oct-2010 10:10:10 +0530"')],
        # Quotes and backslashes come back escaped from the source and go out as strings.
        'Say "Hi" \\ bye': [(message('quoted'), '', '"11-Nov-2011 11:11:11 -1100"')],
    }


def translated(name, sep_from, sep_to):
    return name.replace(sep_from, sep_to)


def run(*args, timeout=300):
    return subprocess.run([MBXTRANSFER, *args], capture_output=True, timeout=timeout)


@unittest.skipUnless(MBXTRANSFER and os.path.exists('/usr/sbin/dovecot'),
                     'needs the built mbxtransfer and dovecot-imapd')
class DovecotTransferTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.slash = Dovecot('/', USERS)
        cls.addClassCleanup(cls.slash.stop)
        cls.slash.start()
        cls.dot = Dovecot('.', USERS)
        cls.addClassCleanup(cls.dot.stop)
        cls.dot.start()

    def transfer(self, source, destination, user, *options, password=None):
        return run(*options, source.address(), user, USERS[user], destination.address(), user,
                   password if password is not None else USERS[user])

    def assert_copied(self, source, destination, user, sep_from, sep_to):
        with source.client(user) as imap:
            src_boxes, src_subs = account(imap)
        with destination.client(user) as imap:
            dst_boxes, dst_subs = account(imap)
            dst_all = mailboxes(imap)
        expected = {translated(n, sep_from, sep_to): m for n, m in src_boxes.items()}
        self.assertEqual(sorted(dst_boxes), sorted(expected))
        for name, msgs in expected.items():
            self.assertEqual(len(dst_boxes[name]), len(msgs), name)
            for (src_body, src_flags, src_date), (body, flags, date) in zip(msgs, dst_boxes[name]):
                self.assertEqual(body, src_body, name)  # byte for byte
                self.assertEqual(flags, src_flags, name)
                self.assertEqual(date, src_date, name)
        self.assertEqual(dst_subs, sorted(translated(n, sep_from, sep_to) for n in src_subs))
        # The \Noselect parent exists on the destination only as a parent again.
        self.assertIn('\\noselect', dst_all[translated('Archive/Old', '/', sep_to)
                                            .rsplit(sep_to, 1)[0]])
        return src_boxes

    def fill_source(self, server, user, sep, subscriptions):
        tree = source_tree(sep)
        with server.client(user) as imap:
            fill(imap, tree)
            for name in subscriptions:
                check(imap.subscribe(quote(name)))
        return tree

    def test_copies_tree_messages_flags_dates_and_subscriptions(self):
        subs = ['INBOX', 'Work', 'Work/Projects/2024', 'Family Photos', 'Say "Hi" \\ bye']
        tree = self.fill_source(self.slash, 'alice', '/', subs)
        result = self.transfer(self.slash, self.dot, 'alice')
        self.assertEqual(result.returncode, 0, result.stderr)
        created = len([n for n in tree if n != 'INBOX'])
        copied = sum(len(m) for m in tree.values())
        self.assertEqual(result.stdout.decode(),
                         f' {copied} messages copied, {created} mailboxes created, '
                         f'{len(subs)} mailboxes subscribed\n')
        self.assertEqual(result.stderr, b'')
        boxes = self.assert_copied(self.slash, self.dot, 'alice', '/', '.')
        big = boxes['Work/Projects/2024'][1][0]
        self.assertGreater(len(big), 5 * 1024 * 1024)
        self.assertEqual(big, tree['Work/Projects/2024'][1][0])

    def test_reverse_direction_with_trace_keeps_the_password_out(self):
        subs = ['Work.Projects', 'Archive.Old']
        tree = self.fill_source(self.dot, 'carol', '.', subs)
        result = self.transfer(self.dot, self.slash, 'carol', '--VERBOSE')
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout.decode('utf-8', 'replace')
        self.assertIn(f'Copying from carol on {self.dot.address()} to carol on '
                      f'{self.slash.address()}\n', out)
        self.assertIn('src>: a0 LOGIN "carol" \r\n', out)
        self.assertIn(' box(Work.Projects.2024)\n', out)
        self.assertIn('Work.Projects.2024 FETCH complete\n', out)
        self.assertIn('subscribing complete\n', out)
        self.assertTrue(out.endswith(f' {sum(len(m) for m in tree.values())} messages copied, '
                                     f'{len(tree) - 1} mailboxes created, 2 mailboxes subscribed\n'))
        secret = USERS['carol'].encode()
        self.assertNotIn(secret, result.stdout + result.stderr)
        self.assertNotIn(b'{10}', result.stdout)  # not even the password's length
        self.assert_copied(self.dot, self.slash, 'carol', '.', '/')

    def test_existing_destination_mailbox_is_filled(self):
        with self.slash.client('bob') as imap:
            fill(imap, {'Work': [(message('one'), '', '"01-Jan-2001 01:01:01 +0000"')],
                        'Other': [(message('two'), '', '"02-Jan-2001 01:01:01 +0000"')]})
        with self.dot.client('bob') as imap:
            fill(imap, {'Work': [(message('already here'), '', '"03-Jan-2001 01:01:01 +0000"')]})
        result = self.transfer(self.slash, self.dot, 'bob')
        # CREATE finds Work there (NO [ALREADYEXISTS]): it is filled, as a second run needs.
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b'')
        self.assertEqual(result.stdout, b' 2 messages copied, 1 mailboxes created, '
                                        b'0 mailboxes subscribed\n')
        with self.dot.client('bob') as imap:
            self.assertEqual([m[0] for m in messages(imap, 'Work')],
                             [message('already here'), message('one')])
            self.assertEqual([m[0] for m in messages(imap, 'Other')], [message('two')])

    def test_list_pattern_limits_the_mailboxes_and_subscriptions(self):
        with self.slash.client('dave') as imap:
            fill(imap, {'Keep': [], 'Keep/Inner': [(message('in'), '', '"01-May-2005 05:05:05 +0000"')],
                        'Skip': [(message('out'), '', '"01-May-2005 05:05:05 +0000"')]})
            for name in ('Keep/Inner', 'Skip'):
                check(imap.subscribe(quote(name)))
        result = run('--list', '"Keep*"', self.slash.address(), 'dave', USERS['dave'],
                     self.dot.address(), 'dave', USERS['dave'])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b' 1 messages copied, 2 mailboxes created, '
                                        b'1 mailboxes subscribed\n')
        with self.dot.client('dave') as imap:
            boxes = mailboxes(imap)
            subscribed = mailboxes(imap, 'LSUB')
        self.assertIn('Keep.Inner', boxes)
        self.assertNotIn('Skip', boxes)
        self.assertEqual(sorted(subscribed), ['Keep.Inner'])

    def test_login_refused_prints_summary_and_fails(self):
        result = self.transfer(self.slash, self.dot, 'bob', password='wrong pass')
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode(), r'^ \*\*\* Destination IMAP: b0 NO ')
        self.assertEqual(result.stdout, b' 0 messages copied, 0 mailboxes created, '
                                        b'0 mailboxes subscribed\n')
        self.assertNotIn(b'wrong pass', result.stdout + result.stderr)

    def test_connect_failure_prints_summary_and_fails(self):
        port = free_port()
        result = run(f'127.0.0.1:{port}', 'x', 'pw', self.dot.address(), 'y', 'pw')
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b' *** Source IMAP: failed to connect to 127.0.0.1 port %d: '
                                        b'Connection refused\n' % port)
        self.assertEqual(result.stdout, b' 0 messages copied, 0 mailboxes created, '
                                        b'0 mailboxes subscribed\n')


if __name__ == '__main__':
    unittest.main()
