"""mbxtransfer against scripted servers that misbehave: untagged lines before tagged replies,
refused APPENDs, names built to inject commands, absurd literal lengths."""
import os
import resource
import socket
import struct
import subprocess
import unittest

from dovecot_fixture import free_port
from fake_imap import Destination, FakeIMAP, Source

MBXTRANSFER = os.environ.get('MBXTRANSFER', '')
DATE = b'"17-Jul-1996 02:44:25 -0700"'


def fetch(n, body, flags=b'\\Seen', item=b'BODY[]', extra=b''):
    return (b'* %d FETCH (%sFLAGS (%s) INTERNALDATE %s %s {%d}\r\n' % (
        n, extra, flags, DATE, item, len(body)) + body + b')\r\n')


def body(text):
    return b'Subject: ' + text + b'\r\n\r\n' + text + b'\r\n'


def sanitized():
    with open(MBXTRANSFER, 'rb') as f:
        return b'__asan_init' in f.read()


def limit_memory():
    # The tool must never try to hold what a hostile length announces. (AddressSanitizer
    # reserves its shadow memory up front and cannot run under an address-space limit.)
    resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))


SANITIZED = bool(MBXTRANSFER) and sanitized()


@unittest.skipUnless(MBXTRANSFER, 'needs the built mbxtransfer')
class HostileServerTest(unittest.TestCase):
    def transfer(self, source, destination, *options):
        servers = [FakeIMAP(source), FakeIMAP(destination)]
        for s in servers:
            self.addCleanup(s.close)
        result = subprocess.run(
            [MBXTRANSFER, *options, servers[0].address(), 'ann', 'pw1', servers[1].address(),
             'bob', 'pw2'], capture_output=True, timeout=120,
            preexec_fn=None if SANITIZED else limit_memory)
        return result, servers[0], servers[1]

    def test_untagged_lines_and_refused_append_keep_sessions_in_step(self):
        noise = b'* CAPABILITY IMAP4rev1 LITERAL+\r\n* OK [ALERT] welcome\r\n'
        listing = (b'* LIST (\\NOSELECT \\HasChildren) "/" Parent\r\n'
                   b'* LIST () "/" inbox\r\n* LIST () "/" A\r\n* LIST () "/" "B"\r\n')
        fetches = {
            b'inbox': fetch(1, body(b'in')),
            b'A': fetch(1, body(b'a1')) + fetch(2, body(b'a2')) + fetch(3, body(b'a3')),
            # Other items around the message, and the old item name, are read past.
            b'B': fetch(1, body(b'b1'), item=b'RFC822', extra=b'UID 7 RFC822.SIZE 20 ')
                  + b'* 1 EXISTS\r\n' + fetch(2, body(b'b2'), flags=b''),
        }
        cases = [
            # The refused APPEND still reaches the server; a refused continuation does not.
            ({'refuse_append': {3}}, ' *** Destination: bAPP NO quota\n',
             [b'inbox', b'A', b'A', b'B', b'B']),
            ({'refuse_continuation': {3}},
             " *** Destination: expected '+', got: bAPP NO [TOOBIG] refused\n",
             [b'inbox', b'A', b'B', b'B']),
        ]
        for hooks, message, appended in cases:
            with self.subTest(hooks=hooks):
                source = Source(listing, fetches, before_login=noise)
                destination = Destination(before_login=noise, **hooks)
                result, src, dst = self.transfer(source, destination)
                # Something was not copied: the exit status says so and the summary counts it,
                # the refused message and the one after it in A.
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.decode(), message)
                self.assertEqual(result.stdout, b' 4 messages copied, 2 mailboxes created, '
                                                b'0 mailboxes subscribed\n'
                                                b' not copied: 1 mailboxes, 2 messages, '
                                                b'0 subscriptions\n')
                self.assertEqual(src.verbs(), [b'LOGIN', b'LIST', b'SELECT', b'FETCH', b'SELECT',
                                               b'FETCH', b'SELECT', b'FETCH', b'LSUB', b'LOGOUT'])
                self.assertEqual([c.name() for c in dst.commands if c.verb == b'CREATE'],
                                 [b'A', b'B'])
                copied = [n for n, raw in destination.appends]
                self.assertEqual(copied, appended)
                last = destination.appends[-1][1]
                self.assertTrue(last.startswith(b'bAPP APPEND "B" () ' + DATE + b' {'), last)
                self.assertTrue(last.endswith(body(b'b2') + b'\r\n'), last)
                self.assertIn(b'(\\Seen) ' + DATE, destination.appends[0][1])

    def test_hostile_names_and_flags_cannot_inject_commands(self):
        evil = b'evil" x\r\nbEVIL DELETE INBOX'
        quoted = b'quo"ted'
        listing = (b'* LIST () "/" {%d}\r\n' % len(evil) + evil + b'\r\n'
                   b'* LIST () "/" "Work/Sub"\r\n')
        fetches = {
            evil: fetch(1, body(b'e'), flags=b'\\Seen \\Recent $Ok {3} "q" x\\y'),
            b'Work/Sub': fetch(1, body(b'w'), flags=b'\\recent'),
        }
        subscriptions = (b'* LSUB () "/" {%d}\r\n' % len(evil) + evil + b'\r\n'
                         b'* LSUB () "/" "Work/Sub"\r\n* LSUB () "/" "quo\\"ted"\r\n')
        source = Source(listing, fetches, lsub_lines=subscriptions)
        destination = Destination(delimiter=b'NIL')
        result, src, dst = self.transfer(source, destination)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b' 2 messages copied, 2 mailboxes created, '
                                        b'3 mailboxes subscribed\n')
        self.assertNotIn(b'bEVIL', [c.tag for c in dst.commands])
        self.assertNotIn(b'DELETE', dst.verbs())
        selects = [c for c in src.commands if c.verb == b'SELECT']
        self.assertEqual([c.name() for c in selects], [evil, b'Work/Sub'])
        creates = [c for c in dst.commands if c.verb == b'CREATE']
        # The destination reports no delimiter: the source delimiters are removed.
        self.assertEqual([c.name() for c in creates], [evil, b'WorkSub'])
        self.assertEqual(creates[0].raw, b'bCREATE CREATE {%d}\r\n' % len(evil) + evil + b'\r\n')
        self.assertEqual(creates[1].raw, b'bCREATE CREATE "WorkSub"\r\n')
        subscribed = [c.name() for c in dst.commands if c.verb == b'SUBSCRIBE']
        self.assertEqual(subscribed, [evil, b'WorkSub', quoted])
        appends = [raw for name, raw in destination.appends]
        self.assertTrue(appends[0].startswith(b'bAPP APPEND {%d}\r\n' % len(evil) + evil
                                              + b' (\\Seen $Ok) ' + DATE + b' {'), appends[0])
        self.assertTrue(appends[1].startswith(b'bAPP APPEND "WorkSub" () ' + DATE + b' {'))
        # Names are shown with their control characters escaped.
        self.assertNotIn(b'\r', result.stdout + result.stderr)

    def test_a_close_inside_a_quoted_string_ends_no_list(self):
        # A ")" or "]" quoted within the flags, or within an item of no interest, must not
        # end the response before its date and message.
        fetches = {b'inbox': fetch(1, body(b'q'), flags=b'\\Seen "a)b" "c]" \\Flagged',
                                   extra=b'X-LABELS ("x)y" (z)) X-NOTE "p)q" ')}
        source = Source(b'* LIST () "/" inbox\r\n', fetches)
        destination = Destination()
        result, src, dst = self.transfer(source, destination)
        self.assertEqual(result.returncode, 0, result.stderr)
        appends = [raw for name, raw in destination.appends]
        self.assertEqual(len(appends), 1, result.stdout)
        self.assertTrue(appends[0].startswith(b'bAPP APPEND "inbox" (\\Seen \\Flagged) ' + DATE
                                              + b' {'), appends[0])
        self.assertTrue(appends[0].endswith(body(b'q') + b'\r\n'), appends[0])

    def test_huge_message_literal_is_refused_without_allocating(self):
        huge = b'* 1 FETCH (FLAGS () BODY[] {99999999999999999999}\r\nshort'
        source = Source(b'* LIST () "/" Box\r\n', {b'Box': (huge, 'hangup')})
        result, _, _ = self.transfer(source, Destination())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.decode(),
                         ' *** Error: unable to allocate 18446744073709551615 bytes'
                         ' *** Source: Read error: connection closed by peer: \n')
        self.assertEqual(result.stdout, b'')

    def test_a_message_cut_off_is_named_without_its_text(self):
        # The source goes away in the middle of a large message: the error tells how far it
        # came, with the start of the message, not megabytes of someone's mail.
        text = (b'Subject: cut\r\n\r\n' + b'0123456789' * 10) * 50
        cut = b'* 1 FETCH (FLAGS () BODY[] {%d}\r\n' % (len(text) * 20) + text
        source = Source(b'* LIST () "/" Box\r\n', {b'Box': (cut, 'hangup')})
        result, _, _ = self.transfer(source, Destination())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, b' *** Source: Read error: connection closed by peer: '
                         + text[:80].replace(b'\r\n', b'\\x0d\\x0a')
                         + b'... (%d of %d bytes received)\n' % (len(text), len(text) * 20))
        self.assertEqual(result.stdout, b'')

    def test_a_connection_reset_is_named_with_its_reason(self):
        # A source stopped in the middle of a FETCH resets the connection.
        def reset(conn, closing):
            conn.sendall(b'* 1 FETCH (FLAGS (\\Seen)')
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        source = Source(b'* LIST () "/" Box\r\n', {b'Box': reset}, exists={b'Box': 1})
        result, _, _ = self.transfer(source, Destination())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, b' *** Source: read eror: Connection reset by peer\n')

    def test_name_literal_over_the_limit_is_skipped(self):
        listing = (b'* LIST () "/" {100000}\r\n' + b'n' * 100000 + b'\r\n'
                   b'* LIST () "/" {3}\r\nabc\r\n* LIST () "/" Fine\r\n')
        fetches = {b'Fine': fetch(1, body(b'f')), b'abc': fetch(1, body(b'abc'))}
        result, _, dst = self.transfer(Source(listing, fetches), Destination())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, b' *** Error: unable to allocate 100016 bytes')
        self.assertEqual(result.stdout, b' 2 messages copied, 2 mailboxes created, '
                                        b'0 mailboxes subscribed\n'
                                        b' not copied: 1 mailboxes, 0 messages, 0 subscriptions\n')
        self.assertEqual([c.name() for c in dst.commands if c.verb == b'CREATE'],
                         [b'abc', b'Fine'])

    def test_refused_create_fails_the_run_and_is_counted(self):
        listing = b'* LIST () "/" Kept\r\n* LIST () "/" Refused\r\n'
        fetches = {b'Kept': fetch(1, body(b'k')), b'Refused': fetch(1, body(b'r'))}
        destination = Destination(refuse_create={b'Refused'})
        result, _, _ = self.transfer(Source(listing, fetches), destination)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b'(Refused) bCREATE NO [CANNOT] refused', result.stderr)
        self.assertEqual(result.stdout, b' 1 messages copied, 1 mailboxes created, '
                                        b'0 mailboxes subscribed\n'
                                        b' not copied: 1 mailboxes, 0 messages, 0 subscriptions\n')
        self.assertEqual([n for n, raw in destination.appends], [b'Kept'])

    def test_refused_listing_fails_the_run(self):
        listing = b'* LIST () "/" Box\r\n'
        fetches = {b'Box': fetch(1, body(b'x'))}
        subscriptions = b'* LSUB () "/" Box\r\n'
        cases = [
            # A mistyped --list pattern: nothing is copied, not even the subscriptions.
            (b'LIST', b'a0 BAD Extra arguments', b' 0 messages copied, 0 mailboxes created, '
             b'0 mailboxes subscribed\n', [b'LOGIN', b'LIST', b'LOGOUT']),
            (b'LSUB', b'aLSUB NO not now', b' 1 messages copied, 1 mailboxes created, '
             b'0 mailboxes subscribed\n', [b'LOGIN', b'LIST', b'SELECT', b'FETCH', b'LSUB',
                                            b'LOGOUT']),
        ]
        for verb, reply, summary, verbs in cases:
            with self.subTest(verb=verb):
                source = Source(listing, fetches, lsub_lines=subscriptions,
                                refuse={verb: reply.split(b' ', 1)[1]})
                result, src, dst = self.transfer(source, Destination(), '--list', 'Box x')
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, b' *** Source IMAP: ' + reply + b'\n')
                self.assertEqual(result.stdout, summary)
                self.assertEqual(src.verbs(), verbs)
                self.assertNotIn(b'SUBSCRIBE', dst.verbs())
                # The subscriptions are asked for within the same pattern as the mailboxes.
                listings = [c.raw for c in src.commands if c.verb in (b'LIST', b'LSUB')]
                self.assertEqual(listings, [b'a0 LIST "" Box x\r\n', b'aLSUB LSUB "" Box x\r\n']
                                 [:len(listings)])

    def test_destination_listing_without_its_delimiter_fails_the_run(self):
        # Without the destination's delimiter, "Work/Sub" would be made there as "WorkSub".
        class Listing(Destination):
            def __init__(self, reply):
                super().__init__()
                self.reply = reply

            def respond(self, server, command):
                if command.verb == b'LIST':
                    return command.tag + b' ' + self.reply + b'\r\n'
                return super().respond(server, command)
        cases = [
            (b'NO not now', b' *** Destination IMAP: b0 NO not now\n'),
            (b'OK nothing', b' *** Destination IMAP: LIST named no hierarchy delimiter: '
                            b'b0 OK nothing\n'),
        ]
        for reply, message in cases:
            with self.subTest(reply=reply):
                source = Source(b'* LIST () "/" Work/Sub\r\n', {b'Work/Sub': fetch(1, body(b'x'))},
                                lsub_lines=b'* LSUB () "/" Work/Sub\r\n')
                result, src, dst = self.transfer(source, Listing(reply))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, message)
                self.assertEqual(result.stdout, b' 0 messages copied, 0 mailboxes created, '
                                                b'0 mailboxes subscribed\n')
                self.assertEqual(src.verbs(), [b'LOGIN', b'LOGOUT'])
                self.assertEqual(dst.verbs(), [b'LOGIN', b'LIST', b'LOGOUT'])

    def test_refused_fetch_of_messages_fails_the_mailbox(self):
        # A server without BODY.PEEK[] refuses the FETCH; an empty mailbox may see "1:*"
        # refused as naming no message, which leaves nothing behind.
        listing = b'* LIST () "/" Full\r\n* LIST () "/" Empty\r\n'
        fetches = {b'Full': fetch(1, body(b'1')) + fetch(2, body(b'2'))}
        source = Source(listing, fetches, refuse={b'FETCH': b'BAD unknown item'})
        result, _, dst = self.transfer(source, Destination())
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, b' *** Source: a0 BAD unknown item\n')
        self.assertEqual(result.stdout, b' 0 messages copied, 2 mailboxes created, '
                                        b'0 mailboxes subscribed\n'
                                        b' not copied: 1 mailboxes, 2 messages, 0 subscriptions\n')

    def test_destination_that_stops_reading_does_not_hold_the_run(self):
        # Far more than the socket buffers take, so the send must wait on the destination.
        big = b'Subject: big\r\n\r\n' + b'x' * (30 << 20) + b'\r\n'
        source = Source(b'* LIST () "/" Box\r\n', {b'Box': fetch(1, big)})
        result, _, _ = self.transfer(source, Destination(stall=True))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, b' *** Destination: append error socket write time-out\n')
        self.assertEqual(result.stdout, b' 0 messages copied, 1 mailboxes created, '
                                        b'0 mailboxes subscribed\n'
                                        b' not copied: 1 mailboxes, 1 messages, 0 subscriptions\n')

    def test_names_that_meet_on_the_destination_are_not_merged(self):
        cases = [
            # "v1.2" goes to a "." destination as "v1.2", where the copy of "v1/2" lives.
            (b'"."', b'* LIST () "/" v1.2\r\n* LIST () "/" v1/2\r\n', b'v1.2', b'v1.2', b'v1/2'),
            # A destination without delimiters: "Work/Sub" and "WorkSub" are both "WorkSub".
            (b'NIL', b'* LIST () "/" WorkSub\r\n* LIST () "/" Work/Sub\r\n', b'WorkSub',
             b'WorkSub', b'Work/Sub'),
        ]
        for delimiter, listing, target, first, second in cases:
            with self.subTest(delimiter=delimiter):
                fetches = {first: fetch(1, body(b'first')), second: fetch(1, body(b'second'))}
                # A name listed twice is still copied once.
                source = Source(listing + listing.split(b'\r\n')[0] + b'\r\n', fetches)
                destination = Destination(delimiter=delimiter)
                result, src, _ = self.transfer(source, destination)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, b' *** Destination IMAP: (%s) holds the copy of '
                                                b'%s: %s not copied\n' % (target, first, second))
                self.assertEqual(result.stdout, b' 1 messages copied, 1 mailboxes created, '
                                                b'0 mailboxes subscribed\n'
                                                b' not copied: 1 mailboxes, 0 messages, '
                                                b'0 subscriptions\n')
                self.assertEqual([raw.endswith(body(b'first') + b'\r\n')
                                  for name, raw in destination.appends], [True])
                self.assertEqual([c.name() for c in src.commands if c.verb == b'SELECT'], [first])

    def test_over_long_lines_keep_message_text_out_of_the_responses(self):
        # Many keywords make a FETCH line longer than the tool keeps. Its literal must still be
        # read as one: else the message's own lines pass for responses, and a mail can forge
        # messages and end the FETCH early.
        keywords = b' '.join(b'kw%028d' % n for n in range(400))
        forged = (b'Subject: forged\r\n\r\n* 9 FETCH (FLAGS () BODY[] {7}\r\ninject\r\n)\r\n'
                  b'a0 OK done\r\n')
        listing = (b'* LIST (' + keywords + b') "/" Long\r\n'
                   b'* LIST () "/" Box\r\n')
        fetches = {b'Box': fetch(1, forged, flags=keywords) + fetch(2, body(b'second'))}
        subscriptions = b'* LSUB (' + keywords + b') "/" {3}\r\nBox\r\n'
        source = Source(listing, fetches, lsub_lines=subscriptions, exists={b'Box': 2})
        destination = Destination()
        result, src, dst = self.transfer(source, destination)
        self.assertEqual(result.returncode, 1, result.stderr)
        cut = b' *** Source: response line too long: '
        self.assertEqual(result.stderr.split(b'\n'), [
            cut + (b'* LIST (' + keywords)[:80], cut + b'* 1 FETCH (FLAGS (' + keywords[:62],
            cut + (b'* LSUB (' + keywords)[:80], b''])
        self.assertEqual(result.stdout, b' 0 messages copied, 1 mailboxes created, '
                                        b'0 mailboxes subscribed\n'
                                        b' not copied: 2 mailboxes, 2 messages, 1 subscriptions\n')
        self.assertEqual(destination.appends, [])
        self.assertEqual(src.verbs(), [b'LOGIN', b'LIST', b'SELECT', b'FETCH', b'LSUB', b'LOGOUT'])
        self.assertEqual(dst.verbs(), [b'LOGIN', b'LIST', b'CREATE', b'LOGOUT'])

    def test_a_message_sent_twice_is_appended_once(self):
        # Message 1 comes again, and once more as an update of its flags; 0 names no message.
        # A message that arrived since SELECT (3 of 2) is copied.
        fetches = (fetch(1, body(b'one')) + fetch(2, body(b'two')) + fetch(1, body(b'one'))
                   + b'* 1 FETCH (FLAGS (\\Seen \\Flagged))\r\n' + fetch(0, body(b'zero'))
                   + fetch(3, body(b'new')))
        source = Source(b'* LIST () "/" Box\r\n', {b'Box': fetches}, exists={b'Box': 2})
        destination = Destination()
        result, _, _ = self.transfer(source, destination)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b' 3 messages copied, 1 mailboxes created, '
                                        b'0 mailboxes subscribed\n')
        self.assertEqual([raw.split(b'}\r\n', 1)[1] for n, raw in destination.appends],
                         [body(t) + b'\r\n' for t in (b'one', b'two', b'new')])

    def test_messages_a_fetch_left_out_are_not_copied(self):
        # The FETCH ends with OK, but not every message SELECT counted came with its text.
        cases = [
            ('text as NIL', fetch(1, body(b'one'))
             + b'* 2 FETCH (FLAGS () INTERNALDATE ' + DATE + b' BODY[] NIL)\r\n', 2, 1),
            ('no text', fetch(1, body(b'one')) + b'* 2 FETCH (FLAGS (\\Seen))\r\n', 2, 1),
            ('numbers left out', fetch(2, body(b'two')), 3, 1),
        ]
        for name, fetches, exists, sent in cases:
            with self.subTest(name):
                source = Source(b'* LIST () "/" Box\r\n', {b'Box': fetches}, exists={b'Box': exists})
                destination = Destination()
                result, _, _ = self.transfer(source, destination)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, b' *** Source: (Box) the FETCH sent %d of %d '
                                                b'messages\n' % (sent, exists))
                self.assertEqual(result.stdout, b' %d messages copied, 1 mailboxes created, '
                                                b'0 mailboxes subscribed\n'
                                                b' not copied: 1 mailboxes, %d messages, '
                                                b'0 subscriptions\n' % (sent, exists - sent))
                self.assertEqual(len(destination.appends), sent)

    def test_a_reply_out_of_step_ends_the_run(self):
        # The tags are fixed and reused: a command answered twice ends the next command with
        # the same tag before its own responses come. The answers left over carry the tag of
        # no command in progress, which shows the server out of step.
        class Extra(Source):
            def __init__(self, verb, extra, *args, **kwargs):
                super().__init__(*args, **kwargs)
                self.verb, self.extra = verb, extra

            def respond(self, server, command):
                reply = super().respond(server, command)
                if command.verb != self.verb:
                    return reply
                return reply + (self.extra or reply.splitlines(keepends=True)[-1])
        listing = b'* LIST () "/" Box\r\n* LIST () "/" Two\r\n'
        fetches = {b'Box': fetch(1, body(b'one')) + fetch(2, body(b'two')),
                   b'Two': fetch(1, body(b'three'))}
        stray = b' *** Source IMAP: reply to no command in progress: %s\n'
        cases = [
            # LIST ends at once with nothing listed, and LSUB meets the listing's reply.
            ('LOGIN twice', b'LOGIN', None, stray % b'a0 OK done', []),
            # FETCH ends before its responses, and the next SELECT meets them and their reply.
            ('stale reply after SELECT', b'SELECT', b'a0 OK stale\r\n',
             b' *** Source: (Box) the FETCH sent 0 of 2 messages\n' + stray % b'a0 OK done', []),
            ('FETCH twice', b'FETCH', None, stray % b'a0 OK done', [b'Box', b'Box']),
            ('SELECT twice', b'SELECT', None, stray % b'aSEL OK [READ-WRITE] selected', []),
        ]
        for name, verb, extra, message, appended in cases:
            with self.subTest(name):
                destination = Destination()
                result, _, _ = self.transfer(Extra(verb, extra, listing, fetches), destination)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, message)
                self.assertEqual(result.stdout, b'')
                self.assertEqual([n for n, raw in destination.appends], appended)

    def test_items_split_over_responses_reach_their_message(self):
        # RFC 3501 lets a server send a message's items in several FETCH responses, in any
        # order: each message is appended once, with the flags and date sent apart from it.
        date = b'INTERNALDATE ' + DATE
        alone = b'* %d FETCH (BODY[] {%d}\r\n%s)\r\n'
        cases = [
            ('before', b'* 1 FETCH (FLAGS (\\Seen) ' + date + b')\r\n'
             + alone % (1, len(body(b'one')), body(b'one')), [(b'\\Seen', True)]),
            ('after', alone % (1, len(body(b'one')), body(b'one'))
             + b'* 1 FETCH (FLAGS (\\Flagged) ' + date + b')\r\n', [(b'\\Flagged', True)]),
            ('interleaved', b'* 1 FETCH (FLAGS (\\Seen))\r\n* 2 FETCH (FLAGS (\\Answered))\r\n'
             + alone % (2, len(body(b'two')), body(b'two')) + alone % (1, len(body(b'one')), body(b'one')),
             [(b'\\Answered', False), (b'\\Seen', False)]),
        ]
        for name, fetches, wanted in cases:
            with self.subTest(name):
                source = Source(b'* LIST () "/" Box\r\n', {b'Box': fetches}, exists={b'Box': len(wanted)})
                destination = Destination()
                result, _, _ = self.transfer(source, destination)
                self.assertEqual(result.returncode, 0, result.stderr)
                heads = [raw.split(b'{', 1)[0] for n, raw in destination.appends]
                self.assertEqual(heads, [b'bAPP APPEND "Box" (%s) %s' % (flags, DATE + b' ' if dated else b'')
                                         for flags, dated in wanted])

    def test_endless_answers_end_the_run(self):
        def endless(piece):
            def send(conn, closing):
                # Bounded, so that a tool reading on sees the line dropped in the end.
                block, sent = piece * (1 + (1 << 16) // len(piece)), 0
                try:
                    while not closing.is_set() and sent < (3 << 30):
                        conn.sendall(block)
                        sent += len(block)
                except OSError:
                    pass
            return send
        cases = [
            ('flag updates', b'* LIST () "/" Box\r\n', {b'Box': endless(b'* 7 FETCH (FLAGS (\\Seen))\r\n')}),
            ('one line', b'* LIST () "/" Box\r\n', {b'Box': endless(b'x' * 1000)}),
            ('listing', endless(b'* LIST () "/" Box\r\n'), {}),
        ]
        for name, listing, fetches in cases:
            with self.subTest(name):
                destination = Destination()
                result, _, _ = self.transfer(Source(listing, fetches), destination)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, b' *** Source: read eror: too many responses to one command\n')
                self.assertEqual(destination.appends, [])

    def test_names_holding_nul_are_not_sent(self):
        # No IMAP string can carry NUL: such a name is reported, never put on the wire.
        listing = (b'* LIST () "/" {5}\r\na\x00b/c\r\n* LIST () "/" "q\x00"\r\n'
                   b'* LIST () "/" "../up"\r\n')
        fetches = {b'a\x00b/c': fetch(1, body(b'nul')), b'../up': fetch(1, body(b'up'))}
        subscriptions = b'* LSUB () "/" {3}\r\na\x00b\r\n* LSUB () "/" "../up"\r\n'
        source = Source(listing, fetches, lsub_lines=subscriptions)
        destination = Destination()
        result, src, dst = self.transfer(source, destination)
        self.assertEqual(result.returncode, 1, result.stderr)
        refused = b' *** Source IMAP: (%s) a name holding NUL cannot be copied\n'
        self.assertEqual(result.stderr, b''.join(refused % n for n in (b'a\\x00b/c', b'q\\x00',
                                                                      b'a\\x00b')))
        self.assertEqual(result.stdout, b' 1 messages copied, 1 mailboxes created, '
                                        b'1 mailboxes subscribed\n'
                                        b' not copied: 2 mailboxes, 0 messages, 1 subscriptions\n')
        self.assertFalse([c.raw for c in src.commands + dst.commands if b'\x00' in c.raw])
        # Dots and slashes are the destination's to judge: the name goes as it was listed.
        self.assertEqual([c.name() for c in dst.commands if c.verb == b'CREATE'], [b'...up'])

    def test_parents_a_percent_pattern_names_are_not_subscribed(self):
        subscriptions = b'* LSUB (\\Noselect) "/" Work\r\n* LSUB () "/" Top\r\n'
        for options, subscribed in (([], [b'Work', b'Top']), (['--list', '%'], [b'Top'])):
            with self.subTest(options=options):
                source = Source(b'', {}, lsub_lines=subscriptions)
                result, _, dst = self.transfer(source, Destination(), *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([c.name() for c in dst.commands if c.verb == b'SUBSCRIBE'],
                                 subscribed)

    def test_mailbox_that_exists_is_filled(self):
        # A second run meets the mailboxes the first made: they are used, not failures.
        listing = b'* LIST () "/" Old\r\n* LIST () "/" New\r\n'
        fetches = {b'Old': fetch(1, body(b'o')), b'New': fetch(1, body(b'n'))}
        destination = Destination(existing={b'Old'})
        result, _, _ = self.transfer(Source(listing, fetches), destination)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b'')
        self.assertEqual(result.stdout, b' 2 messages copied, 1 mailboxes created, '
                                        b'0 mailboxes subscribed\n')
        self.assertEqual([n for n, raw in destination.appends], [b'Old', b'New'])

        # Unless what it holds cannot be read: then it is not copied into, lest it be doubled.
        destination = Destination(existing={b'Old'}, refuse_examine={b'Old'})
        result, _, _ = self.transfer(Source(listing, fetches), destination)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b' *** Destination IMAP: (Old) messages there not read: '
                                        b'bSEL NO [SERVERBUG] cannot open\n')
        self.assertEqual([n for n, raw in destination.appends], [b'New'])

    def test_failed_connection_names_host_port_and_reason(self):
        port = free_port()
        result = subprocess.run([MBXTRANSFER, '127.0.0.1:%d' % port, 'ann', 'pw1',
                                 '127.0.0.1:%d' % port, 'bob', 'pw2'],
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b'failed to connect to 127.0.0.1 port %d: Connection refused' % port,
                      result.stderr)

    def test_a_greeting_that_is_no_imap_one_ends_the_run_before_login(self):
        # A busy server's BYE, and what an SMTP or POP port says when the port is mistyped:
        # neither may be sent a password, and the run says why at once.
        for greeting in (b'* BYE server busy, try later', b'220 mail.example.com ESMTP ready',
                         b'+OK POP3 server ready'):
            with self.subTest(greeting=greeting):
                destination = Destination()
                destination.greeting = greeting + b'\r\n'
                result, src, dst = self.transfer(Source(b'', {}), destination)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, b' *** Destination IMAP: no IMAP greeting from '
                                 b'127.0.0.1 port %d: %s\n' % (dst.port, greeting))
                self.assertEqual(result.stdout, b' 0 messages copied, 0 mailboxes created, '
                                                b'0 mailboxes subscribed\n')
                self.assertEqual(dst.verbs(), [])
        # The source is greeted first: a refusal there leaves the destination untouched.
        source = Source(b'', {})
        source.greeting = b'* BYE too many connections\r\n'
        server = FakeIMAP(source)
        self.addCleanup(server.close)
        result = subprocess.run([MBXTRANSFER, server.address(), 'ann', 'pw1',
                                 '127.0.0.1:%d' % free_port(), 'bob', 'pw2'],
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, b' *** Source IMAP: no IMAP greeting from 127.0.0.1 '
                                        b'port %d: * BYE too many connections\n' % server.port)
        self.assertEqual(server.verbs(), [])

    def test_a_preauthenticated_session_is_not_logged_in_again(self):
        # LOGIN is no command of the authenticated state a PREAUTH greeting starts in.
        listing = b'* LIST () "/" Box\r\n'
        source = Source(listing, {b'Box': fetch(1, body(b'p'))},
                        refuse={b'LOGIN': b'BAD already authenticated'})
        source.greeting = b'* PREAUTH ann logged in\r\n'
        result, src, dst = self.transfer(source, Destination())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b' 1 messages copied, 1 mailboxes created, '
                                        b'0 mailboxes subscribed\n')
        self.assertNotIn(b'LOGIN', src.verbs())
        self.assertIn(b'LOGIN', dst.verbs())

    def test_trace_leaves_out_passwords(self):
        source = Source(b'', {}, before_login=b'* OK [ALERT] hi\r\n')
        result, _, _ = self.transfer(source, Destination(), '--verbose')
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout.decode()
        self.assertIn('src>: a0 LOGIN "ann" \r\n', out)
        self.assertIn('dst>: b0 LOGIN "bob" \r\n', out)
        self.assertIn('src<: * OK [ALERT] hi\n', out)
        self.assertNotIn('pw1', out)
        self.assertNotIn('pw2', out)


if __name__ == '__main__':
    unittest.main()
