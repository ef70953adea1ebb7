"""Independent IMAP clients against a session listening on 127.0.0.1:PORT: Python's imaplib
logs in by every method and works the mailbox commands; prints one line per check."""
import imaplib
import sys

port = int(sys.argv[1])
user, password = "user", "tanstaaf"


def connect():
    return imaplib.IMAP4("127.0.0.1", port, timeout=20)


def ok(name, typ):
    print(name, typ)


# Every login method: the LOGIN command, then AUTHENTICATE PLAIN, LOGIN and CRAM-MD5.
m = connect()
ok("capability", "OK" if "AUTH=CRAM-MD5" in m.capabilities and "LITERAL+" in m.capabilities else "NO")
ok("login", m.login(user, password)[0])
m.logout()

m = connect()
ok("plain", m.authenticate("PLAIN", lambda _: b"\0" + user.encode() + b"\0" + password.encode())[0])
m.logout()

m = connect()
answers = iter([user.encode(), password.encode()])
ok("authlogin", m.authenticate("LOGIN", lambda _: next(answers))[0])
m.logout()

m = connect()
ok("cram", m.login_cram_md5(user, password)[0])
m.logout()

m = connect()
try:
    m.login(user, "wrong")
    ok("badpassword", "OK")
except imaplib.IMAP4.error:
    ok("badpassword", "NO")

m = connect()
m.login(user, password)
ok("create", m.create("Work/Projects")[0])
ok("create2", m.create("Work/Old")[0])
typ, lines = m.list('""', "*")
ok("listall", typ + " " + b"|".join(lines).decode())
typ, lines = m.list('""', "%")
ok("listtop", typ + " " + b"|".join(lines).decode())
typ, lines = m.list("Work", "%")
ok("listref", typ + " " + b"|".join(lines).decode())
ok("rename", m.rename("Work", "Jobs")[0])
typ, lines = m.list('""', "*")
ok("afterrename", typ + " " + b"|".join(lines).decode())
ok("delete", m.delete("Jobs/Old")[0])
ok("deletemissing", m.delete("Nothing")[0])
ok("badname", m.create("a/../b")[0])
ok("subscribe", m.subscribe("Jobs/Projects")[0])
ok("subscribe2", m.subscribe("Jobs/Projects")[0])
typ, lines = m.lsub('""', "*")
ok("lsub", typ + " " + b"|".join(x for x in lines if x).decode())
ok("unsubscribe", m.unsubscribe("Nothing")[0])
typ, lines = m.status("INBOX", "(UNSEEN MESSAGES UIDNEXT)")
ok("status", typ + " " + lines[0].decode())
typ, lines = m.append("INBOX", "(\\Seen)", None, b"Subject: bare\n\nline one\nline two\r\nthree\r")
ok("append", typ + " " + lines[0].decode())
typ, lines = m.append("Missing", None, None, b"x\n")
ok("trycreate", typ + " " + lines[0].decode())
ok("logout", m.logout()[0])
