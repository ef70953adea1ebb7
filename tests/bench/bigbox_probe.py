"""Grows one account's mailbox past 2 GB and 4 GB with real mail and looks at it from outside:
SELECT counts, FETCH of the small messages after each edge (RFC822.SIZE, BODY[], INTERNALDATE),
SEARCH, STORE, COPY, EXPUNGE of a message before the edges, a restart, POP3 STAT/LIST/UIDL/RETR,
the WebUser mailbox page, the storage use as the CLI tells it, a quota above 4 GB, and one
message over 2 GB offered by SMTP and APPEND. Not run by CI: it writes about 4.5 GB.

    MAILSERVER=build/mailserver PYTHONPATH=tests/pylib python3 tests/bench/bigbox_probe.py [text|dir] [GB]

Prints one line per check: "ok" or "FAULT" with what was seen.
"""

import imaplib
import os
import poplib
import re
import shutil
import socket
import sys
import time

from pelum_mail import MailPath, after_server_lines
from pelum_pwd import PWDAdmin
from pelum_server import free_port
from pelum_web import WebClient, webuser_login

imaplib._MAXLINE = poplib._MAXLINE = 1 << 26
BIG = 48 << 20
LINE = b"the quick brown fox jumps over the lazy dog and then some more text %08d\r\n"
faults = []


def check(name, ok, seen=""):
    print("%-44s %s %s" % (name, "ok" if ok else "FAULT", seen if not ok or seen else ""), flush=True)
    if not ok:
        faults.append(name)


def big_text(n):
    head = b"From: ann@example.test\r\nSubject: big %d\r\nMessage-ID: <big%d@example.test>\r\n\r\n" % (n, n)
    body = b"".join(LINE % i for i in range(BIG // len(LINE % 0)))
    return head + body


def small_text(tag):
    return (b"From: bob@example.test\r\nSubject: small %s\r\nMessage-ID: <%s@example.test>\r\n\r\n"
            b"small body %s\r\nsecond line\r\n" % (tag, tag, tag))


def imap(mail, user, password):
    c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=900)
    c.login(user, password)
    return c


def fetch_one(c, n, what):
    typ, data = c.fetch(str(n), "(%s)" % what)
    return typ, data


def smalls_intact(c, smalls, label):
    for tag, (seq, text) in smalls.items():
        typ, data = c.fetch(str(seq), "(RFC822.SIZE INTERNALDATE BODY.PEEK[])")
        head = data[0][0].decode() if typ == "OK" and data and isinstance(data[0], tuple) else repr(data)[:200]
        body = data[0][1] if typ == "OK" and isinstance(data[0], tuple) else b""
        size = re.search(r"RFC822\.SIZE (\d+)", head)
        date = re.search(r'INTERNALDATE "([^"]+)"', head)
        ok = after_server_lines(body) == text and size is not None and int(size.group(1)) == len(body) \
            and date is not None and "1970" not in date.group(1)
        check("%s fetch small %s (#%d)" % (label, tag, seq), ok, head[:160])


def raw_smtp(port, declared, send_bytes):
    s = socket.create_connection(("127.0.0.1", port), 900)
    f = s.makefile("rb")

    def reply():
        lines = []
        while True:
            line = f.readline()
            lines.append(line)
            if line[3:4] != b"-":
                return b"".join(lines)
    reply()
    s.sendall(b"EHLO probe\r\n")
    reply()
    s.sendall(b"MAIL FROM:<ann@example.test>%s\r\n" % ((b" SIZE=%d" % declared) if declared else b""))
    mail = reply()
    if not mail.startswith(b"250"):
        s.close()
        return b"MAIL " + mail
    s.sendall(b"RCPT TO:<big>\r\n")
    reply()
    s.sendall(b"DATA\r\n")
    go = reply()
    if not go.startswith(b"354"):
        s.close()
        return b"DATA " + go
    block = b"Subject: huge\r\n\r\n" + b"".join(LINE % i for i in range((1 << 20) // len(LINE % 0)))
    sent = 0
    try:
        while sent < send_bytes:
            s.sendall(block)
            sent += len(block)
        s.sendall(b".\r\n")
        end = reply()
    except OSError as e:
        end = b"socket: %s after %d" % (str(e).encode(), sent)
    s.close()
    return b"END " + end


def raw_append(port, user, password, size, send_bytes):
    """APPEND with a literal of size, sending send_bytes of it: the server's answer."""
    s = socket.create_connection(("127.0.0.1", port), 900)
    f = s.makefile("rb")
    f.readline()
    s.sendall(b"a LOGIN %s %s\r\n" % (user.encode(), password.encode()))
    while (line := f.readline()) and not line.startswith(b"a "):
        pass
    s.sendall(b"b APPEND INBOX {%d}\r\n" % size)
    first = f.readline()
    if not first.startswith(b"+"):
        s.close()
        return first
    block = b"".join(LINE % i for i in range((1 << 20) // len(LINE % 0)))
    sent = 0
    try:
        while sent < send_bytes:
            s.sendall(block)
            sent += len(block)
        s.settimeout(30)
        answer = f.readline()
    except OSError as e:
        answer = b"socket: %s after %d" % (str(e).encode(), sent)
    s.close()
    return answer


def main():
    kind = sys.argv[1] if len(sys.argv) > 1 else "text"
    gigabytes = float(sys.argv[2]) if len(sys.argv) > 2 else 4.3
    web_port, admin_port, pwd_port = free_port(), free_port(), free_port()
    http = {"AdminListener": {"MaxInputChannels": "5", "Ports": [{"PortNumber": str(admin_port), "PortAddress": "127.0.0.1"}]},
            "UserListener": {"MaxInputChannels": "5", "Ports": [{"PortNumber": str(web_port), "PortAddress": "127.0.0.1"}]}}
    pwd = {"Listener": {"MaxInputChannels": "2", "Ports": [{"PortNumber": str(pwd_port), "PortAddress": "127.0.0.1"}]}}
    with MailPath(log_all=False, settings={"HTTP": http, "PWD": pwd}) as mail:
        user, password = "big", "big-pw"
        box_type = "TextMailbox" if kind == "text" else "MailDirMailbox"
        admin = PWDAdmin(pwd_port, "postmaster", mail.password)
        admin.ok("CREATEACCOUNT big MultiMailbox {Password = big-pw; DefaultMailboxType = %s;}" % box_type)
        c = imap(mail, user, password)
        c.create("Copies")
        t = time.time()
        total, n, smalls, edges = 0, 0, {}, [int(e) for e in os.environ.get("EDGES", "%d %d" % (1 << 31, 1 << 32)).split()]
        limit = int(gigabytes * (1 << 30))
        big = big_text(0)
        while total < limit:
            text = big.replace(b"Subject: big 0", b"Subject: big %d" % n, 1)
            typ, data = c.append("INBOX", None, None, text)
            if typ != "OK":
                check("append big #%d" % (n + 1), False, data)
                return
            n += 1
            total += len(text) + 200
            if edges and total > edges[0]:
                edge = edges.pop(0)
                for k in range(3):
                    tag = b"e%d-%d" % (len(edges), k)
                    c.append("INBOX", None, None, small_text(tag))
                    n += 1
                    smalls[tag.decode()] = (n, small_text(tag))
        print("filled: %d messages in %.0f s" % (n, time.time() - t), flush=True)
        for r, ds, fs in os.walk(mail.server.base):
            for f in fs + ds:
                if "big" in r and (f.startswith("INBOX") or f.endswith(".info")):
                    full = os.path.join(r, f)
                    print("file:", full[len(mail.server.base):], os.path.getsize(full) if os.path.isfile(full) else "dir", flush=True)
        typ, data = c.select("INBOX")
        check("select count", typ == "OK" and int(data[0]) == n, data)
        typ, data = c.status("INBOX", "(MESSAGES UIDNEXT)")
        check("status", typ == "OK" and b"MESSAGES %d" % n in data[0], data)
        smalls_intact(c, smalls, "first")
        typ, data = c.search(None, "SUBJECT", "small")
        check("search subject small", typ == "OK" and sorted(map(int, data[0].split())) == sorted(s for s, _ in smalls.values()), data)
        typ, data = c.search(None, "LARGER", "1000000")
        check("search larger", typ == "OK" and len(data[0].split()) == n - len(smalls), len(data[0].split()))
        last = max(s for s, _ in smalls.values())
        typ, data = c.store(str(last), "+FLAGS", "(\\Flagged)")
        typ, data = c.fetch(str(last), "(FLAGS)")
        check("store flag on last small", typ == "OK" and b"\\Flagged" in data[0], data)
        typ, data = c.copy(str(last), "Copies")
        typ2, data2 = c.status("Copies", "(MESSAGES)")
        check("copy small to Copies", typ == "OK" and b"MESSAGES 1" in data2[0], (data, data2))
        # Expunge message 1: everything after it moves by 48 MB.
        c.store("1", "+FLAGS", "(\\Deleted)")
        t = time.time()
        typ, data = c.expunge()
        print("expunge took %.0f s" % (time.time() - t), flush=True)
        check("expunge #1", typ == "OK" and data[0] == b"1", data)
        smalls = {k: (s - 1, text) for k, (s, text) in smalls.items()}
        n -= 1
        smalls_intact(c, smalls, "after expunge")
        typ, data = c.fetch(str(n), "(BODY.PEEK[HEADER.FIELDS (SUBJECT)] RFC822.SIZE)")
        check("last big after expunge", typ == "OK" and b"big" in data[0][1], data[0][0][:100] if data else data)
        c.logout()
        print(admin.ask("GETACCOUNTINFO big Key StorageUsed"), flush=True)
        mail.stop()
        mail.start()
        admin = PWDAdmin(pwd_port, "postmaster", mail.password)
        c = imap(mail, user, password)
        typ, data = c.select("INBOX")
        check("select count after restart", typ == "OK" and int(data[0]) == n, data)
        smalls_intact(c, smalls, "after restart")
        c.logout()
        p = poplib.POP3("127.0.0.1", mail.pop_port, timeout=900)
        p.user(user)
        p.pass_(password)
        count, octets = p.stat()
        check("pop stat", count == n and octets > (1 << 32), (count, octets))
        listing = p.list()[1]
        check("pop list", len(listing) == n, len(listing))
        sizes = {int(a): int(b) for a, b in (x.split() for x in listing)}
        check("pop list sum", sum(sizes.values()) == octets, (sum(sizes.values()), octets))
        uidl = p.uidl()[1]
        check("pop uidl distinct", len(set(u.split()[1] for u in uidl)) == n, len(uidl))
        for tag, (seq, text) in smalls.items():
            got = b"\r\n".join(p.retr(seq)[1]) + b"\r\n"
            check("pop retr %s" % tag, after_server_lines(got) == text and len(got) == sizes[seq], (len(got), sizes[seq]))
        p.quit()
        web = WebClient(web_port, timeout=900)
        base = webuser_login(web, user, password)
        page = web.get(base + "Mailbox/INBOX.html")
        check("webuser INBOX page", page.status == 200, page.status)
        keep = os.environ.get("KEEP_PAGES")
        if keep:
            open(os.path.join(keep, "inbox.html"), "wb").write(page.body)
        page = web.get(base + "Mailboxes.html")
        if keep:
            open(os.path.join(keep, "mailboxes.html"), "wb").write(page.body)
        shown = re.sub(r"\s+", " ", re.sub(r"<[^>]*>", " ", page.text))
        print("webuser mailboxes:", re.findall(r"Storage used: \S+ of \S+|INBOX \S+ \d+", shown), flush=True)
        used = admin.value("GETACCOUNTINFO big Key StorageUsed")
        print("CLI StorageUsed:", used, flush=True)
        wa = WebClient(admin_port, timeout=900, user="postmaster", password=mail.password)
        page = wa.get("/Domains/%s/Account/big/AccountSettings.html" % mail.domain)
        if keep:
            open(os.path.join(keep, "admin.html"), "wb").write(page.body)
        shown = re.sub(r"\s+", " ", re.sub(r"<[^>]*>", " ", page.text))
        print("webadmin settings page", page.status, re.findall(r"Account storage \S+ used", shown), flush=True)
        # A quota above 4 GB: the account holds more than 4 GB, and a small message still fits.
        admin.ok("UPDATEACCOUNT big {MaxAccountSize = 10000M;}")
        c = imap(mail, user, password)
        typ, data = c.append("INBOX", None, None, small_text(b"quota"))
        check("append under a 10000M quota", typ == "OK", data)
        typ, data = c.getquotaroot("INBOX") if hasattr(c, "getquotaroot") else ("NO", None)
        print("GETQUOTAROOT:", typ, data, flush=True)
        admin.ok("UPDATEACCOUNT big {MaxAccountSize = unlimited;}")
        c.logout()
        # One message over 2 GB.
        print("smtp SIZE=2.2G:", raw_smtp(mail.smtp_port, 2200000000, 0)[:200], flush=True)
        print("smtp 2.2G undeclared:", raw_smtp(mail.smtp_port, None, 2200000000)[:200], flush=True)
        print("append {2200000000} header:", raw_append(mail.imap_port, user, password, 2200000000, 0)[:200], flush=True)
        print("append {4294967400}:", raw_append(mail.imap_port, user, password, 4294967400, 0)[:200], flush=True)
        if os.environ.get("OVER_4G"):
            print("smtp 4.3G undeclared:", raw_smtp(mail.smtp_port, None, 4300000000)[:200], flush=True)
        print("server alive:", MailPath.greets(mail.imap_port), flush=True)
        def delivered():
            c = imap(mail, user, password)
            typ, data = c.select("INBOX")
            c.logout()
            return int(data[0])
        deadline = time.time() + 600
        while delivered() < n + 3 and time.time() < deadline:
            time.sleep(2)
        c = imap(mail, user, password)
        typ, data = c.select("INBOX")
        count = int(data[0])
        print("count after huge offers: %d (before %d)" % (count, n + 1), flush=True)
        for seq in range(n + 2, count + 1):
            typ, data = c.fetch(str(seq), "(RFC822.SIZE BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
            print("  #%d:" % seq, typ, data[0][0][:120] if isinstance(data[0], tuple) else data, flush=True)
            m = re.search(rb"RFC822\.SIZE (\d+)", data[0][0] if isinstance(data[0], tuple) else b"")
            # IMAP numbers are 32-bit: a partial fetch can reach no byte past 4 GB.
            if m and 1000000 < int(m.group(1)) < (1 << 32):
                size = int(m.group(1))
                typ, data = c.fetch(str(seq), "(BODY.PEEK[]<%d.200>)" % (size - 100))
                tail = data[0][1] if isinstance(data[0], tuple) else data
                print("  tail of #%d:" % seq, typ, len(tail), tail[-80:], flush=True)
        c.logout()
        p = poplib.POP3("127.0.0.1", mail.pop_port, timeout=900)
        p.user(user)
        p.pass_(password)
        print("pop stat after:", p.stat(), "last list:", p.list()[1][-3:], flush=True)
        p.quit()
        admin.close()
        print("log lines of note:", [l for l in mail.server.log_text().splitlines()
                                     if re.search(r"damaged|Corrected|failed|cannot|error", l, re.I)][:20])
    print("faults:", faults)


if __name__ == "__main__":
    main()
