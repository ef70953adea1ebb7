"""The command line of mbxtransfer, run as a program: what it refuses and how."""
import os
import socket
import subprocess
import unittest

from dovecot_fixture import free_port

MBXTRANSFER = os.environ.get('MBXTRANSFER', '')
USAGE = ('usage: {} [--delete] [--verbose] [--list search] IMAPFromAddress[:port] FromUsername '
         'FromPassword IMAPToAddress[:port] ToUsername ToPassword\n')


def run(*args):
    return subprocess.run([MBXTRANSFER, *args], capture_output=True, timeout=60)


@unittest.skipUnless(MBXTRANSFER, 'needs the built mbxtransfer')
class CommandLineTest(unittest.TestCase):
    def test_refusals(self):
        good = ['127.0.0.1', 'a', 'b', '127.0.0.1', 'c', 'd']
        usage = USAGE.format(MBXTRANSFER)
        cases = [
            (['-v', *good], ' *** unknown option: -v\n' + usage, 2),
            (['--Verbose', '--frobnicate', *good], ' *** unknown option: --frobnicate\n' + usage, 2),
            ([], usage, 2),
            (good[:5], usage, 2),
            ([*good, 'extra'], usage, 2),
            (['--list'], usage, 2),
            (['--delete', '--list'], usage, 2),
            (['mail.example.com', *good[1:]],
             ' *** incorrect Server-From address: mail.example.com\n', 1),
            (['1.2.3.4.5', *good[1:]], ' *** incorrect Server-From address: 1.2.3.4.5\n', 1),
            ([*good[:3], '1.2.3.256', *good[4:]],
             ' *** incorrect Server-To address: 1.2.3.256\n', 1),
            ([*good[:3], '0.0.0.0', *good[4:]], ' *** incorrect Server-To address: 0.0.0.0\n', 1),
            ([*good[:3], '10.0.0.1:99999', *good[4:]],
             ' *** incorrect Server-To address: 10.0.0.1:99999\n', 1),
        ]
        for args, message, status in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr.decode(), message)
                self.assertEqual(result.stdout, b'')

    def test_help_prints_the_usage_and_exits_0(self):
        result = run('--help')
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode(), USAGE.format(MBXTRANSFER))
        self.assertEqual(result.stderr, b'')

    def test_accepted_forms_reach_the_network(self):
        # Options in any case and bracketed addresses are taken; with nothing listening the
        # run ends at the connection and still prints the summary.
        closed = free_port()
        for options in ([], ['--VERBOSE', '--DELETE'], ['--list', '"*"', '--delete']):
            with self.subTest(options=options):
                result = run(*options, f'[127.0.0.1]:{closed}', 'a', 'secret-one',
                             '127.0.0.1', 'c', 'secret-two')
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr,
                                 b' *** Source IMAP: failed to connect to 127.0.0.1 port %d: '
                                 b'Connection refused\n' % closed)
                self.assertTrue(result.stdout.endswith(
                    b' 0 messages copied, 0 mailboxes created, 0 mailboxes subscribed\n'))
                self.assertNotIn(b'secret', result.stdout)


    def test_passwords_are_not_left_for_other_users_to_read_in_the_process_list(self):
        # A server that takes the connection and says nothing keeps the run waiting.
        with socket.socket() as silent:
            silent.bind(('127.0.0.1', 0))
            silent.listen(1)
            silent.settimeout(30)
            port = silent.getsockname()[1]
            process = subprocess.Popen([MBXTRANSFER, f'127.0.0.1:{port}', 'ann', 'Sekr1t-from',
                                        '127.0.0.1', 'bob', 'Sekr1t-to'],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                connection, _ = silent.accept()
                with open('/proc/%d/cmdline' % process.pid, 'rb') as f:
                    shown = f.read()
                connection.close()
            finally:
                process.kill()
                process.wait(30)
        self.assertIn(b'ann', shown)
        self.assertNotIn(b'Sekr1t', shown)


if __name__ == '__main__':
    unittest.main()
