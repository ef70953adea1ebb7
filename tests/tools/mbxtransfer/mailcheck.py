"""Filling and reading IMAP accounts with imaplib for the transfer tool's tests."""
import imaplib
import re
import time

LIST_LINE = re.compile(rb'\((?P<flags>[^)]*)\) (?P<delim>NIL|"(?:[^"\\]|\\.)*") (?P<name>.*)$')


def message(subject, body=b'Hello.\r\n'):
    """A small message with that subject, as the trees of the tests hold them."""
    return (b'From: Someone <someone@example.com>\r\nTo: you@example.com\r\n'
            b'Subject: ' + subject.encode() + b'\r\nDate: Tue, 16 Jul 1996 20:00:00 -0700\r\n'
            b'\r\n' + body)


def unquote(raw):
    if raw.startswith(b'"') and raw.endswith(b'"'):
        return re.sub(rb'\\(.)', rb'\1', raw[1:-1]).decode()
    return raw.decode()


def quote(name):
    return '"' + name.replace('\\', '\\\\').replace('"', '\\"') + '"'


def check(result):
    typ, data = result
    if typ != 'OK':
        raise AssertionError(f'IMAP command failed: {typ} {data}')
    return data


def mailboxes(imap, command='LIST'):
    """{name: set of lower-case flags} of LIST (or LSUB) "" "*"."""
    data = check(imap.list('""', '*') if command == 'LIST' else imap.lsub('""', '*'))
    out = {}
    for item in data:
        if item is None:
            continue
        m = LIST_LINE.match(item)
        assert m, item
        out[unquote(m.group('name'))] = {f.lower() for f in m.group('flags').decode().split()}
    return out


def selectable(imap):
    return sorted(n for n, f in mailboxes(imap).items()
                  if '\\noselect' not in f and '\\nonexistent' not in f)


def messages(imap, name):
    """[(bytes, flags without \\Recent, internal date as seconds)] of one mailbox, in order."""
    count = int(check(imap.select(quote(name), readonly=True))[0])
    out = []
    if count == 0:
        imap.close()
        return out
    data = check(imap.fetch('1:*', '(FLAGS INTERNALDATE RFC822)'))
    for item in data:
        if not isinstance(item, tuple):
            continue
        head, body = item
        flags = re.search(rb'FLAGS \(([^)]*)\)', head).group(1).decode().split()
        flags = frozenset(f for f in flags if f.lower() != '\\recent')
        date = imaplib.Internaldate2tuple(head)
        out.append((body, flags, time.mktime(date)))
    imap.close()
    return out


def fill(imap, tree):
    """tree: {mailbox: [(message bytes, flags text, date text)]}; INBOX is not created."""
    for name, items in tree.items():
        if name.upper() != 'INBOX':
            check(imap.create(quote(name)))
        for body, flags, date in items:
            check(imap.append(quote(name), flags, date, body))


def account(imap):
    """Everything the transfer copies: the mailboxes with their messages, the subscriptions."""
    return ({name: messages(imap, name) for name in selectable(imap)},
            sorted(mailboxes(imap, 'LSUB')))
