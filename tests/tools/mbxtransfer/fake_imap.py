"""A small scripted IMAP server on 127.0.0.1 for the transfer tool's fault cases.

It serves one connection, answers each command from its script and records every command
with its literals, so a test can see exactly what the tool sent. Continuations of literals
are answered with "+ go" unless the script refuses them.
"""
import re
import socket
import threading

LITERAL_END = re.compile(rb'\{(\d+)\}\r\n$')
MESSAGE_LITERAL = re.compile(rb'\) (?:"[^"]*" )?\{\d+\}\r\n$')


def astring(rest, literals):
    """The first string argument of a command: quoted, literal or atom."""
    rest = rest.lstrip(b' ')
    if rest.startswith(b'"'):
        out, i = b'', 1
        while i < len(rest) and rest[i:i + 1] != b'"':
            if rest[i:i + 1] == b'\\':
                i += 1
            out += rest[i:i + 1]
            i += 1
        return out
    if rest.startswith(b'{') and literals:
        return literals[0]
    return rest.split(b' ')[0].rstrip(b'\r\n')


class Command:
    def __init__(self, raw, literals):
        self.raw = raw
        self.literals = literals
        first = raw.split(b'\r\n', 1)[0]
        words = first.split(b' ', 2)
        self.tag = words[0]
        self.verb = words[1].upper() if len(words) > 1 else b''
        self.rest = words[2] if len(words) > 2 else b''

    def name(self):
        return astring(self.rest, self.literals)


class FakeIMAP:
    """script: an object with respond(server, command) -> bytes (None closes the connection)
    and optionally continuation(server, raw_so_far) -> None to accept, or a refusal line, or
    "stall" to send the continuation and then read nothing more until close()."""

    def __init__(self, script):
        self.script = script
        self.commands = []
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.error = None
        self.closing = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def address(self):
        return f'127.0.0.1:{self.port}'

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(30)
            stream = conn.makefile('rb')
            try:
                self._session(conn, stream)
            except (OSError, ValueError) as e:
                self.error = e

    def _session(self, conn, stream):
        conn.sendall(getattr(self.script, 'greeting', b'* OK fake IMAP ready\r\n'))
        for _ in range(10000):
            line = stream.readline(1 << 20)
            if not line:
                return
            raw, literals, refused = line, [], None
            while (m := LITERAL_END.search(line)) and refused is None:
                refuse = getattr(self.script, 'continuation', lambda s, r: None)
                refused = refuse(self, raw)
                if refused == 'stall':
                    conn.sendall(b'+ go\r\n')
                    self.closing.wait(120)
                    return
                if refused is not None:
                    break
                conn.sendall(b'+ go\r\n')
                data = stream.read(int(m.group(1)))
                literals.append(data)
                line = stream.readline(1 << 20)
                raw += data + line
            command = Command(raw, literals)
            self.commands.append(command)
            if refused is not None:
                conn.sendall(refused)
                continue
            reply = self.script.respond(self, command)
            if reply is None:
                return
            if callable(reply):  # sends what it will, then the line is dropped
                reply(conn, self.closing)
                return
            conn.sendall(reply)
            if getattr(self.script, 'hangup', False):
                return

    def close(self):
        self.closing.set()
        self.listener.close()
        self.thread.join(30)

    def verbs(self):
        return [c.verb for c in self.commands]


def ok(command, text=b'done'):
    return command.tag + b' OK ' + text + b'\r\n'


class Source:
    """A source account served from raw response texts, so tests can make them hostile."""
    greeting = b'* OK source ready\r\n'

    def __init__(self, list_lines, fetches, lsub_lines=b'', before_login=b'', refuse=None,
                 exists=None):
        self.list_lines = list_lines      # untagged LIST responses for LIST "" "*"
        self.fetches = fetches            # {mailbox name: untagged FETCH responses}
        self.lsub_lines = lsub_lines
        self.before_login = before_login  # untagged lines sent before the LOGIN reply
        self.refuse = refuse or {}        # {verb: the tagged reply's text after the tag}
        self.exists = exists or {}        # {mailbox name: EXISTS}, else its FETCH responses
        self.selected = None

    def respond(self, server, command):
        if command.verb in self.refuse:
            return command.tag + b' ' + self.refuse[command.verb] + b'\r\n'
        if command.verb == b'LOGIN':
            return self.before_login + ok(command, b'logged in')
        if command.verb == b'LIST':
            return self.list_lines if callable(self.list_lines) else self.list_lines + ok(command)
        if command.verb == b'SELECT':
            self.selected = command.name()
            body = self.fetches.get(self.selected, b'')
            exists = self.exists.get(self.selected, body.count(b' FETCH (')
                                     if isinstance(body, bytes) else 1)
            return b'* %d EXISTS\r\n' % exists + ok(command, b'[READ-WRITE] selected')
        if command.verb == b'FETCH':
            body = self.fetches.get(self.selected, b'')
            if isinstance(body, tuple):  # (bytes, 'hangup'): send them, then drop the line
                self.hangup = True
                return body[0]
            if callable(body):
                return body
            return body + ok(command)
        if command.verb == b'LSUB':
            return self.lsub_lines + ok(command)
        if command.verb == b'LOGOUT':
            return b'* BYE bye\r\n' + ok(command)
        return command.tag + b' BAD unexpected\r\n'


class Destination:
    """A destination that takes everything, with hooks to refuse APPENDs."""
    greeting = b'* OK destination ready\r\n'

    def __init__(self, delimiter=b'"."', before_login=b'', refuse_append=(),
                 refuse_continuation=(), refuse_create=(), existing=(), stall=False,
                 refuse_examine=()):
        self.delimiter = delimiter
        self.before_login = before_login
        self.refuse_append = set(refuse_append)            # APPEND numbers (from 1) refused
        self.refuse_continuation = set(refuse_continuation)
        self.refuse_create = set(refuse_create)            # mailbox names refused
        self.existing = set(existing)                      # names CREATE finds already there
        self.refuse_examine = set(refuse_examine)          # names EXAMINE refuses
        self.stall = stall                                 # stop reading at the first message
        self.appends = []                                  # (name, raw command)
        self.continuations = 0

    def continuation(self, server, raw):
        if raw.split(b' ', 2)[1:2] != [b'APPEND'] or not MESSAGE_LITERAL.search(raw):
            return None  # not the message literal of an APPEND
        self.continuations += 1
        if self.stall:
            return 'stall'
        if self.continuations in self.refuse_continuation:
            return raw.split(b' ', 1)[0] + b' NO [TOOBIG] refused\r\n'
        return None

    def respond(self, server, command):
        if command.verb == b'LOGIN':
            return self.before_login + ok(command, b'logged in')
        if command.verb == b'LIST':
            return b'* LIST (\\Noselect) ' + self.delimiter + b' ""\r\n' + ok(command)
        if command.verb == b'APPEND':
            self.appends.append((command.name(), command.raw))
            if len(self.appends) in self.refuse_append:
                return b'* OK [ALERT] untagged noise\r\n' + command.tag + b' NO quota\r\n'
            return ok(command, b'[APPENDUID 1 1] appended')
        if command.verb == b'CREATE' and command.name() in self.refuse_create:
            return command.tag + b' NO [CANNOT] refused\r\n'
        if command.verb == b'CREATE' and command.name() in self.existing:
            return command.tag + b' NO [ALREADYEXISTS] mailbox exists\r\n'
        if command.verb in (b'CREATE', b'SUBSCRIBE', b'CLOSE'):
            return ok(command)
        if command.verb == b'EXAMINE' and command.name() in self.refuse_examine:
            return command.tag + b' NO [SERVERBUG] cannot open\r\n'
        if command.verb == b'EXAMINE':
            return b'* 0 EXISTS\r\n' + ok(command, b'[READ-ONLY] examined')
        if command.verb == b'LOGOUT':
            return b'* BYE bye\r\n' + ok(command)
        return command.tag + b' BAD unexpected\r\n'
