"""The real server's LDAP module against Debian's ldap-utils and raw BER: a table of binds with
their result codes, adds, modifies, renames and deletes each seen by a following search, the
result codes a request should produce, who may read and write what, "who am I", Compare and
StartTLS answered on a connection that goes on, hostile BER answered or closed with the server
serving the next client, and idle bound connections that hold no worker thread."""

import base64
import hashlib
import os
import resource
import socket
import subprocess
import time
import unittest

from pelum_plist import write_plist
from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until

PEER = os.path.join(os.environ.get("PELUM_SOURCE_DIR", "."), "..", "shared", "tools", "ssl3peer", "openssl")
PASSWORD = "ann-secret"
PERSON_PASSWORD = "bob-secret"


def ssha(password, salt=b"saltsalt"):
    digest = hashlib.sha1(password.encode() + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode()


# A little BER, enough to write requests by hand.
def ber_length(n):
    if n < 0x80:
        return bytes([n])
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(raw)]) + raw


def tlv(tag, content):
    return bytes([tag]) + ber_length(len(content)) + content


def integer(value, tag=0x02):
    return tlv(tag, value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big", signed=True))


def octets(text, tag=0x04):
    return tlv(tag, text if isinstance(text, bytes) else text.encode())


def message(message_id, operation):
    return tlv(0x30, integer(message_id) + operation)


def simple_bind(message_id, name, password):
    return message(message_id, tlv(0x60, integer(3) + octets(name) + octets(password, 0x80)))


def search(message_id, base, filter_bytes, attributes=(), scope=2, size=0, types_only=False):
    body = (octets(base) + integer(scope, 0x0A) + integer(0, 0x0A) + integer(size) + integer(0)
            + tlv(0x01, b"\xff" if types_only else b"\x00") + filter_bytes
            + tlv(0x30, b"".join(octets(a) for a in attributes)))
    return message(message_id, tlv(0x63, body))


def present(name):
    return octets(name, 0x87)


def read_message(sock):
    """(messageID, operation tag, content) of the next message, or None when closed."""
    def exact(n):
        data = b""
        while len(data) < n:
            part = sock.recv(n - len(data))
            if not part:
                return None
            data += part
        return data
    head = exact(2)
    if head is None:
        return None
    length = head[1]
    if length & 0x80:
        raw = exact(length & 0x7F)
        length = int.from_bytes(raw, "big")
    body = exact(length)
    id_length = body[1]
    message_id = int.from_bytes(body[2:2 + id_length], "big")
    rest = body[2 + id_length:]
    return message_id, rest[0], rest


def result_code(operation_bytes):
    # [APPLICATION n] len ENUMERATED(len 1) code
    content = operation_bytes[1:]
    if content[0] & 0x80:
        content = content[1 + (content[0] & 0x7F):]
    else:
        content = content[1:]
    assert content[0] == 0x0A
    return content[2]


def read_tlv(data, at):
    """(tag, content, next offset) of the element at offset at."""
    tag, length, at = data[at], data[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, at = int.from_bytes(data[at:at + count], "big"), at + count
    return tag, data[at:at + length], at + length


def entry_values(operation_bytes):
    """The attributes of a SearchResultEntry, in order: (name, the bytes of its value set)."""
    _, entry, _ = read_tlv(operation_bytes, 0)
    _, _, at = read_tlv(entry, 0)
    _, attributes, _ = read_tlv(entry, at)
    found, at = [], 0
    while at < len(attributes):
        _, attribute, at = read_tlv(attributes, at)
        _, name, after = read_tlv(attribute, 0)
        found.append((name.decode(), read_tlv(attribute, after)[1]))
    return found


def entry_attributes(operation_bytes):
    """The attribute names of a SearchResultEntry, in order."""
    return [name for name, _ in entry_values(operation_bytes)]


def closed(sock, timeout=10):
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True


class LDAPServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = free_port()
        cls.secure = free_port()
        cls.pwd = free_port()
        cls.server = server = MailServer()
        server.start()
        server.stop()
        cls.master = server.stdout_text().split("password: ")[1].split()[0]
        server.write_settings("LDAP", {"Listener": {"MaxInputChannels": "1200", "Ports": [
            {"PortNumber": str(cls.port), "PortAddress": "127.0.0.1"},
            {"PortNumber": str(cls.secure), "PortAddress": "127.0.0.1", "InitialSecurity": "on"}]}})
        server.write_settings("PWD", {"Listener": {"MaxInputChannels": "5", "Ports": [
            {"PortNumber": str(cls.pwd), "PortAddress": "127.0.0.1"}]}})
        # Records may edit themselves, apart from what only the server's own administrators may.
        write_plist(server.path("Directory", "AccessRights.settings"), [
            ["HidePasswords", "*", "*", "Deny", [], ["userPassword", "Password"], ["userPassword", "Password"], []],
            ["SelfEdit", "*", "self", "Allow", [], ["*"], ["*"], ["*"]],
            ["ReadAll", "*", "*", "Allow", [], ["*"], ["*"], []],
        ])
        server.start()
        for port in (cls.pwd, cls.port, cls.secure):
            assert server.wait_for_log(r"(PWD|LDAP) .*accepting connections on port %d\(" % port, 30)
        admin = PWDAdmin(cls.pwd, "postmaster", cls.master)
        # CRAM-MD5 needs ann's password in a form that can be read back.
        admin.ok('CREATEACCOUNT ann {Password = "%s"; UseAppPassword = YES; PasswordEncryption = clear;}' % PASSWORD)
        admin.ok('CREATEACCOUNT boss {Password = "boss-pw"; UseAppPassword = YES;}')
        admin.ok("SETACCOUNTRIGHTS boss (Directory)")
        admin.ok('CREATEACCOUNT off {Password = "off-pw"; UseAppPassword = YES; AccessModes = (9);}')
        admin.close()
        cls.url = "ldap://127.0.0.1:%d" % cls.port
        cls.ldap("ldapadd", "-D", "postmaster", "-w", cls.master, input=(
            "dn: o=test\nobjectclass: organization\no: test\n\n"
            "dn: cn=Bob,o=test\nobjectclass: person\ncn: Bob\nsn: Builder\ndescription: builds\n"
            "userPassword: %s\n\n"
            "dn: cn=Plain,o=test\nobjectclass: person\ncn: Plain\nsn: Text\nuserPassword: plain-pw\n\n"
            % ssha(PERSON_PASSWORD)), check=True)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    @classmethod
    def ldap(cls, tool, *args, input=None, check=False):
        # Clear-text SASL mechanisms are allowed on the plain connection (-O none).
        mode = ["-x"] if "-Y" not in args else ["-Q", "-O", "none"]
        run = subprocess.run([tool] + mode + ["-H", cls.url] + list(args),
                             input=input, capture_output=True, text=True, timeout=60)
        if check:
            assert run.returncode == 0, (tool, args, run.stdout, run.stderr)
        return run

    def search(self, *args, bind=None):
        bind = bind or ("-D", "postmaster", "-w", self.master)
        return self.ldap("ldapsearch", *bind, "-LLL", *args)

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=20)
        return sock

    def test_bind_table(self):
        person_dn = "cn=Bob,o=test"
        cases = [
            ("anonymous", [], 0),
            ("empty name with a password", ["-D", "", "-w", "x"], 49),
            ("account name", ["-D", "ann", "-w", PASSWORD], 0),
            ("mail= address", ["-D", "mail=ann@" + self.main_domain(), "-w", PASSWORD], 0),
            ("account DN", ["-D", "uid=ann,cn=" + self.main_domain(), "-w", PASSWORD], 0),
            ("record DN", ["-D", person_dn, "-w", PERSON_PASSWORD], 0),
            ("record added with a clear userPassword", ["-D", "cn=Plain,o=test", "-w", "plain-pw"], 0),
            ("the stored hash as the password", ["-D", person_dn, "-w", ssha(PERSON_PASSWORD)], 49),
            ("wrong password", ["-D", "ann", "-w", "nope"], 49),
            ("wrong record password", ["-D", person_dn, "-w", "nope"], 49),
            ("unknown DN", ["-D", "cn=Nobody,o=test", "-w", "nope"], 49),
            ("account with no access modes", ["-D", "off", "-w", "off-pw"], 0),
        ]
        import concurrent.futures
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            runs = list(pool.map(lambda case: self.ldap("ldapwhoami", *case[1]), cases))
        for (name, _, expected), run in zip(cases, runs):
            with self.subTest(bind=name):
                self.assertEqual(run.returncode, expected, run.stdout + run.stderr)
        # The same DN answers alike whether unknown or given a wrong password.
        self.assertEqual(runs[9].stderr, runs[10].stderr)
        self.assertIn("dn:uid=ann,", runs[2].stdout)
        for mechanism, expected in (("PLAIN", 0), ("CRAM-MD5", 0)):
            with self.subTest(sasl=mechanism):
                run = self.ldap("ldapwhoami", "-Y", mechanism, "-U", "ann", "-w", PASSWORD)
                self.assertEqual(run.returncode, expected, run.stdout + run.stderr)
        run = self.ldap("ldapwhoami", "-Y", "PLAIN", "-U", "ann", "-w", "wrong")
        self.assertEqual(run.returncode, 49, run.stderr)
        # An unknown mechanism, by hand: no client library sends one.
        with self.connect() as sock:
            sasl = tlv(0xA3, octets("X-UNKNOWN"))
            sock.sendall(message(1, tlv(0x60, integer(3) + octets("") + sasl)))
            _, tag, body = read_message(sock)
            self.assertEqual((tag, result_code(body)), (0x61, 7))
            # Versions 2 and 3 are served; any other is a protocol error, and no bind.
            for version, expected in ((1, 2), (4, 2), (99, 2), (2, 0), (3, 0)):
                bind = message(version, tlv(0x60, integer(version) + octets("ann") + octets(PASSWORD, 0x80)))
                sock.sendall(bind)
                _, tag, body = read_message(sock)
                self.assertEqual((tag, result_code(body)), (0x61, expected), version)
                sock.sendall(tlv(0x30, integer(100) + tlv(0x77, octets("1.3.6.1.4.1.4203.1.11.3", 0x80))))
                _, tag, body = read_message(sock)
                self.assertEqual((b"dn:uid=ann," in body), expected == 0, version)
        text = self.server.log_text()
        for secret in (PASSWORD, PERSON_PASSWORD, "off-pw"):
            self.assertNotIn(secret, text)

    def test_a_name_with_an_empty_password_authenticates_nobody(self):
        # An unauthenticated bind (RFC 4513 5.1.2) is refused as unwilling, and no guess: twelve
        # on one connection neither end it, as ten failed binds do, nor count as failed logins.
        names = ["ann", "cn=Bob,o=test", "uid=ann,cn=" + self.main_domain(), "mail=ann@" + self.main_domain()]
        mark = self.server.log_mark()
        with self.connect() as sock:
            for message_id, name in enumerate(names * 3, 1):
                sock.sendall(simple_bind(message_id, name, ""))
                _, tag, body = read_message(sock)
                self.assertEqual((tag, result_code(body)), (0x61, 53), name)
            sock.sendall(tlv(0x30, integer(99) + tlv(0x77, octets("1.3.6.1.4.1.4203.1.11.3", 0x80))))
            _, tag, body = read_message(sock)
            self.assertEqual((tag, result_code(body)), (0x78, 0))
            self.assertNotIn(b"dn:", body)
        self.assertTrue(self.server.wait_for_log(r"extended request 1\.3\.6\.1\.4\.1\.4203", 10, since=mark))
        self.assertNotIn("incorrect password", self.server.log_text_since(mark))

    def test_passwords_written_stay_out_of_the_request_dump(self):
        # Short DNs, so that the whole value would fit in a dumped line.
        admin = ("-D", "postmaster", "-w", self.master)
        added, replaced = "pw-Add-7q", "pw-Mod-4z"
        run = self.ldap("ldapadd", *admin, input=(
            "dn: o=pw\nobjectclass: organization\no: pw\n\n"
            "dn: cn=p,o=pw\nuserPassword: %s\nobjectclass: person\ncn: p\nsn: p\n" % added))
        self.assertEqual(run.returncode, 0, run.stderr)
        run = self.ldap("ldapmodify", *admin, input=(
            "dn: o=pw\nchangetype: modify\nreplace: userPassword\nuserPassword: %s\n-\n" % replaced))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.ldap("ldapwhoami", "-D", "o=pw", "-w", replaced).returncode, 0)
        # The password-change request of RFC 3062, which the server does not take, carries the
        # old and the new password.
        old, new = "pw-Old-3k", "pw-New-8m"
        self.assertNotEqual(self.ldap("ldappasswd", *admin, "-a", old, "-s", new).returncode, 0)
        # Stored by the log's writer, perhaps after the replies.
        self.assertIsNotNone(self.server.wait_for_log("'o=pw' modified"))
        self.assertIsNotNone(self.server.wait_for_log("extended request 1.3.6.1.4.1.4203.1.11.1"))
        text = self.server.log_text()
        for secret in (added, replaced, old, new):
            dumped = " ".join("%02X" % byte for byte in secret.encode())
            self.assertFalse(dumped in text or secret in text, secret)

    def main_domain(self):
        if not hasattr(self, "_domain"):
            run = self.ldap("ldapwhoami", "-D", "ann", "-w", PASSWORD, check=True)
            # dn:uid=ann,cn=DOMAIN
            type(self)._domain = run.stdout.strip().split("cn=", 1)[1]
        return self._domain

    def test_writes_seen_by_searches(self):
        def entry(dn, *args):
            return self.search("-b", dn, "-s", "base", *args)
        add = self.ldap("ldapadd", "-D", "postmaster", "-w", self.master,
                        input="dn: cn=Carl,o=test\nobjectclass: person\ncn: Carl\nsn: One\n"
                              "telephoneNumber: 1\ntelephoneNumber: 2\n")
        self.assertEqual(add.returncode, 0, add.stderr)
        self.assertIn("telephoneNumber: 2", entry("cn=Carl,o=test").stdout)
        # The file unit keeps RDN values in lower case (a base search answers with the base as
        # asked); any case of the DN or filter finds them.
        found = self.search("-b", "o=test", "-s", "one", "(cn=CARL)", "cn").stdout
        self.assertEqual(found.split(), ["dn:", "cn=carl,o=test", "cn:", "carl"])
        modify = self.ldap("ldapmodify", "-D", "postmaster", "-w", self.master, input=(
            "dn: cn=Carl,o=test\nchangetype: modify\nadd: description\ndescription: new\n-\n"
            "replace: sn\nsn: Two\n-\ndelete: telephoneNumber\n-\n"))
        self.assertEqual(modify.returncode, 0, modify.stderr)
        shown = entry("cn=Carl,o=test").stdout
        self.assertIn("description: new", shown)
        self.assertIn("sn: Two", shown)
        self.assertNotIn("telephoneNumber", shown)
        # Thousands of deletions in one request, one attribute named twice in other cases.
        names = ["DESCRIPTION"] + ["a%d" % i for i in range(4000)] + ["description"]
        changes = b"".join(tlv(0x30, integer(1, 0x0A) + tlv(0x30, octets(name))) for name in names)
        with self.connect() as sock:
            sock.sendall(simple_bind(1, "postmaster", self.master))
            self.assertEqual(result_code(read_message(sock)[2]), 0)
            sock.sendall(message(2, tlv(0x66, octets("cn=Carl,o=test") + tlv(0x30, changes))))
            _, tag, body = read_message(sock)
            self.assertEqual((tag, result_code(body)), (0x67, 0))
        self.assertNotIn("description", entry("cn=Carl,o=test").stdout)
        rename = self.ldap("ldapmodrdn", "-D", "postmaster", "-w", self.master, "-r", "cn=Carl,o=test", "cn=Carla")
        self.assertEqual(rename.returncode, 0, rename.stderr)
        self.assertEqual(entry("cn=Carl,o=test").returncode, 32)
        renamed = self.search("-b", "o=test", "-s", "one", "(cn=CARLA)", "cn").stdout
        self.assertEqual(renamed.split(), ["dn:", "cn=carla,o=test", "cn:", "carla"])
        delete = self.ldap("ldapdelete", "-D", "postmaster", "-w", self.master, "cn=Carla,o=test")
        self.assertEqual(delete.returncode, 0, delete.stderr)
        self.assertEqual(entry("cn=Carla,o=test").returncode, 32)

    def test_value_deletes_and_renames(self):
        add = self.ldap("ldapadd", "-D", "postmaster", "-w", self.master,
                        input="dn: o=vals\nobjectclass: organization\no: vals\n\n"
                              "dn: cn=Dana,o=vals\nobjectclass: person\ncn: Dana\ncn: D. One\nsn: One\n"
                              "telephoneNumber: 1\ntelephoneNumber: 2\ntelephoneNumber: 3\n")
        self.assertEqual(add.returncode, 0, add.stderr)

        def phones():
            shown = self.search("-b", "cn=Dana,o=vals", "-s", "base", "telephoneNumber", "cn").stdout
            return ([line.split(": ", 1)[1] for line in shown.splitlines() if line.startswith("telephoneNumber:")],
                    sorted(line.split(": ", 1)[1].lower() for line in shown.splitlines() if line.startswith("cn:")))
        cases = [
            ("one value goes", "delete: telephoneNumber\ntelephoneNumber: 2\n", 0, ["1", "3"]),
            ("a value not held changes nothing", "delete: telephoneNumber\ntelephoneNumber: 9\n", 16, ["1", "3"]),
            ("one held, one not: nothing", "delete: telephoneNumber\ntelephoneNumber: 1\ntelephoneNumber: 9\n",
             16, ["1", "3"]),
            ("the last values take the attribute", "delete: telephoneNumber\ntelephoneNumber: 3\n"
             "telephoneNumber: 1\n", 0, []),
            ("of an attribute the record lacks", "delete: telephoneNumber\ntelephoneNumber: 1\n", 16, []),
            ("one added in the same change", "add: telephoneNumber\ntelephoneNumber: 7\ntelephoneNumber: 8\n"
             "-\ndelete: telephoneNumber\ntelephoneNumber: 7\n", 0, ["8"]),
            # A replace with no values takes the attribute away, and is no error without it.
            ("replace with no values", "replace: telephoneNumber\n", 0, []),
            ("replace with none of an attribute the record lacks", "replace: telephoneNumber\n", 0, []),
            ("added, then replaced with none", "add: telephoneNumber\ntelephoneNumber: 5\n-\n"
             "replace: telephoneNumber\n", 0, []),
            ("added anew", "add: telephoneNumber\ntelephoneNumber: 8\n", 0, ["8"]),
        ]
        for name, change, expected, left in cases:
            with self.subTest(case=name):
                run = self.modify("cn=Dana,o=vals", change)
                self.assertEqual(run.returncode, expected, run.stdout + run.stderr)
                self.assertEqual(phones()[0], left)
        # Another value of the naming attribute may go; the one that names the record stays.
        self.assertEqual(self.modify("cn=Dana,o=vals", "delete: cn\ncn: d. one\n").returncode, 0)
        self.assertEqual(self.modify("cn=Dana,o=vals", "delete: cn\ncn: Dana\n").returncode, 67)
        self.assertEqual(phones()[1], ["dana"])
        anonymous = self.ldap("ldapmodify", "-D", "", "-w", "", input=(
            "dn: cn=Dana,o=vals\nchangetype: modify\ndelete: telephoneNumber\ntelephoneNumber: 8\n-\n"))
        self.assertEqual(anonymous.returncode, 50, anonymous.stderr)
        self.assertEqual(phones()[0], ["8"])
        # A rename may name the parent the record has; another one it cannot take.
        rename = ("ldapmodrdn", "-D", "postmaster", "-w", self.master, "-r")
        moved = self.ldap(*rename, "-s", "o=test", "cn=Dana,o=vals", "cn=Dana")
        self.assertEqual(moved.returncode, 53, moved.stderr)
        same = self.ldap(*rename, "-s", "O=Vals", "cn=Dana,o=vals", "cn=Dina")
        self.assertEqual(same.returncode, 0, same.stderr)
        self.assertEqual(self.search("-b", "cn=Dina,o=vals", "-s", "base", "1.1").returncode, 0)

    def test_result_codes(self):
        anonymous = ("-D", "", "-w", "")
        cases = [
            ("(sn>=A) is undefined, no error", lambda: self.search("-b", "o=test", "(sn>=A)"), 0),
            ("size limit", lambda: self.search("-b", "o=test", "-z", "1", "(objectclass=person)"), 4),
            ("no such base", lambda: self.search("-b", "o=missing", "-s", "base"), 32),
            ("wrong password", lambda: self.search("-b", "o=test", bind=("-D", "ann", "-w", "bad")), 49),
            ("anonymous add", lambda: self.ldap("ldapadd", *anonymous,
                                                input="dn: cn=X,o=test\nobjectclass: person\ncn: X\nsn: X\n"), 50),
            ("compare of a hidden attribute", lambda: self.ldap("ldapcompare", "cn=Bob,o=test", "userPassword:x"), 53),
            ("an unknown critical control stops the search", lambda: self.search("-b", "o=test", "-E", "!1.2.3.4"), 12),
            ("an unknown control not critical is ignored", lambda: self.search("-b", "o=test", "-E", "1.2.3.4"), 0),
            ("a critical control on a modify", lambda: self.ldap("ldapmodify", "-D", "postmaster", "-w", self.master,
                "-MM", input="dn: cn=Bob,o=test\nchangetype: modify\nreplace: description\ndescription: x\n-\n"), 12),
            ("modify deleting a value the record lacks", lambda: self.modify(
                "cn=Bob,o=test", "delete: description\ndescription: built\n"), 16),
            # A NUL byte cannot be kept: the value is refused, never cut short.
            ("modify to a value holding NUL", lambda: self.ldap("ldapmodify", "-D", "postmaster", "-w", self.master,
                input="dn: cn=Bob,o=test\nchangetype: modify\nreplace: description\ndescription:: YQBi\n-\n"), 53),
            ("add of a binary value", lambda: self.ldap("ldapadd", "-D", "postmaster", "-w", self.master,
                input="dn: cn=Bin,o=test\nobjectclass: person\ncn: Bin\nsn: B\n"
                      "userCertificate:: MIIBAAIBAGFiYwAAZGVm\n"), 53),
            # A record's class is kept: a change of it is refused, never answered as done.
            ("modify replacing the object class", lambda: self.modify(
                "cn=Plain,o=test", "replace: objectclass\nobjectclass: organization\n"), 69),
            ("modify deleting the object class", lambda: self.modify("cn=Plain,o=test", "delete: objectclass\n"), 69),
            ("modify adding a class", lambda: self.modify(
                "cn=Plain,o=test", "add: objectclass\nobjectclass: organizationalPerson\n"), 69),
            ("modify naming the classes the record has", lambda: self.modify(
                "cn=Plain,o=test", "replace: objectClass\nobjectClass: top\nobjectClass: person\n"
                "-\nadd: objectclass\nobjectclass: Top\n"), 0),
            # The value that names a record stays (RFC 4511 4.6).
            ("modify deleting the RDN attribute", lambda: self.modify("cn=Plain,o=test", "delete: cn\n"), 67),
            ("modify replacing the RDN value", lambda: self.modify("cn=Plain,o=test", "replace: CN\ncn: Other\n"), 67),
            ("modify replacing the RDN attribute with its value", lambda: self.modify(
                "cn=Plain,o=test", "delete: cn\n-\nreplace: cn\ncn: PLAIN\n"), 0),
            ("add of an existing DN", lambda: self.ldap("ldapadd", "-D", "postmaster", "-w", self.master,
                input="dn: cn=Bob,o=test\nobjectclass: person\ncn: Bob\nsn: B\n"), 68),
            ("rename onto an existing DN", lambda: self.ldap("ldapmodrdn", "-D", "postmaster", "-w", self.master,
                "cn=Plain,o=test", "cn=Bob"), 68),
            # A new RDN names the record under its parent, never a path below another record.
            ("rename to a new RDN of two RDNs", lambda: self.ldap("ldapmodrdn", "-D", "postmaster", "-w", self.master,
                "cn=Plain,o=test", "cn=Moved,cn=Bob"), 34),
            ("delete of a record with children", lambda: self.ldap("ldapdelete", "-D", "postmaster", "-w",
                self.master, "o=test"), 66),
            # A name that is no DN is told apart from a DN naming nothing (RFC 4511 4.1.9).
            ("search below no DN", lambda: self.search("-b", "garbage", "-s", "base"), 34),
            ("search below an empty RDN", lambda: self.search("-b", "cn=Bob,,o=test"), 34),
            ("delete of a DN ending in a comma", lambda: self.ldap("ldapdelete", "-D", "postmaster", "-w",
                self.master, "cn=Bob,o=test,"), 34),
            ("modify of an RDN without a type", lambda: self.modify("=Bob,o=test", "replace: sn\nsn: x\n"), 34),
            ("add under a type with a blank", lambda: self.ldap("ldapadd", "-D", "postmaster", "-w", self.master,
                input="dn: c n=X,o=test\nobjectclass: person\ncn: X\nsn: X\n"), 34),
            ("compare of no DN", lambda: self.ldap("ldapcompare", "-D", "postmaster", "-w", self.master,
                "garbage", "sn:x"), 34),
            ("rename of no DN", lambda: self.ldap("ldapmodrdn", "-D", "postmaster", "-w", self.master,
                "garbage", "cn=Other"), 34),
            ("a DN of an unknown type stays undefined", lambda: self.search("-b", "zz=Bob,o=test", "-s", "base"), 17),
        ]
        for name, run, expected in cases:
            with self.subTest(case=name):
                answer = run()
                self.assertEqual(answer.returncode, expected, answer.stdout + answer.stderr)
        # SASL method 7 is in the bind table; a size-limited search still sends its entries.
        limited = self.search("-b", "o=test", "-z", "1", "(objectclass=person)")
        self.assertEqual(limited.stdout.count("dn: "), 1)
        self.assertIn("description: builds", self.search("-b", "cn=Bob,o=test", "-s", "base").stdout)
        self.assertEqual(self.search("-b", "cn=Bin,o=test", "-s", "base").returncode, 32)
        self.assertEqual(self.search("-b", "cn=Plain,o=test", "-s", "base", "cn").stdout.lower().split(),
                         ["dn:", "cn=plain,o=test", "cn:", "plain"])
        classes = self.search("-b", "cn=Plain,o=test", "-s", "base", "objectclass").stdout.lower().split()
        self.assertEqual(classes, ["dn:", "cn=plain,o=test", "objectclass:", "top", "objectclass:", "person"])

    def test_no_such_object_names_what_was_matched(self):
        admin = ("-D", "postmaster", "-w", self.master)
        missing = "cn=Nobody,o=test"
        cases = [
            ("search", lambda dn: self.ldap("ldapsearch", *admin, "-b", dn, "-s", "base")),
            ("modify", lambda dn: self.modify(dn, "replace: description\ndescription: x\n")),
            ("delete", lambda dn: self.ldap("ldapdelete", *admin, dn)),
            ("rename", lambda dn: self.ldap("ldapmodrdn", *admin, dn, "cn=Other")),
            ("compare", lambda dn: self.ldap("ldapcompare", *admin, dn, "sn:x")),
            ("add below", lambda dn: self.ldap("ldapadd", *admin, input=(
                "dn: cn=Kid,%s\nobjectclass: person\ncn: Kid\nsn: K\n" % dn))),
        ]
        for name, run in cases:
            for dn, matched in ((missing, "o=test"), ("cn=A, CN=Nobody,o=test", "o=test"),
                                ("cn=Nobody,o=missing", None)):
                with self.subTest(operation=name, dn=dn):
                    answer = run(dn)
                    self.assertEqual(answer.returncode, 32, answer.stdout + answer.stderr)
                    told = [line.split(":", 1)[1].strip().lower() for line in (answer.stdout + answer.stderr).splitlines()
                            if "matched" in line.lower()]
                    self.assertEqual(told, [] if matched is None else [matched])

    def modify(self, dn, change):
        return self.ldap("ldapmodify", "-D", "postmaster", "-w", self.master,
                         input="dn: %s\nchangetype: modify\n%s-\n" % (dn, change))

    def test_rights_from_outside(self):
        for bind in (("-D", "", "-w", ""), ("-D", "ann", "-w", PASSWORD)):
            with self.subTest(bind=bind[1]):
                shown = self.search("-b", "o=test", "(cn=Bob)", "*", "userPassword", bind=bind)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertIn("cn=bob,o=test", shown.stdout.lower())
                self.assertNotIn("userPassword", shown.stdout)
                for probe in ("(userPassword=%s)" % ssha(PERSON_PASSWORD), "(userPassword={SSHA}*)"):
                    found = self.search("-b", "o=test", probe, bind=bind)
                    self.assertNotIn("cn=bob", found.stdout.lower())
        # A record edits itself, but not the attributes only the server's administrators set.
        as_bob = ("-D", "cn=Bob,o=test", "-w", PERSON_PASSWORD)
        change = "dn: cn=Bob,o=test\nchangetype: modify\nreplace: %s\n%s: %s\n-\n"
        own = self.ldap("ldapmodify", *as_bob, input=change % ("description", "description", "mine"))
        self.assertEqual(own.returncode, 0, own.stderr)
        for attribute in ("StorageLocation", "hostServer"):
            with self.subTest(attribute=attribute):
                refused = self.ldap("ldapmodify", *as_bob, input=change % (attribute, attribute, "x"))
                self.assertEqual(refused.returncode, 50, refused.stderr)
                allowed = self.ldap("ldapmodify", "-D", "boss", "-w", "boss-pw",
                                    input=change % (attribute, attribute, "x"))
                self.assertNotEqual(allowed.returncode, 50, allowed.stderr)
        self.assertEqual(self.ldap("ldapwhoami", "-D", "boss", "-w", "boss-pw").returncode, 0)

    def test_compare_whoami_and_starttls_keep_the_connection(self):
        bind = ("-D", "postmaster", "-w", self.master)
        self.assertEqual(self.ldap("ldapcompare", *bind, "cn=Bob,o=test", "sn:Builder").returncode, 6)
        self.assertEqual(self.ldap("ldapcompare", *bind, "cn=Bob,o=test", "sn:Other").returncode, 5)
        self.assertEqual(self.ldap("ldapwhoami").stdout.strip(), "anonymous")
        # -Z goes on in clear after the refusal; -ZZ stops.
        self.assertEqual(self.ldap("ldapsearch", "-Z", *bind, "-b", "o=test", "-s", "base").returncode, 0)
        self.assertNotEqual(self.ldap("ldapsearch", "-ZZ", *bind, "-b", "o=test", "-s", "base").returncode, 0)
        with self.connect() as sock:
            # An unknown or unsupported name is answered with the LDAPResult alone (RFC 4511 4.12).
            for name in ("1.2.3.4", "1.3.6.1.4.1.1466.20037"):
                sock.sendall(message(1, tlv(0x77, octets(name, 0x80))))
                _, tag, body = read_message(sock)
                self.assertEqual((tag, result_code(body)), (0x78, 2))
                content = body[2:2 + body[1]]
                self.assertEqual(len(content), 3 + 2 + 2 + content[6], body)
            sock.sendall(message(2, tlv(0x50, integer(1))))  # Abandon: no answer
            sock.sendall(search(3, "o=test", present("objectclass"), scope=0))
            _, tag, _ = read_message(sock)
            self.assertEqual(tag, 0x64)
            self.assertEqual(read_message(sock)[1], 0x65)

    def test_search_forms(self):
        cases = [
            ("base scope applies the filter", ["-b", "cn=Bob,o=test", "-s", "base", "(sn=Nope)"], []),
            ("base scope", ["-b", "cn=Bob,o=test", "-s", "base", "(sn=Builder)"], ["cn=bob,o=test"]),
            ("top is the root", ["-b", "TOP", "-s", "sub", "(cn=Bob)"], ["cn=bob,o=test"]),
            ("one level", ["-b", "o=test", "-s", "one", "(objectclass=person)"], ["cn=bob,o=test", "cn=plain,o=test"]),
            ("empty and", ["-b", "o=test", "-s", "one", "(&)"], ["cn=bob,o=test", "cn=plain,o=test"]),
            ("empty or", ["-b", "o=test", "-s", "one", "(|)"], []),
            ("initial and final", ["-b", "o=test", "(cn=B*b)"], ["cn=bob,o=test"]),
            ("initial and a wrong final", ["-b", "o=test", "(cn=B*x)"], []),
            ("not", ["-b", "o=test", "-s", "one", "(!(cn=Bob))"], ["cn=plain,o=test"]),
            # An extensible match without a rule is an equality; a rule the server lacks leaves
            # it undefined, also under a NOT (RFC 4511 4.5.1.7).
            ("extensible equality", ["-b", "o=test", "-s", "one", "(cn:=bob)"], ["cn=bob,o=test"]),
            ("extensible caseIgnoreMatch", ["-b", "o=test", "-s", "one", "(cn:2.5.13.2:=BOB)"], ["cn=bob,o=test"]),
            ("extensible unknown rule", ["-b", "o=test", "-s", "one", "(|(sn:1.2.3:=Builder)(cn=Plain))"],
             ["cn=plain,o=test"]),
            ("not of an unknown rule", ["-b", "o=test", "-s", "one", "(!(&(cn:1.2.3:=Bob)(cn=Bob)))"],
             ["cn=plain,o=test"]),
            # So is a test of an attribute the directory does not know; its presence is false.
            ("not of an unknown attribute", ["-b", "o=test", "-s", "sub", "(!(zz=Bob))"], []),
            ("not the presence of an unknown attribute", ["-b", "o=test", "-s", "one", "(!(zz=*))"],
             ["cn=bob,o=test", "cn=plain,o=test"]),
        ]
        for name, args, expected in cases:
            with self.subTest(case=name):
                run = self.search(*args, "dn")
                self.assertIn(run.returncode, (0, 32), run.stderr)
                found = sorted(line[4:].lower() for line in run.stdout.splitlines() if line.startswith("dn: "))
                self.assertEqual(found, expected)
        # The base record alone answers as a subtree search from it does (it has no children).
        bob = ["cn=bob,o=test"]
        for query, expected in [("(!(zz=Bob))", []), ("(!(zz=*))", bob), ("(|(zz=1)(sn=Builder))", bob),
                                ("(!(&(zz=1)(sn=Builder)))", []), ("(!(zz=B*))", []), ("(!(zz>=1))", []),
                                ("(!(|(zz=1)(sn=Nope)))", [])]:
            for scope in ("base", "sub"):
                with self.subTest(filter=query, scope=scope):
                    run = self.search("-b", "cn=Bob,o=test", "-s", scope, query, "dn")
                    self.assertIn(run.returncode, (0, 32), run.stderr)
                    found = sorted(line[4:].lower() for line in run.stdout.splitlines() if line.startswith("dn: "))
                    self.assertEqual(found, expected)
        every = self.search("-b", "cn=Bob,o=test", "-s", "base", "*").stdout
        self.assertIn("objectclass: person", every.lower())
        only = self.search("-b", "cn=Bob,o=test", "-s", "base", "sn").stdout
        self.assertIn("sn: Builder", only)
        self.assertNotIn("objectclass", only.lower())
        self.assertNotIn("description", only)
        # A list of thousands of names, some named twice in other cases: each attribute once.
        wide = ["SN", "a0", "sn", "DESCRIPTION"] + ["a%d" % i for i in range(8000)] + ["Description"]
        with self.connect() as sock:
            sock.sendall(search(5, "cn=Bob,o=test", present("objectclass"), wide, scope=0))
            _, tag, body = read_message(sock)
            self.assertEqual(tag, 0x64)
            self.assertEqual(sorted(entry_attributes(body)), ["description", "sn"])
            _, tag, body = read_message(sock)
            self.assertEqual((tag, result_code(body)), (0x65, 0))
            # Types only: the names, never a value (RFC 4511 4.5.1.6), also of the root entry and
            # of an account's address.
            admin = PWDAdmin(self.pwd, "postmaster", self.master)
            admin.ok('CREATEDOMAIN types.test {CentralDirectory = "Keep In Sync";}')
            admin.ok('CREATEACCOUNT gil@types.test {Password = "pw-gil";}')
            admin.close()
            for scope, base in ((0, "cn=Bob,o=test"), (2, "o=test"), (0, ""), (0, "uid=gil,cn=types.test")):
                sock.sendall(search(6, base, present("objectclass"), ["*", "objectclass", "mail"], scope=scope,
                                    types_only=True))
                entries = []
                while True:
                    _, tag, body = read_message(sock)
                    if tag != 0x64:
                        break
                    entries.append(entry_values(body))
                self.assertEqual((tag, result_code(body)), (0x65, 0))
                self.assertTrue(entries and all(entry for entry in entries), base)
                self.assertEqual([(name, value) for entry in entries for name, value in entry if value], [], base)

    def test_address_equalities_keep_domains_apart(self):
        # Two mirrored domains with an account of the same name: an address names one of them
        # wherever the equality stands in the filter.
        admin = PWDAdmin(self.pwd, "postmaster", self.master)
        for domain, names in (("x.test", ("ann",)), ("y.test", ("ann", "cat"))):
            admin.ok('CREATEDOMAIN %s {CentralDirectory = "Keep In Sync";}' % domain)
            for name in names:
                admin.ok('CREATEACCOUNT %s@%s {Password = "pw-%s";}' % (name, domain, name))
        admin.close()
        ann_x, ann_y, cat_y = "uid=ann,cn=x.test", "uid=ann,cn=y.test", "uid=cat,cn=y.test"
        accounts = "(objectclass=PelandoriumAccount)"
        cases = [
            ("", "(mail=ann@x.test)", [ann_x]),
            ("", "(|(mail=ann@x.test)(cn=nobody))", [ann_x]),
            ("", "(|(mail=ann@x.test)(mail=cat@y.test))", [ann_x, cat_y]),
            ("", "(&%s(|(mail=ann@y.test)(sn=nobody)))" % accounts, [ann_y]),
            ("", "(&%s(!(mail=ann@x.test)))" % accounts, [ann_y, cat_y]),
            ("cn=y.test", "(&%s(!(|(mail=ann@x.test)(mail=cat@y.test))))" % accounts, [ann_y]),
        ]
        for base, search_filter, expected in cases:
            with self.subTest(base=base, filter=search_filter):
                run = self.search("-b", base, "-s", "sub", search_filter, "mail")
                self.assertEqual(run.returncode, 0, run.stderr)
                found = sorted(line[4:] for line in run.stdout.splitlines() if line.startswith("dn: "))
                self.assertEqual(found, expected)
        # The base record alone is held to the same test.
        run = self.search("-b", ann_y, "-s", "base", "(|(mail=ann@x.test)(cn=nobody))", "mail")
        self.assertEqual(run.stdout.strip(), "")
        run = self.search("-b", ann_y, "-s", "base", "(!(mail=ann@x.test))", "mail")
        self.assertIn("mail: ann@y.test", run.stdout)

    def test_address_presence_and_substrings(self):
        # An address-book lookup: a contact keeps its address in "mail", an account has it from
        # its name and domain; presence and substrings of "mail" find both.
        admin = PWDAdmin(self.pwd, "postmaster", self.master)
        admin.ok('CREATEDOMAIN book.test {CentralDirectory = "Keep In Sync";}')
        admin.ok('CREATEACCOUNT dora@book.test {Password = "pw-dora";}')
        admin.close()
        added = self.ldap("ldapadd", "-D", "postmaster", "-w", self.master, input=(
            "dn: o=book\nobjectclass: organization\no: book\n\n"
            "dn: cn=Carol,o=book\nobjectclass: inetOrgPerson\ncn: Carol\nsn: C\nmail: carol.c@example.org\n"))
        self.assertEqual(added.returncode, 0, added.stderr)
        carol, dora = "cn=carol,o=book", "uid=dora,cn=book.test"
        cases = [
            ("o=book", "(mail=*)", [carol]),
            ("o=book", "(mail=carol*)", [carol]),
            ("o=book", "(mail=*@example.org)", [carol]),
            ("o=book", "(mail=c*c*org)", [carol]),
            ("o=book", "(|(cn=nobody)(mail=*l.c@*))", [carol]),
            ("o=book", "(!(mail=*))", ["o=book"]),
            ("cn=book.test", "(mail=*)", [dora]),
            ("cn=book.test", "(mail=do*)", [dora]),
            ("cn=book.test", "(!(mail=do*))", ["cn=book.test"]),
        ]
        for base, search_filter, expected in cases:
            with self.subTest(base=base, filter=search_filter):
                run = self.search("-b", base, "-s", "sub", search_filter, "mail")
                self.assertEqual(run.returncode, 0, run.stderr)
                found = sorted(line[4:].lower() for line in run.stdout.splitlines() if line.startswith("dn: "))
                self.assertEqual(found, expected)
        self.assertIn("mail: dora@book.test", self.search("-b", dora, "-s", "base", "(mail=d*)", "mail").stdout)
        # An account's address is an attribute like any other: returned only when asked for.
        for base, search_filter, names in ((dora, "(objectclass=*)", ["1.1"]), (dora, "(objectclass=*)", ["cn"]),
                                           ("cn=book.test", "(mail=dora@book.test)", ["uid"])):
            with self.subTest(filter=search_filter, names=names):
                run = self.search("-b", base, "-s", "sub", search_filter, *names)
                self.assertIn("dn: " + dora, run.stdout)
                self.assertNotIn("mail:", run.stdout)

    def test_mirrored_accounts_hold_no_empty_names(self):
        # An account without a real name has no cn or sn to tell: a directory string is never
        # empty (RFC 4517), so neither is returned blank.
        admin = PWDAdmin(self.pwd, "postmaster", self.master)
        admin.ok('CREATEDOMAIN names.test {CentralDirectory = "Keep In Sync";}')
        admin.ok('CREATEACCOUNT eve@names.test {Password = "pw-eve";}')
        admin.ok('CREATEACCOUNT fay@names.test {Password = "pw-fay"; RealName = "Fay Fern";}')
        admin.close()
        for names in (["*"], ["cn", "sn"]):
            with self.subTest(names=names):
                run = self.search("-b", "cn=names.test", "-s", "one", "(objectclass=*)", *names)
                self.assertEqual(run.returncode, 0, run.stderr)
                entries = {block.splitlines()[0]: block.splitlines()[1:] for block in run.stdout.strip().split("\n\n")}
                self.assertIn("cn: Fay Fern", entries["dn: uid=fay,cn=names.test"])
                for dn, lines in entries.items():
                    self.assertEqual([line for line in lines if line.rstrip().endswith(":")], [], dn)

    def test_substring_parts_hold_together_in_one_value(self):
        # A substrings filter's parts stand in one value, in order and without overlap, also
        # where the session tests a base record itself; separate filters under an AND do not.
        people = {"P1": ["ab"], "P2": ["ab", "yz"], "P3": ["abb"], "P4": ["bxa"], "P5": ["a"]}
        entries = "dn: o=subs\nobjectclass: organization\no: subs\n\n" + "".join(
            "dn: cn=%s,o=subs\nobjectclass: person\ncn: %s\nsn: S\n%s\n" % (
                cn, cn, "".join("description: %s\n" % value for value in values))
            for cn, values in people.items())
        self.ldap("ldapadd", "-D", "postmaster", "-w", self.master, input=entries, check=True)
        cases = [
            ("o=subs", "one", "(description=ab*b)", ["P3"]),
            ("o=subs", "one", "(description=*b*a*)", ["P4"]),
            ("o=subs", "one", "(description=a*z)", []),
            ("o=subs", "one", "(description=A*B)", ["P1", "P2", "P3"]),
            ("o=subs", "one", "(description=a*)", ["P1", "P2", "P3", "P5"]),
            ("o=subs", "one", "(description=*Z)", ["P2"]),
            ("o=subs", "one", "(description=*x*)", ["P4"]),
            ("o=subs", "one", "(!(description=ab*b))", ["P1", "P2", "P4", "P5"]),
            ("o=subs", "one", "(&(description=a*)(description=*a))", ["P5"]),
            ("o=subs", "one", "(&(description=a*)(description=*z))", ["P2"]),
            ("cn=P2,o=subs", "base", "(description=a*z)", []),
            ("cn=P3,o=subs", "base", "(description=ab*b)", ["P3"]),
        ]
        for base, scope, search_filter, expected in cases:
            with self.subTest(base=base, filter=search_filter):
                run = self.search("-b", base, "-s", scope, search_filter, "dn")
                self.assertEqual(run.returncode, 0, run.stderr)
                found = sorted(line[4:].lower() for line in run.stdout.splitlines() if line.startswith("dn: "))
                self.assertEqual(found, ["cn=%s,o=subs" % cn.lower() for cn in expected])

    def test_an_entry_too_large_to_send_is_skipped(self):
        # Each change is within a request's size, the record they build is past what one message
        # carries: the search says so and goes on with the other records.
        admin = ("-D", "postmaster", "-w", self.master)
        added = self.ldap("ldapadd", *admin, input=(
            "dn: o=large\nobjectclass: organization\no: large\n\n"
            "dn: cn=Huge,o=large\nobjectclass: person\ncn: Huge\nsn: H\n\n"
            "dn: cn=Small,o=large\nobjectclass: person\ncn: Small\nsn: S\n"))
        self.assertEqual(added.returncode, 0, added.stderr)
        for digit in "123":
            grown = self.modify("cn=Huge,o=large", "add: description\ndescription: %s\n" % (digit * 50000))
            self.assertEqual(grown.returncode, 0, grown.stderr)
        whole = self.search("-b", "o=large", "-s", "one", "(objectclass=person)")
        self.assertEqual(whole.returncode, 11, whole.stderr)
        self.assertEqual(sorted(line for line in whole.stdout.splitlines() if line.startswith("dn: ")),
                         ["dn: cn=small,o=large"])
        self.assertEqual(self.search("-b", "cn=Huge,o=large", "-s", "base").returncode, 11)
        self.assertIn("sn: H", self.search("-b", "cn=Huge,o=large", "-s", "base", "sn").stdout)

    def test_hostile_ber(self):
        def answered_or_closed(payload):
            with self.connect() as sock:
                sock.sendall(payload)
                try:
                    answer = read_message(sock)  # the notice of disconnection, if it arrives
                except ConnectionResetError:
                    return True
                return answer is None or answer[:2] == (0, 0x78) and closed(sock)
        cases = [
            ("length byte 0x80", b"\x30\x80" + b"\x00" * 10),
            ("length byte 0x85", b"\x30\x85\x01\x00\x00\x00\x00"),
            ("4 GB announced", b"\x30\x84\xff\xff\xff\xff"),
            ("not a sequence", b"\x31\x03\x02\x01\x01"),
            ("65,537 bytes", b"\x30\x83\x01\x00\x01" + b"\x00" * 65537),
            # No reply may carry a negative message ID.
            ("negative message ID", simple_bind(-5, "", "")),
            ("no message ID", b"\x30\x03\x04\x01\x41"),
            ("no operation", b"\x30\x05\x02\x01\x07\x04\x00"),
        ]
        def rss():
            with open("/proc/%d/status" % self.server.process.pid) as f:
                return int([line for line in f if line.startswith("VmRSS:")][0].split()[1])
        for name, payload in cases:
            with self.subTest(case=name):
                self.assertTrue(answered_or_closed(payload))
        # What of the request could not be read is logged by name.
        self.assertTrue(self.server.wait_for_log(r"failed to read messageID: ", 10))
        self.assertTrue(self.server.wait_for_log(r"failed to read the LDAP request code: ", 10))
        # Memory stays flat: nothing is allocated for what a peer only announces.
        before = rss()
        for _ in range(40):
            for _, payload in cases:
                answered_or_closed(payload)
        self.assertLess(rss() - before, 16 * 1024)
        with self.connect() as sock:
            cram = tlv(0xA3, octets("CRAM-MD5"))
            sock.sendall(message(1, tlv(0x60, integer(3) + octets("") + cram)))
            _, tag, body = read_message(sock)
            self.assertEqual((tag, result_code(body)), (0x61, 14))
            sock.sendall(message(-7, tlv(0x60, integer(3) + octets("") + tlv(0xA3, octets("CRAM-MD5") + octets("ann 0")))))
            message_id, tag, body = read_message(sock)
            self.assertEqual((message_id, tag, result_code(body)), (1, 0x61, 49))
        with self.connect() as sock:
            # A DN with a NUL inside is refused, not read as the text before the NUL.
            sock.sendall(simple_bind(10, "postmaster", self.master))
            self.assertEqual(result_code(read_message(sock)[2]), 0)
            entry = tlv(0x30, tlv(0x30, octets("objectclass") + tlv(0x31, octets("organization"))))
            sock.sendall(message(11, tlv(0x68, octets(b"o=cut\0,o=test") + entry)))
            _, tag, body = read_message(sock)
            self.assertEqual((tag, result_code(body)), (0x69, 2))
            # A bind name of 255 bytes and a filter nested past the limit are answered.
            sock.sendall(simple_bind(1, "x" * 255, ""))
            _, tag, body = read_message(sock)
            self.assertEqual((tag, result_code(body)), (0x61, 2))
            deep = present("cn")
            for _ in range(40):
                deep = tlv(0xA2, deep)
            sock.sendall(search(2, "o=test", deep))
            _, tag, body = read_message(sock)
            self.assertEqual((tag, result_code(body)), (0x65, 2))
            wide = tlv(0xA0, present("cn") * 2000)
            sock.sendall(search(3, "o=test", wide))
            _, tag, body = read_message(sock)
            self.assertEqual((tag, result_code(body)), (0x65, 2))
            # A request of 65,536 content bytes is served: a search with a long filter value.
            size = 65536 - 60
            while True:
                request = search(4, "o=test", tlv(0xA3, octets("cn") + octets(b"v" * size)))
                content = len(request) - 5
                if content == 65536:
                    break
                size += 65536 - content
            sock.sendall(request)
            _, tag, body = read_message(sock)
            self.assertEqual((tag, result_code(body)), (0x65, 0))
        self.assertEqual(self.search("-b", "o=test", "-s", "base").returncode, 0)
        self.assertEqual(self.search("-b", "o=cut", "-s", "base").returncode, 32)

    def test_a_malformed_request_gets_a_notice_of_disconnection(self):
        # The client learns why the session ends: an unsolicited notice, message ID 0, with
        # protocolError (RFC 4511 4.4.1), and then the connection closes.
        cases = [
            ("length byte 0x80", b"\x30\x80" + b"\x00" * 10),
            ("length byte 0x85", b"\x30\x85\x01\x00\x00\x00\x00"),
            ("4 GB announced", b"\x30\x84\xff\xff\xff\xff"),
            ("not a sequence", b"\x31\x03\x02\x01\x01"),
            ("negative message ID", simple_bind(-5, "", "")),
            ("no message ID", b"\x30\x03\x04\x01\x41"),
            ("no operation", b"\x30\x05\x02\x01\x07\x04\x00"),
            ("an operation that is no request", message(4, tlv(0x61, b""))),
            ("an unknown application tag", message(4, tlv(0x7E, b""))),
            ("a primitive search", message(4, octets("o=test", 0x43))),
            ("controls that are no sequence of controls", message(4, tlv(0x42, b"") + tlv(0xA0, b"\x04\x00"))),
        ]
        notice = octets("1.3.6.1.4.1.1466.20036", 0x8A)
        for name, payload in cases:
            with self.subTest(case=name), self.connect() as sock:
                sock.sendall(payload)
                answer = read_message(sock)
                self.assertIsNotNone(answer)
                message_id, tag, body = answer
                self.assertEqual((message_id, tag, result_code(body)), (0, 0x78, 2))
                self.assertTrue(body.endswith(notice), body)
                self.assertTrue(closed(sock))
        # A session that ends at the client's wish hears nothing.
        with self.connect() as sock:
            sock.sendall(message(1, tlv(0x42, b"")))
            self.assertTrue(closed(sock))

    @unittest.skipUnless(os.access(PEER, os.X_OK), "no SSL 3.0 peer")
    def test_ldaps_through_the_ssl3_peer(self):
        peer = subprocess.Popen(
            [PEER, "s_client", "-provider", "legacy", "-provider", "default", "-quiet", "-ign_eof",
             "-connect", "127.0.0.1:%d" % self.secure, "-ssl3", "-cipher", "RC4-SHA:RC4-MD5:@SECLEVEL=0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            class Pipe:
                def recv(self, n):
                    return peer.stdout.read1(n)
            peer.stdin.write(simple_bind(1, "ann", PASSWORD) + search(2, "o=test", present("objectclass"), ["cn"], scope=1))
            peer.stdin.flush()
            _, tag, body = read_message(Pipe())
            self.assertEqual((tag, result_code(body)), (0x61, 0))
            tags = []
            while not tags or tags[-1] != 0x65:
                message_id, tag, body = read_message(Pipe())
                self.assertEqual(message_id, 2)
                tags.append(tag)
            self.assertEqual(tags.count(0x64), 2)
            self.assertEqual(result_code(body), 0)
        finally:
            peer.stdin.close()
            peer.kill()
            peer.wait(10)
            peer.stdout.close()
            peer.stderr.close()

    def test_idle_bound_connections_hold_no_thread(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
        count = 1000 if min(hard, 4096) > 1100 else 200

        def threads():
            with open("/proc/%d/status" % self.server.process.pid) as f:
                return int([line for line in f if line.startswith("Threads:")][0].split()[1])
        idle = threads()
        socks = []
        try:
            for i in range(count):
                sock = self.connect()
                sock.sendall(simple_bind(1, "ann", PASSWORD))
                self.assertEqual(read_message(sock)[1], 0x61)
                socks.append(sock)
            time.sleep(0.5)
            # Not one worker per connection: the pool keeps what a burst needed, no more.
            self.assertLess(threads(), idle + 40)
            for index in (0, count // 2, count - 1):
                socks[index].sendall(search(2, "o=test", present("objectclass"), scope=0))
                self.assertEqual(read_message(socks[index])[1], 0x64)
                self.assertEqual(read_message(socks[index])[1], 0x65)
        finally:
            for sock in socks:
                sock.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


if __name__ == "__main__":
    unittest.main()
