"""The pages of docs/, the README and tests/README.md read against the real server and the tree:
every PWD command they name runs on a test server without "Unknown Command", every protocol
command of another port is one that port takes, every settings key is one the server knows,
every option is one its program prints in its usage, every file of the tree they name exists,
every program a shell example runs is installed, every WebAdmin page named by its path opens,
the SNMP example answers, and the layer table
of docs/hacking.md is the build's folder list.

How the pages write these: commands, keys, options and paths in backticks (`CREATEDOMAIN name`,
`MaxChannels`, `--LogAll`, `scripts/run.sh`); settings examples and shell commands in indented
or fenced code blocks."""

import glob
import imaplib
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import unittest

from pelum_plist import parse_plist
from pelum_pwd import PWDAdmin, start_with_pwd_port
from pelum_server import MailServer, free_port, wait_until
from pelum_web import WebClient

ROOT = os.environ.get("PELUM_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FIRST_PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)

# The words of the PWD port that HELP does not list: the session's own and the login's.
PWD_SESSION_WORDS = {"QUIT", "NOOP", "NEWPASS", "HELP", "INLINE", "NOPROXY", "USER", "PASS"}
# Commands of the PWD port that only exist in a role or under an option: checked by their tests.
PWD_ROLE_WORDS = {"RAISEVIRT", "RAISENEW", "THROW", "RAISEDIV", "RAISEMEM", "CTL"}
# Named, never run here: they would end the test server.
NOT_RUN = {"SHUTDOWN", "QUIT"}
# Commands of the other ports the pages name, with the port that takes them.
OTHER_PORTS = {
    "ETRN": "SMTP", "ATRN": "SMTP", "STARTTLS": "SMTP", "AUTH": "SMTP", "TARGET": "SMTP",
    "STORE": "SMTP", "DATA": "SMTP", "EHLO": "SMTP",
    "STLS": "POP", "CAPA": "POP", "APOP": "POP", "UIDL": "POP",
    "IDLE": "IMAP", "SELECT": "IMAP", "EXAMINE": "IMAP", "STATUS": "IMAP", "APPEND": "IMAP",
    "CREATE": "IMAP", "RENAME": "IMAP", "LOGIN": "IMAP", "AUTHENTICATE": "IMAP", "SEARCH": "ACAP",
    "MAKECONTEXT": "ACAP", "LIMIT": "ACAP", "HARDLIMIT": "ACAP", "NOINHERIT": "ACAP",
    "MODTIME": "ACAP", "DEFAULT": "ACAP", "FREECONTEXT": "ACAP", "UPDATECONTEXT": "ACAP",
    "LANG": "ACAP", "DELETEDSINCE": "ACAP", "SETACL": "ACAP", "DELETEACL": "ACAP",
    "MYRIGHTS": "ACAP", "LISTRIGHTS": "ACAP", "GETQUOTA": "ACAP",
    "PUT": "HTTP", "DELETE": "HTTP", "MOVE": "HTTP", "GET": "HTTP", "POST": "HTTP",
}
# Upper-case words of the prose that are no command: protocols, modules, realms and the like.
PROSE_WORDS = {
    "SMTP", "IMAP", "LDAP", "ACAP", "UUCP", "RPOP", "SNMP", "HTTP", "HTML", "MIME", "PIPE",
    "LOCAL", "CGI", "DNS", "IPv", "ASCII", "UTF", "GIF", "JPEG", "PNG", "SASL", "CRAM", "PLAIN",
    "LOGIN", "RSA", "SHA", "HMAC", "PKCS", "PEM", "DER", "MAC", "RFC", "TCP", "UDP", "NULL",
    "INBOX", "MASTER", "OK", "BAD", "BYE", "PREAUTH", "RLCK", "ERROR", "ID", "URL", "DN", "RDN",
    "SSH", "CONTEXTLIMIT", "TOOOLD",
    "TLS", "SSL", "CPU", "MX", "ATRN", "ETRN", "DEBIAN", "README", "FQDN", "IPV", "ALREADYEXISTS",
    "AUTHENTICATE", "STARTTLS", "CLUSTER", "WHICH", "FINISH", "GETID", "UNSUB", "CONFIRM",
    "SUBSCRIBE", "UNSUBSCRIBE", "CHECK", "EXTERNAL", "INTO", "FOR", "TO", "WHO", "SILENTLY",
    "QUOTA", "DEPTH", "CRYPT", "SSHA", "SIGTERM", "SIGHUP", "UNLOCK", "LOCK", "NAME", "ADDRESS", "TOKEN",
    "DOMAIN", "ACCOUNT", "FILE", "PATH", "LISTS", "CRY", "BER", "BNB", "POP", "MORE", "SET",
    "ENTRY", "ATTRIBUTE", "PART", "TIME", "MODULE", "PWD", "MAILSERVER", "MBXTRANSFER", "SEARCHES",
    "DMARC", "SMTPUTF8",
}
# LIST is a command and the list module's name; the prose may name the module bare, and the
# listserver's commands, which come by mail.
BARE_ALLOWED = {"LIST", "SUBSCRIBE", "SUB", "UNSUBSCRIBE", "UNSUB", "CONFIRM", "GETID", "CHECK",
                "WHICH", "WHO", "QUIT", "FINISH"}


def pages():
    names = sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
    return names + [os.path.join(ROOT, "README.md"), os.path.join(ROOT, "tests", "README.md")]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def split_page(text):
    """(prose, code blocks): fenced blocks and blocks indented by four blanks after a blank
    line, the rest as prose."""
    prose, blocks, block, fenced, previous_blank = [], [], None, False, True
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("```"):
            if fenced:
                blocks.append("\n".join(block))
                block, fenced = None, False
            else:
                block, fenced = [], True
            continue
        if fenced:
            block.append(line)
            continue
        if block is not None and (line.startswith("    ") or not stripped):
            block.append(line)
            continue
        if block is not None:
            blocks.append("\n".join(block))
            block = None
        if line.startswith("    ") and previous_blank and not stripped.startswith("- "):
            block = [line]
            continue
        prose.append(line)
        previous_blank = not stripped
    if block is not None:
        blocks.append("\n".join(block))
    return "\n".join(prose), [b.strip("\n") for b in blocks]


def spans(prose):
    # A span may wrap onto the next line of the paragraph.
    return [re.sub(r"\s*\n\s*", " ", s) for s in re.findall(r"`([^`]+)`", prose)]


def everything():
    """[(page name, prose, code blocks)] of every page."""
    result = []
    for path in pages():
        prose, blocks = split_page(read(path))
        result.append((os.path.relpath(path, ROOT), prose, blocks))
    return result


CLASS_NAME = re.compile(r"^(V|ZB|ZT|CRY|BER|BNB|Mbx)[A-Z]")
KEY = re.compile(r"^[A-Z][A-Za-z0-9]*[a-z][A-Za-z0-9]*$")
ASSIGNED = re.compile(r"(?:^|[{;(,]\s*)([A-Za-z][A-Za-z0-9]*)\s*=\s*[^=]")


def named_keys():
    """{key: [pages]}: every key-shaped word in backticks, and every key a settings example
    assigns, on the administrators' pages (the maintainers' pages name code, not keys)."""
    keys = {}
    for page, prose, blocks in everything():
        if page in ("docs/hacking.md", "tests/README.md"):
            continue
        found = set()
        for span in spans(prose):
            word = span.strip().rstrip(";")
            if KEY.match(word) and not CLASS_NAME.match(word):
                found.add(word)
            elif "=" in span:
                found.update(k for k in ASSIGNED.findall(span) if k[0].isupper())
        for block in blocks:
            if block.lstrip().startswith("{"):
                found.update(k for k in ASSIGNED.findall(block) if k[0].isupper())
        for key in found:
            keys.setdefault(key, []).append(page)
    return keys


def code_literals():
    """Every quoted word of the product's C++ sources: the keys its modules read."""
    words = set()
    for folder in os.listdir(ROOT):
        if folder in ("tests", "build", "docs") or folder.startswith(("build", ".")):
            continue
        for path in glob.glob(os.path.join(ROOT, folder, "**", "*.[ch]*"), recursive=True):
            if path.endswith((".cpp", ".h")):
                with open(path, encoding="latin-1") as f:
                    words.update(re.findall(r'"([A-Za-z][A-Za-z0-9]*)"', f.read()))
    return words


def plist_keys(value, into):
    if isinstance(value, dict):
        for k, v in value.items():
            into.add(k)
            plist_keys(v, into)
    elif isinstance(value, list):
        for v in value:
            plist_keys(v, into)
    return into


class Server:
    """One test server with its PWD, SMTP, POP, IMAP, ACAP and WebAdmin ports and the
    postmaster's session."""

    def __init__(self):
        self.ports = {name: free_port() for name in ("PWD", "SMTP", "POP", "IMAP", "ACAP", "HTTP")}
        self.server = MailServer()
        for name, port in self.ports.items():
            listener = {"MaxInputChannels": "10",
                        "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}
            if name == "HTTP":
                off = {"MaxInputChannels": "0", "Ports": []}
                self.server.write_settings(name, {"AdminListener": listener, "UserListener": off})
            else:
                self.server.write_settings(name, {"Listener": listener})
        self.server.start()
        for port in self.ports.values():
            assert self.server.wait_for_log(r"accepting connections on port %d\b" % port)
        self.password = FIRST_PASSWORD.findall(self.server.stdout_text())[0]

    def pwd(self):
        session = PWDAdmin(self.ports["PWD"], "postmaster", self.password)
        assert session.login.startswith("200 "), session.login
        session.sock.settimeout(20)
        return session

    def close(self):
        try:
            self.server.stop()
        finally:
            self.server.cleanup()


class Docs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pages = everything()
        cls.server = Server()
        session = cls.server.pwd()
        help_reply = session.ask("HELP")
        session.close()
        cls.help = set(re.findall(r"[A-Z]+", help_reply.split(":", 1)[1]))

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def command_spans(self):
        """[(page, span, first word)] of every backticked span that starts with a command word."""
        found = []
        for page, prose, blocks in self.pages:
            for span in spans(prose):
                match = re.match(r"^([A-Z][A-Z0-9]{2,})(?:\s|$)", span)
                if match:
                    found.append((page, span, match.group(1)))
        return found

    def test_every_pwd_command_runs_without_unknown_command(self):
        session = self.server.pwd()
        tried, problems = set(), []
        for page, span, word in self.command_spans():
            if word not in self.help or word in NOT_RUN or span in tried:
                continue
            tried.add(span)
            try:
                reply = session.ask(span)
            except (OSError, socket.timeout) as e:
                problems.append((page, span, "no reply: %s" % e))
                session = self.server.pwd()
                continue
            if "Unknown Command" in reply or reply.startswith("500 Invalid command") or not reply:
                problems.append((page, span, reply))
        session.close()
        self.assertEqual(problems, [])
        self.assertIn("CREATEDOMAIN", {w for _, _, w in self.command_spans()})

    def test_every_command_help_lists_is_named(self):
        named = {w for _, _, w in self.command_spans()}
        self.assertEqual(sorted(self.help - named - PWD_SESSION_WORDS), [])

    def test_every_other_command_word_is_known(self):
        problems = []
        for page, span, word in self.command_spans():
            if word in self.help or word in PWD_SESSION_WORDS or word in PWD_ROLE_WORDS:
                continue
            if word not in OTHER_PORTS and word not in PROSE_WORDS:
                problems.append((page, span))
        self.assertEqual(problems, [], "backticked command words that no port takes")

    def test_other_ports_take_their_commands(self):
        words = {w for _, _, w in self.command_spans() if w in OTHER_PORTS}
        problems = []
        for word in sorted(words):
            port = OTHER_PORTS[word]
            if port == "SMTP":
                reply = self.smtp_reply(word)
                if reply.startswith(("500", "502")) or "Unknown command" in reply:
                    problems.append((word, reply))
            elif port == "POP":
                reply = self.line_reply("POP", word)
                if reply.startswith("-ERR") and "unknown" in reply.lower():
                    problems.append((word, reply))
            elif port in ("IMAP", "ACAP"):
                reply = self.line_reply(port, "a1 " + word)
                if "unknown command" in reply.lower():
                    problems.append((word, reply))
        self.assertEqual(problems, [])

    def smtp_reply(self, word):
        with socket.create_connection(("127.0.0.1", self.server.ports["SMTP"]), timeout=20) as s:
            f = s.makefile("rb")

            def reply():
                line = f.readline().decode("latin-1")
                while line[3:4] == "-":
                    line = f.readline().decode("latin-1")
                return line.strip()

            reply()
            # The stock settings check the EHLO name: an address needs no name server.
            s.sendall(b"EHLO 127.0.0.1\r\n")
            reply()
            s.sendall(word.encode() + b"\r\n")
            return reply()

    def line_reply(self, module, line):
        with socket.create_connection(("127.0.0.1", self.server.ports[module]), timeout=20) as s:
            f = s.makefile("rb")
            f.readline()
            s.sendall(line.encode() + b"\r\n")
            return f.readline().decode("latin-1").strip()

    def test_prose_names_commands_in_backticks_only(self):
        """Upper-case words of the prose outside backticks: a command named there would escape
        the tests above, and a misspelled one would go unseen."""
        problems = []
        for page, prose, blocks in self.pages:
            bare = re.sub(r"`[^`]*`", " ", prose)
            for word in set(re.findall(r"\b[A-Z][A-Z0-9]{3,}\b", bare)):
                if word in BARE_ALLOWED or word in OTHER_PORTS or word in PROSE_WORDS:
                    continue
                if word in self.help or len(word) > 4:
                    problems.append((page, word))
        self.assertEqual(sorted(problems), [])

    def test_every_settings_key_is_known_to_the_server(self):
        """A key the server knows: one of the settings it answers with (every module's, the
        defaults, a new list's options), of the settings files it writes or ships beside the
        program, or else one its code reads by name."""
        known = set()
        session = self.server.pwd()
        session.ask("CREATELIST docskeys FOR postmaster")
        for command in ("GETLIST docskeys", "GETDOMAINDEFAULTS", "GETALLACCOUNTSDEFAULTS", "GETACCOUNTDEFAULTS",
                        "GETDIRECTORYINTEGRATION", "GETWEBUSERDEFAULTS", "GETACCOUNT postmaster",
                        "GETWEBUSER postmaster") + tuple(
                "GETMODULE " + m for m in ("SMTP", "POP", "IMAP", "PWD", "ACAP", "LDAP", "HTTP",
                                           "LOCAL", "PIPE", "LIST", "RPOP", "UUCP")):
            reply = session.ask(command)
            if reply.startswith("201 "):
                plist_keys(parse_plist(reply[4:]), known)
        session.close()
        self.assertIn("MaxChannels", known)
        stock = os.path.dirname(os.path.abspath(os.environ["MAILSERVER"]))
        for path in glob.glob(self.server.server.path("Settings", "*.settings")) + \
                glob.glob(os.path.join(stock, "Web*", "**", "*.data"), recursive=True):
            with open(path, encoding="latin-1") as f:
                try:
                    plist_keys(parse_plist(f.read()), known)
                except ValueError:
                    pass
        literals = code_literals()
        unknown = {key: where for key, where in named_keys().items()
                   if key not in known and key not in literals}
        self.assertEqual(unknown, {})

    def test_every_webadmin_page_named_is_served(self):
        """A WebAdmin page the pages name by its whole path opens for the postmaster: a renamed
        page leaves the path a reader types answering Not Found."""
        placeholders = {"DOMAIN", "NAME", "ACCOUNT", "N", "FILE", "DATE"}
        site = WebClient(self.server.ports["HTTP"], user="postmaster", password=self.server.password)
        tried, problems = set(), []
        for page, prose, blocks in self.pages:
            for span in spans(prose):
                if not re.match(r"^/(Directory|Domains|Monitors|Settings|Master)/\S+\.html$|^/\S+\.txt$", span):
                    continue
                if placeholders & set(re.split(r"[/.]", span)) or span in tried:
                    continue
                tried.add(span)
                status = site.get(span).status
                if status != 200:
                    problems.append((page, span, status))
        self.assertTrue(tried)
        self.assertEqual(problems, [])

    def test_every_option_is_in_its_programs_usage(self):
        usage = subprocess.run([os.environ["MAILSERVER"], "--help"], capture_output=True,
                               text=True, timeout=30)
        text = usage.stdout + usage.stderr
        if os.environ.get("MBXTRANSFER"):
            usage = subprocess.run([os.environ["MBXTRANSFER"]], capture_output=True, text=True,
                                   timeout=30)
            text += usage.stdout + usage.stderr
        options = set()
        for page, prose, blocks in self.pages:
            for span in spans(prose) + blocks:
                options.update(re.findall(r"(?:^|\s|\[)(--[A-Za-z][A-Za-z-]*[A-Za-z])", span))
        # ctest's and the compiler's own options in the maintainers' examples.
        options -= {"--test-dir", "--output-on-failure", "--timeout", "--net", "--gtest"}
        self.assertIn("--LogAll", options)
        self.assertEqual(sorted(o for o in options if not re.search(re.escape(o) + r"\b", text)), [])
        # And every option of the server's usage has its place in the pages.
        usage = set(re.findall(r"--[A-Za-z]+", subprocess.run(
            [os.environ["MAILSERVER"], "--help"], capture_output=True, text=True, timeout=30).stdout))
        self.assertEqual(sorted(usage - options - {"--help"}), [])

    def test_every_file_of_the_tree_named_exists(self):
        # ./base is the base scripts/run.sh makes, not part of the tree.
        folders = {name for name in os.listdir(ROOT) if os.path.isdir(os.path.join(ROOT, name))
                   and not name.startswith(("build", ".")) and name != "base"}
        missing = []
        for page, prose, blocks in self.pages:
            for span in spans(prose):
                span = span.strip()
                first = span.split("/", 1)[0]
                if "/" in span and first in folders and " " not in span and "<" not in span:
                    if not glob.glob(os.path.join(ROOT, span)):
                        missing.append((page, span))
        self.assertEqual(missing, [])

    def shell_lines(self):
        """[(page, line)]: the lines of code blocks that run a program."""
        lines = []
        for page, prose, blocks in self.pages:
            for block in blocks:
                if block.lstrip().startswith(("{", "(")):
                    continue
                for line in re.sub(r"\\\n\s*", " ", block).splitlines():
                    line = re.sub(r"\s#\s.*$", "", line).strip()
                    if line and not line.startswith("#"):
                        lines.append((page, line))
        return lines

    def test_every_program_a_shell_example_runs_is_there(self):
        built = {"build-run/mailserver": os.environ["MAILSERVER"],
                 "build-run/tools/mbxtransfer/mbxtransfer": os.environ.get("MBXTRANSFER", "")}
        problems = []
        for page, line in self.shell_lines():
            words = shlex.split(line, comments=True)
            while words and re.match(r"^[A-Za-z_]+=", words[0]):
                words = words[1:]
            if not words:
                continue
            program = words[0]
            if program.startswith("build/"):
                build = os.environ.get("PELUM_BUILD_DIR") or os.path.join(ROOT, "build")
                ok = os.access(build + program[len("build"):], os.X_OK)
            elif program in built:
                ok = bool(built[program]) and os.path.exists(built[program])
            elif "/" in program:
                ok = os.access(os.path.join(ROOT, program), os.X_OK)
            elif program in ("cd", "kill"):
                ok = True
            else:
                ok = shutil.which(program) is not None
            if not ok:
                problems.append((page, line))
        self.assertEqual(problems, [])

    def test_the_snmp_example_answers(self):
        line = next(l for _, l in self.shell_lines() if l.startswith("snmpwalk "))
        community = re.search(r"-c (\S+)", line).group(1)
        port = free_port()
        server = MailServer()
        try:
            server.write_settings("Main", {"SNMPPortNumber": str(port), "SNMPPassword": community})
            server.start()
            command = line.split("#", 1)[0].replace("127.0.0.1:1161", "127.0.0.1:%d" % port)
            run = subprocess.run(command + " -t 5", shell=True, capture_output=True, text=True,
                                 timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("32473.2.1.", run.stdout)
        finally:
            server.stop()
            server.cleanup()

    def test_the_submitted_example_is_delivered(self):
        """The two shell lines that drop a message into Submitted, run in the test server's
        base: the message reaches the account its Envelope-To names, without that field."""
        lines = [l for p, l in self.shell_lines()
                 if p == "docs/routing-and-queue.md" and "base/Submitted/" in l]
        self.assertEqual(len(lines), 2, lines)
        recipient = re.search(r"Envelope-To: ([^\\\s]+)", lines[0]).group(1)
        subject = re.search(r"Subject: ([^\\]+)", lines[0]).group(1)
        local, domain = recipient.split("@")
        server = MailServer()
        try:
            # The folder is read every PollInterval: one second keeps the wait short.
            server.write_settings("PIPE", {"PollInterval": "1s"})
            port, password = start_with_pwd_port(server)
            session = PWDAdmin(port, "postmaster", password)
            session.ok("CREATEDOMAIN " + domain)
            session.ok("CREATEACCOUNT %s {Password = x;}" % recipient)
            session.close()
            for line in lines:
                subprocess.run(line.replace("base/", server.path() + "/"), shell=True, check=True,
                               timeout=30)
            inbox = server.path("Domains", domain, local + ".macnt", "INBOX.mbox")

            def delivered():
                if not os.path.exists(inbox):
                    return None
                with open(inbox, encoding="latin-1") as f:
                    text = f.read()
                return text if "Subject: " + subject in text else None

            text = wait_until(delivered, timeout=60)
            self.assertIsNotNone(text, server.log_text()[-3000:])
            self.assertNotIn("Envelope-To:", text)
            self.assertEqual(os.listdir(server.path("Submitted")), [])
        finally:
            server.stop()
            server.cleanup()

    def test_the_ldap_example_reads_the_root_entry(self):
        line = next(l for _, l in self.shell_lines() if l.startswith("ldapsearch "))
        port = free_port()
        server = MailServer()
        try:
            server.write_settings("LDAP", {"Listener": {"MaxInputChannels": "5", "Ports": [
                {"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
            server.start()
            self.assertTrue(server.wait_for_log(r"accepting connections on port %d\b" % port))
            run = subprocess.run(line.replace("127.0.0.1:389", "127.0.0.1:%d" % port), shell=True,
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("supportedLDAPVersion: 3", run.stdout)
        finally:
            server.stop()
            server.cleanup()

    def test_the_mbxtransfer_example_copies_a_mailbox(self):
        if not os.environ.get("MBXTRANSFER"):
            self.skipTest("mbxtransfer is not built")
        line = next(l for _, l in self.shell_lines() if "mbxtransfer " in l)
        words = re.sub(r"\[[^]]*\]", "", line).split()
        self.assertEqual(len(words), 7, line)
        # The two servers' addresses become those of two test servers.
        _, _, user1, password1, _, user2, password2 = words
        servers = []
        try:
            ports = []
            for password in (password1, password2):
                port, pwd_port = free_port(), free_port()
                server = MailServer()
                servers.append(server)
                for name, number in (("IMAP", port), ("PWD", pwd_port)):
                    server.write_settings(name, {"Listener": {"MaxInputChannels": "5", "Ports": [
                        {"PortNumber": str(number), "PortAddress": "127.0.0.1"}]}})
                server.start()
                self.assertTrue(server.wait_for_log(r"accepting connections on port %d\b" % pwd_port))
                self.assertTrue(server.wait_for_log(r"accepting connections on port %d\b" % port))
                session = PWDAdmin(pwd_port, "postmaster", FIRST_PASSWORD.findall(server.stdout_text())[0])
                session.ok("CREATEACCOUNT %s {Password = %s;}" % (user1 if not ports else user2, password))
                session.close()
                ports.append(port)
            client = imaplib.IMAP4("127.0.0.1", ports[0], timeout=30)
            client.login(user1, password1)
            client.append("INBOX", None, None, b"Subject: copied\r\n\r\nA message to copy.\r\n")
            client.create("Projects")
            client.append("Projects", None, None, b"Subject: filed\r\n\r\nA filed message.\r\n")
            client.logout()
            command = [os.environ["MBXTRANSFER"], "127.0.0.1:%d" % ports[0], user1, password1,
                       "127.0.0.1:%d" % ports[1], user2, password2]
            run = subprocess.run(command, capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            client = imaplib.IMAP4("127.0.0.1", ports[1], timeout=30)
            client.login(user2, password2)
            client.select("INBOX")
            self.assertIn(b"copied", client.fetch("1", "(BODY[HEADER.FIELDS (SUBJECT)])")[1][0][1])
            client.logout()
            # Run again, as the page says: the messages there already are not copied again.
            again = subprocess.run(command, capture_output=True, text=True, timeout=120)
            self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
            self.assertEqual(again.stderr, "")
            self.assertIn(" 2 messages on the destination already, not copied again", again.stdout)
            client = imaplib.IMAP4("127.0.0.1", ports[1], timeout=30)
            client.login(user2, password2)
            self.assertEqual(client.select("INBOX")[1], [b"1"])
            self.assertEqual(client.select("Projects")[1], [b"1"])
            client.logout()
        finally:
            for server in servers:
                server.stop()
                server.cleanup()

    def test_the_ways_to_run_one_test_work(self):
        build = os.environ.get("PELUM_BUILD_DIR") or os.path.join(ROOT, "build")
        lines = [l for p, l in self.shell_lines() if p == "tests/README.md"]
        # By hand from the test's folder, with the server the build made.
        # As written, but for where this build is: the page's path to the server must work from
        # the test's folder.
        line = next(l for l in lines if l.startswith("cd tests/"))
        folder = os.path.join(ROOT, shlex.split(line)[1])
        line = line.replace("../../build/", os.path.relpath(build, folder) + "/")
        run = subprocess.run(line, shell=True, cwd=ROOT, capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout[-2000:] + run.stderr[-2000:])
        self.assertIn("OK", run.stderr)
        # A GoogleTest program with its filter.
        line = next(l for l in lines if l.startswith("build/tests/"))
        run = subprocess.run(build + line[len("build"):], shell=True, cwd=ROOT, capture_output=True,
                             text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout[-2000:])
        self.assertIn("[  PASSED  ]", run.stdout)
        # Each name given to ctest -R is a test of this build.
        names = [shlex.split(l)[shlex.split(l).index("-R") + 1] for l in lines
                 if l.startswith("ctest ") and " -R " in l]
        self.assertGreaterEqual(len(names), 2)
        for name in names:
            listing = subprocess.run(["ctest", "--test-dir", build, "-N", "-R", name],
                                     capture_output=True, text=True, timeout=120).stdout
            self.assertRegex(listing, r"Total Tests: [1-9]", name)

    def test_the_certificate_example_makes_values_a_domain_takes(self):
        lines = [l for _, l in self.shell_lines() if l.startswith("openssl ")]
        self.assertEqual(len(lines), 2, lines)
        work = tempfile.mkdtemp(prefix="pelum-docs-")
        try:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            "key.pem", "-out", "cert.pem", "-subj", "/CN=docs.test", "-days", "2"],
                           cwd=work, check=True, capture_output=True, timeout=60)
            values = [subprocess.run(line, shell=True, cwd=work, capture_output=True, text=True,
                                     timeout=60, check=True).stdout.strip() for line in lines]
        finally:
            shutil.rmtree(work, ignore_errors=True)
        span = next(s for _, s, w in self.command_spans() if w == "UPDATEDOMAIN" and "PrivateSecureKey" in s)
        command = span.replace("name", "docs.test", 1).replace('"..."', '"%s"' % values[0], 1) \
                      .replace('"..."', '"%s"' % values[1], 1)
        session = self.server.pwd()
        try:
            session.ask("CREATEDOMAIN docs.test")
            self.assertEqual(session.ask(command), "200 OK")
            self.assertEqual(session.value("GETDOMAIN docs.test")["CertificateType"], "Custom")
        finally:
            session.close()

    def test_layer_table_is_the_builds_folder_list(self):
        cmake = read(os.path.join(ROOT, "CMakeLists.txt"))
        folders = re.search(r"set\(PELUM_FOLDERS([^)]*)\)", cmake).group(1).split()
        table = re.findall(r"^\|\s*(\d+)\s*\|\s*`([a-z/]+)`\s*\|", read(os.path.join(ROOT, "docs", "hacking.md")), re.M)
        self.assertEqual([int(n) for n, _ in table], list(range(1, len(table) + 1)))
        self.assertEqual([name for _, name in table], folders)


if __name__ == "__main__":
    unittest.main()
