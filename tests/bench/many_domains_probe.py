"""A hosting server at scale, built the way an administrator would, over the PWD port:
DOMAINS (2,000) domains of ACCOUNTS (3) accounts each, an account alias, a forwarder, a group
and a mailing list per domain, a domain alias for every ALIAS_EVERY-th (10th) domain, and one BIG domain of
BIG_ACCOUNTS (5,000) accounts. Then it prints, for the first-made domain beside the last-made one (a cost that grows
with the number of domains or accounts shows as a gap between the two columns):

- the time and memory (VmRSS/VmHWM) of the build, of a restart and of stopping;
- SMTP RCPT TO to an account, an account alias, a forwarder, a group, a list, a domain alias and
  an unknown name;
- POP and IMAP logins, and a POP login by a bare name on an address the first or the last
  domain owns;
- the CLI's LISTDOMAINS and LISTACCOUNTS, one more CREATEDOMAIN and CREATEACCOUNT, RENAMEDOMAIN
  and DELETEDOMAIN among the others, UPDATEDOMAINDEFAULTS, RENAMEACCOUNT and DELETEACCOUNT (the
  first change of a run that renames or removes looks at every account's access lists);
- WebAdmin's domain list and the big domain's account list.

Usage: MAILSERVER=build/mailserver python3 many_domains_probe.py
Not a CTest test: it takes minutes and a few hundred MB of disk.
"""

import concurrent.futures
import imaplib
import os
import poplib
import smtplib
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))

from pelum_mail import listener  # noqa: E402
from pelum_pwd import PWDAdmin  # noqa: E402
from pelum_server import MailServer, free_port, wait_until  # noqa: E402
from pelum_web import WebClient  # noqa: E402

DOMAINS = int(os.environ.get("DOMAINS", "2000"))
ACCOUNTS = int(os.environ.get("ACCOUNTS", "3"))
BIG_ACCOUNTS = int(os.environ.get("BIG_ACCOUNTS", "5000"))
REPS = int(os.environ.get("REPS", "200"))
# Every ALIAS_EVERY-th domain gets a domain alias.
ALIAS_EVERY = int(os.environ.get("ALIAS_EVERY", "10"))
SESSIONS = 6


def domain(i):
    return "d%05d.test" % i


def memory(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = value.strip()
    return "RSS %s, HWM %s" % (fields.get("VmRSS"), fields.get("VmHWM"))


def timed(action, reps=1):
    """Median seconds of reps runs of action."""
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def show(label, first, last):
    print("%-34s first %9.3f ms   last %9.3f ms" % (label, first * 1000, last * 1000), flush=True)


class Probe:
    def __init__(self):
        self.server = MailServer(log_all=False)
        self.ports = {name: free_port() for name in ("PWD", "SMTP", "POP", "IMAP", "HTTP")}

    def start(self):
        start = time.perf_counter()
        self.server.start(timeout=600)
        self.admin = wait_until(lambda: self.login(), timeout=60, interval=0.1)
        return time.perf_counter() - start

    def login(self):
        try:
            return PWDAdmin(self.ports["PWD"], "postmaster", self.password)
        except OSError:
            return None

    def prepare(self):
        self.server.start()
        self.server.stop()
        self.password = self.server.first_password()
        for name in ("PWD", "SMTP", "POP", "IMAP"):
            settings = listener(self.ports[name])
            if name == "SMTP":
                settings["VerifyReturnPath"] = "nobody"
            self.server.write_settings(name, settings)
        self.server.write_settings("HTTP", {"AdminListener": listener(self.ports["HTTP"])["Listener"],
                                            "UserListener": {"MaxInputChannels": "0", "Ports": []}})
        self.server.write_settings("Main", {"DomainName": "main.test", "LogLevel": "1"})
        self.start()

    def build(self):
        def one(chunk):
            admin = self.login()
            for i in chunk:
                d = domain(i)
                admin.ok("CREATEDOMAIN %s" % d)
                for a in range(ACCOUNTS):
                    admin.ok("CREATEACCOUNT u%d@%s {Password = p%d;}" % (a, d, a))
                admin.ok("SETACCOUNTALIASES u0@%s (alias0)" % d)
                admin.ok("CREATEFORWARDER fwd@%s TO u1@%s" % (d, d))
                admin.ok("CREATEGROUP staff@%s {Members = (u1, u2);}" % d)
                admin.ok("CREATELIST news@%s FOR u0" % d)
                if i % ALIAS_EVERY == 0:
                    admin.ok("SETDOMAINALIASES %s (alias-%s)" % (d, d))
            admin.close()
        start = time.perf_counter()
        # The first and last domains are made alone, so "first" and "last" mean it.
        one([0])
        chunks = [list(range(1 + k, DOMAINS - 1, SESSIONS)) for k in range(SESSIONS)]
        with concurrent.futures.ThreadPoolExecutor(SESSIONS) as pool:
            list(pool.map(one, chunks))
        one([DOMAINS - 1])
        print("built %d domains in %.1f s; %s" % (DOMAINS, time.perf_counter() - start,
                                                   memory(self.server.process.pid)), flush=True)
        start = time.perf_counter()
        self.admin.ok("CREATEDOMAIN big.test")

        def accounts(chunk):
            admin = self.login()
            for i in chunk:
                admin.ok("CREATEACCOUNT b%05d@big.test {Password = p;}" % i)
            admin.close()
        with concurrent.futures.ThreadPoolExecutor(SESSIONS) as pool:
            list(pool.map(accounts, [range(k, BIG_ACCOUNTS, SESSIONS) for k in range(SESSIONS)]))
        print("built big.test of %d accounts in %.1f s; %s" % (
            BIG_ACCOUNTS, time.perf_counter() - start, memory(self.server.process.pid)), flush=True)

    def restart(self):
        start = time.perf_counter()
        self.admin.close()
        self.server.stop(timeout=600)
        print("stopped in %.2f s" % (time.perf_counter() - start), flush=True)
        print("started in %.2f s; %s" % (self.start(), memory(self.server.process.pid)), flush=True)

    def rcpt(self, address):
        """The median time of one RCPT TO of address and its reply code; sessions of a few
        commands each, since refused recipients end a session after a few."""
        times = []
        code = None
        while len(times) < REPS:
            with smtplib.SMTP("127.0.0.1", self.ports["SMTP"], timeout=60) as c:
                c.ehlo("probe.test")
                c.mail("postmaster@main.test")
                for _ in range(5):
                    start = time.perf_counter()
                    code, _ = c.rcpt(address)
                    times.append(time.perf_counter() - start)
                c.rset()
        return statistics.median(times), code

    def hot_paths(self):
        first, last = domain(0), domain(DOMAINS - 1)
        for label, form in (("RCPT account", "u2@%s"), ("RCPT account alias", "alias0@%s"),
                            ("RCPT forwarder", "fwd@%s"), ("RCPT group", "staff@%s"),
                            ("RCPT list", "news@%s"), ("RCPT unknown name", "nobody@%s")):
            (t1, c1), (t2, c2) = self.rcpt(form % first), self.rcpt(form % last)
            show("%s (%d/%d)" % (label, c1, c2), t1, t2)
        last_aliased = (DOMAINS - 1) // ALIAS_EVERY * ALIAS_EVERY
        (t1, c1), (t2, c2) = self.rcpt("u2@alias-%s" % first), self.rcpt("u2@alias-%s" % domain(last_aliased))
        show("RCPT via domain alias (%d/%d)" % (c1, c2), t1, t2)
        (t1, c1), (t2, c2) = self.rcpt("b00000@big.test"), self.rcpt("b%05d@big.test" % (BIG_ACCOUNTS - 1))
        show("RCPT big domain (%d/%d)" % (c1, c2), t1, t2)

        def pop(d):
            p = poplib.POP3("127.0.0.1", self.ports["POP"], timeout=60)
            p.user("u2@" + d)
            p.pass_("p2")
            p.quit()

        def imap(d):
            c = imaplib.IMAP4("127.0.0.1", self.ports["IMAP"], timeout=60)
            c.login("u2@" + d, "p2")
            c.logout()
        reps = max(REPS // 10, 5)
        show("POP login", timed(lambda: pop(first), reps), timed(lambda: pop(last), reps))
        show("IMAP login", timed(lambda: imap(first), reps), timed(lambda: imap(last), reps))

        def deliver(d):
            mailbox = self.server.path("Domains", d, "u1.macnt", "INBOX.mbox")
            before = os.path.getsize(mailbox) if os.path.exists(mailbox) else 0
            with smtplib.SMTP("127.0.0.1", self.ports["SMTP"], timeout=60) as c:
                c.sendmail("postmaster@main.test", ["u1@" + d], "Subject: probe\r\n\r\nbody\r\n")
            assert wait_until(lambda: os.path.exists(mailbox) and os.path.getsize(mailbox) > before,
                              timeout=60, interval=0.005)
        reps = max(REPS // 20, 5)
        show("SMTP delivery end to end", timed(lambda: deliver(first), reps), timed(lambda: deliver(last), reps))

    def admin_paths(self):
        a = self.admin
        t = timed(lambda: a.value("LISTDOMAINS"), 5)
        print("LISTDOMAINS (%d names)            %9.3f ms" % (len(a.value("LISTDOMAINS")), t * 1000))
        t = timed(lambda: a.value("LISTACCOUNTS big.test"), 5)
        print("LISTACCOUNTS big.test             %9.3f ms" % (t * 1000))
        show("LISTACCOUNTS small", timed(lambda: a.value("LISTACCOUNTS %s" % domain(0)), 5),
             timed(lambda: a.value("LISTACCOUNTS %s" % domain(DOMAINS - 1)), 5))
        web = WebClient(self.ports["HTTP"], user="postmaster", password=self.password)
        for path in ("/Domains/Domains.html", "/Domains/Domains.html?Limit=2147483647",
                     "/Domains/big.test/AccountList.html"):
            page = None

            def get():
                nonlocal page
                page = web.get(path)
            t = timed(get, 3)
            print("GET %-40s %9.3f ms (%d, %d bytes)" % (path, t * 1000, page.status, len(page.body)))
        n = [0]

        def create_domain():
            n[0] += 1
            a.ok("CREATEDOMAIN extra%03d.test" % n[0])
        print("CREATEDOMAIN one more             %9.3f ms" % (timed(create_domain, 5) * 1000))

        def create_account():
            n[0] += 1
            a.ok("CREATEACCOUNT extra%03d@big.test {Password = p;}" % n[0])
        print("CREATEACCOUNT big.test one more   %9.3f ms" % (timed(create_account, 5) * 1000))
        mid = domain(DOMAINS // 2)
        t = timed(lambda: a.ok("RENAMEDOMAIN %s INTO renamed.test" % mid))
        t2 = timed(lambda: a.ok("RENAMEDOMAIN renamed.test INTO %s" % mid))
        print("RENAMEDOMAIN there and back       %9.3f / %.3f ms" % (t * 1000, t2 * 1000))
        (t1, c1), = [self.rcpt("u2@%s" % mid)]
        print("RCPT after rename (%d)             %9.3f ms" % (c1, t1 * 1000))
        t = timed(lambda: a.ok("DELETEDOMAIN %s force" % domain(DOMAINS // 3)))
        print("DELETEDOMAIN force                %9.3f ms" % (t * 1000))
        t = timed(lambda: a.ok("UPDATEDOMAINDEFAULTS {MailToUnknown = Rejected;}"), 3)
        print("UPDATEDOMAINDEFAULTS              %9.3f ms" % (t * 1000))
        t = timed(lambda: a.ok("UPDATEALLACCOUNTSDEFAULTS {MaxAccountSize = 100M;}"), 3)
        print("UPDATEALLACCOUNTSDEFAULTS         %9.3f ms" % (t * 1000))
        t = timed(lambda: a.ok("RENAMEACCOUNT u2@%s INTO u9@%s" % (domain(1), domain(1))))
        print("RENAMEACCOUNT                     %9.3f ms" % (t * 1000))
        t = timed(lambda: a.ok("DELETEACCOUNT u9@%s" % domain(1)))
        print("DELETEACCOUNT                     %9.3f ms" % (t * 1000))
        print("after admin paths: %s" % memory(self.server.process.pid), flush=True)

    def addresses(self):
        """A bare name logs in to the domain that owns the address it connected to: the first
        domain owning 127.0.0.1, then the last."""
        def pop():
            p = poplib.POP3("127.0.0.1", self.ports["POP"], timeout=60)
            p.user("u2")
            p.pass_("p2")
            p.quit()
        reps = max(REPS // 10, 5)
        times = []
        for d in (domain(0), domain(DOMAINS - 1)):
            self.admin.ok("UPDATEDOMAIN %s {IPMode = \"Manually Defined\"; IPAddresses = (127.0.0.1);}" % d)
            times.append(timed(pop, reps))
            self.admin.ok("UPDATEDOMAIN %s {IPAddresses = Default;}" % d)
        show("POP login, bare name by address", *times)

    def run(self):
        try:
            self.prepare()
            self.build()
            self.hot_paths()
            self.restart()
            self.hot_paths()
            self.admin_paths()
            self.addresses()
            self.restart()
        finally:
            start = time.perf_counter()
            self.server.stop(timeout=600)
            print("final stop in %.2f s" % (time.perf_counter() - start))
            self.server.cleanup()


if __name__ == "__main__":
    Probe().run()
