"""mbxtransfer run again after a run that broke off: ours to ours, ours to a throw-away Dovecot
and back. The first run loses its destination in the middle, the second finishes the copy and
the third copies only what came since; each message arrives once, with its flags and date."""
import imaplib
import os
import socket
import subprocess
import threading
import unittest

from dovecot_fixture import Dovecot
from mailcheck import account, check, fill, message, quote
from pelum_mail import MailPath, imap_account, listener
from pelum_server import free_port

MBXTRANSFER = os.environ.get('MBXTRANSFER', '')
HAS_DOVECOT = os.path.exists('/usr/sbin/dovecot')
DATE = '"05-Mar-2021 08:15:00 -0930"'


def tree(sep):
    plain = message('plain')
    return {
        # Two equal messages: both are copied, and neither twice.
        'INBOX': [(plain, '(\\Seen \\Answered)', DATE), (plain, '(\\Seen \\Answered)', DATE),
                  (message('flagged'), '(\\Flagged \\Draft)', '"29-Feb-2024 12:00:00 +0000"')],
        f'INBOX{sep}Sub': [(message('in sub'), '(\\Seen)', DATE)],
        'Entw&APw-rfe': [(message('draft'), '(\\Draft)', '"01-Jan-2020 23:59:59 +1345"')],
        'Empty': [],
        f'Work{sep}Deep': [(message('bulk %d' % i, b'line\r\n' * (i % 40)),
                            '(\\Seen)' if i % 3 else '',
                            '"%02d-Jan-2015 10:00:00 +0000"' % (i % 28 + 1)) for i in range(300)],
    }


class CuttingProxy:
    """Forwards one connection to port and cuts it once the client has sent limit bytes."""

    def __init__(self, port, limit):
        self.port, self.limit = port, limit
        self.listener = socket.create_server(('127.0.0.1', 0))
        self.listener.settimeout(60)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def address(self):
        return '127.0.0.1:%d' % self.listener.getsockname()[1]

    def serve(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        server = socket.create_connection(('127.0.0.1', self.port), 30)
        for s in (client, server):
            s.settimeout(60)

        def back():
            try:
                while data := server.recv(65536):
                    client.sendall(data)
            except OSError:
                pass
        threading.Thread(target=back, daemon=True).start()
        sent = 0
        try:
            while sent < self.limit and (data := client.recv(min(65536, self.limit - sent))):
                server.sendall(data)
                sent += len(data)
        except OSError:
            pass
        for s in (client, server):
            s.shutdown(socket.SHUT_RDWR)
            s.close()

    def close(self):
        self.listener.close()
        self.thread.join(30)


class Ours:
    sep = '/'

    def __init__(self, mail, user):
        self.mail, self.user, self.port = mail, user, mail.imap_port

    def client(self):
        imap = imaplib.IMAP4('127.0.0.1', self.port, timeout=60)
        imap.login(self.user, 'pw')
        return imap

    def args(self, port=None):
        return ['127.0.0.1:%d' % (port or self.port), self.user, 'pw']


class Dove:
    sep = '.'

    def __init__(self, server):
        self.server, self.port = server, server.port

    def client(self):
        return self.server.client('dan')

    def args(self, port=None):
        return ['127.0.0.1:%d' % (port or self.port), 'dan', 'dpw']


def transfer(source, destination, port=None):
    return subprocess.run([MBXTRANSFER, *source.args(), *destination.args(port)],
                          capture_output=True, timeout=300)


@unittest.skipUnless(MBXTRANSFER, 'needs the built mbxtransfer')
class SecondRun(unittest.TestCase):
    def test_a_run_again_copies_each_message_once(self):
        pwd = free_port()
        with MailPath(settings={'PWD': listener(pwd)}, log_all=False) as mail:
            for user in ('src', 'dst'):
                imap_account(mail, pwd, user, 'pw').logout()
            cases = [('ours to ours', Ours(mail, 'src'), Ours(mail, 'dst'))]
            if HAS_DOVECOT:
                dovecot = Dovecot('.', {'dan': 'dpw'})
                self.addCleanup(dovecot.stop)
                dovecot.start()
                cases += [('ours to Dovecot', Ours(mail, 'src'), Dove(dovecot)),
                          ('Dovecot to ours', Dove(dovecot), Ours(mail, 'back'))]
                imap_account(mail, pwd, 'back', 'pw').logout()
            with cases[0][1].client() as imap:
                fill(imap, tree('/'))
            for name, source, destination in cases:
                with self.subTest(name):
                    self.run_case(source, destination)

    def run_case(self, source, destination):
        with source.client() as imap:
            expected, _ = account(imap)
        total = sum(len(m) for m in expected.values())

        proxy = CuttingProxy(destination.port, 20000)
        first = transfer(source, destination, int(proxy.address().split(':')[1]))
        proxy.close()
        self.assertEqual(first.returncode, 1, first.stdout + first.stderr)
        self.assertRegex(first.stderr, rb'\*\*\* Destination: ')

        second = transfer(source, destination)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        self.assertEqual(second.stderr, b'')
        self.assertRegex(second.stdout, rb'^ (\d+) messages copied, \d+ mailboxes created, '
                                        rb'0 mailboxes subscribed\n (\d+) messages on the '
                                        rb'destination already, not copied again\n$')
        copied, present = (int(n) for n in
                           (second.stdout.split()[0], second.stdout.split(b'\n')[1].split()[0]))
        self.assertEqual(copied + present, total)
        self.assert_same(source, destination, expected)

        # What arrived since is all a third run copies.
        with source.client() as imap:
            check(imap.append('INBOX', '(\\Seen)', DATE, message('new in inbox')))
            check(imap.append(quote('Work' + source.sep + 'Deep'), '', DATE, message('new')))
            expected, _ = account(imap)
        third = transfer(source, destination)
        self.assertEqual(third.returncode, 0, third.stdout + third.stderr)
        self.assertEqual(third.stdout, b' 2 messages copied, 0 mailboxes created, 0 mailboxes '
                                       b'subscribed\n %d messages on the destination already, '
                                       b'not copied again\n' % total)
        self.assert_same(source, destination, expected)

    def assert_same(self, source, destination, expected):
        with destination.client() as imap:
            copied, _ = account(imap)
        self.assertEqual(copied, {n.replace(source.sep, destination.sep): m
                                  for n, m in expected.items()})


if __name__ == '__main__':
    unittest.main()
