"""Local delivery beside Postfix, in one run, alternating, REPS (3) repetitions:

1. fan-out: one message of 4 KB to ACCOUNTS (1,000) local accounts in one SMTP transaction;
   deliveries per second from the start of the transaction until every account holds it. Two
   postings: to accounts that never had mail, then again to the same accounts.
2. sessions: MESSAGES (2,000) messages of 4 KB over SESSIONS (200) concurrent SMTP sessions
   (smtp-bench) to one account; end-to-end messages per second.

Ours: the real mailserver with text-mailbox accounts made on disk before the start, LOCAL
MaxChannels left as configured (LOCAL_CHANNELS sets it). Postfix: a throw-away instance on
loopback delivering with virtual(8) to one Maildir per recipient, its defaults otherwise
(fsync kept) but for one smtpd process per session (default_process_limit). Prints each figure and the ratio per repetition.
Usage: MAILSERVER=build/mailserver python3 local_delivery_compare.py [fanout] [sessions];
OURS_ONLY=1 skips Postfix.
"""

import os
import smtplib
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))

from pelum_mail import MailPath, listener  # noqa: E402
from pelum_server import MailServer, free_port, wait_until  # noqa: E402
from postfix_peer import PostfixPeer  # noqa: E402

ACCOUNTS = int(os.environ.get("ACCOUNTS", "1000"))
MESSAGES = int(os.environ.get("MESSAGES", "2000"))
SESSIONS = int(os.environ.get("SESSIONS", "200"))
REPS = int(os.environ.get("REPS", "3"))
BENCH = os.environ.get("MAILBENCH") or os.path.join(HERE, "..", "..", "..", "shared", "tools", "mailbench")
if not os.path.isdir(BENCH):
    BENCH = "/work/shared/tools/mailbench"
DOMAIN = "bench.test"
TEXT = ("From: sender@sender.example\r\nSubject: to many\r\n\r\n" +
        "a line of the message's text, about sixty-four characters long\r\n" * 62)


def send_fanout(port, recipients):
    with smtplib.SMTP("127.0.0.1", port, timeout=300) as client:
        refused = client.sendmail("sender@sender.example", recipients, TEXT)
        assert not refused, refused


def smtp_bench(port, rcpt, count_cmd):
    out = subprocess.run([os.path.join(BENCH, "smtp-bench"), "--target", "127.0.0.1:%d" % port,
                          "--messages", str(MESSAGES), "--sessions", str(SESSIONS), "--size", "4096",
                          "--rcpt", rcpt, "--sender", "bench-sender@sender.example",
                          "--count-cmd", count_cmd], capture_output=True, text=True, timeout=1800)
    line = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else out.stderr
    rate = [w.split("=")[1].rstrip("/s") for w in line.split() if w.startswith("end_to_end_rate=")]
    if not rate:
        raise SystemExit("smtp-bench failed: " + out.stdout + out.stderr)
    return float(rate[0]), line


# Ours ----------------------------------------------------------------------------------------

class Ours:
    def __init__(self, names):
        self.server = MailServer(log_all=False)
        self.server.start()
        self.server.stop()
        self.port = free_port()
        self.server.write_settings("Main", {"DomainName": DOMAIN, "LogLevel": "1"})
        smtp = listener(self.port)
        smtp["Listener"]["MaxInputChannels"] = max(SESSIONS, 20) + 10
        self.server.write_settings("SMTP", dict(smtp, VerifyReturnPath="nobody", LogLevel="1",
                                                RecipientsLimit=str(max(ACCOUNTS, 100) + 10)))
        local = {"LogLevel": "1"}
        if os.environ.get("LOCAL_CHANNELS"):
            local["MaxChannels"] = os.environ["LOCAL_CHANNELS"]
        self.server.write_settings("LOCAL", local)
        for name in names:
            folder = self.server.path("Accounts", name + ".macnt")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "account.settings"), "w") as f:
                f.write("{\n Password = \"x\";\n}\n")
            open(os.path.join(folder, "INBOX.mbox"), "w").close()
            # As an account that has had mail: its size and INBOX record are known.
            with open(os.path.join(folder, "account.info"), "w") as f:
                f.write('{\n "#StorageUsed" = 0;\n Created = 1798379931;\n'
                        ' INBOX = {Messages=0;Size=0;UIDNext=1;UIDValidity=%d;};\n}\n' % (449594982 + len(name)))
        self.server.start()
        if not wait_until(lambda: MailPath.greets(self.port), timeout=60):
            raise SystemExit("the SMTP port does not open")

    def inbox(self, name):
        return self.server.path("Accounts", name + ".macnt", "INBOX.mbox")

    def close(self):
        self.server.stop()
        self.server.cleanup()


# Postfix -------------------------------------------------------------------------------------

class Postfix(PostfixPeer):
    """On this host's loopback, a Maildir per account name through a texthash map."""

    def __init__(self):
        self.port = free_port()
        super().__init__(None, None, ["127.0.0.1:%d" % self.port], virtual_domains=[DOMAIN],
                         # One smtpd per session, as ours gives each its own channel.
                         smtp_processes=max(SESSIONS + 10, 100), main={
                             "syslog_name": "postfix-local-bench", "myhostname": "bench.localdomain",
                             "inet_interfaces": "127.0.0.1",
                             "smtpd_relay_restrictions": "reject_unauth_destination",
                             "smtpd_recipient_limit": str(max(ACCOUNTS, 1000)),
                             # Postfix's own delivery concurrency, whatever the process limit.
                             "default_destination_concurrency_limit": "20"})
        mailboxes = os.path.join(self.top, "etc", "vmailbox")
        with open(mailboxes, "w") as f:
            for name in ["bench"] + ["u%d" % i for i in range(ACCOUNTS)]:
                f.write("%s@%s %s/\n" % (name, DOMAIN, name))
        with open(os.path.join(self.top, "etc", "main.cf"), "a") as f:
            f.write("virtual_mailbox_maps = texthash:%s\n" % mailboxes)
        self.start()

    def close(self):
        self.stop()


# The runs ------------------------------------------------------------------------------------

def timed_fanout(port, names, delivered):
    """Two postings: the first to accounts that never had mail (whose files and folders are
    made then), the second to the same accounts; the rate of each."""
    recipients = ["%s@%s" % (n, DOMAIN) for n in names]
    rates = []
    for posting in (1, 2):
        start = time.monotonic()
        send_fanout(port, recipients)
        left = list(names)
        deadline = start + 900
        while left and time.monotonic() < deadline:
            left = [n for n in left if not delivered(n, posting)]
            if left:
                time.sleep(0.02)
        if left:
            raise SystemExit("%d accounts got nothing (%s ...)" % (len(left), left[0]))
        rates.append(ACCOUNTS / (time.monotonic() - start))
    return rates


def fanout_ours():
    names = ["u%d" % i for i in range(ACCOUNTS)]
    ours = Ours(names)
    try:
        # Every "From " line of a body is quoted: separators count messages.
        def delivered(name, count):
            with open(ours.inbox(name), "rb") as f:
                return f.read().count(b"\nFrom ") + 1 >= count and f.tell() > 0
        return timed_fanout(ours.port, names, delivered)
    finally:
        ours.close()


def fanout_postfix():
    names = ["u%d" % i for i in range(ACCOUNTS)]
    theirs = Postfix()
    try:
        return timed_fanout(theirs.port, names, lambda n, count: theirs.maildir_count(n) >= count)
    finally:
        theirs.close()


def sessions_ours():
    ours = Ours(["bench"])
    try:
        # Every "From " line of a body is quoted: separators count messages.
        return smtp_bench(ours.port, "bench@" + DOMAIN, "grep -c '^From ' %s || true" % ours.inbox("bench"))
    finally:
        ours.close()


def sessions_postfix():
    theirs = Postfix()
    try:
        return smtp_bench(theirs.port, "bench@" + DOMAIN,
                          "ls -U %s/mail/bench/new 2>/dev/null | wc -l" % theirs.top)
    finally:
        theirs.close()


def main():
    which = sys.argv[1:] or ["fanout", "sessions"]
    only_ours = bool(os.environ.get("OURS_ONLY"))
    print("nproc=%d accounts=%d messages=%d sessions=%d local_channels=%s" %
          (os.cpu_count(), ACCOUNTS, MESSAGES, SESSIONS, os.environ.get("LOCAL_CHANNELS", "(default)")), flush=True)
    for rep in range(1, REPS + 1):
        if "fanout" in which:
            ours = fanout_ours()
            theirs = None if only_ours else fanout_postfix()
            for i, which_posting in enumerate(("first", "second")):
                print("rep %d fanout 1 message to %d accounts (%s posting): ours=%.0f/s postfix=%s ratio=%s" %
                      (rep, ACCOUNTS, which_posting, ours[i], "-" if theirs is None else "%.0f/s" % theirs[i],
                       "-" if theirs is None else "%.2fx" % (ours[i] / theirs[i])), flush=True)
        if "sessions" in which:
            ours, line = sessions_ours()
            if os.environ.get("VERBOSE"):
                print("  ours: " + line, flush=True)
            theirs = None if only_ours else sessions_postfix()[0]
            print("rep %d sessions=%d %d x 4 KB to one account: ours=%.1f/s postfix=%s ratio=%s" %
                  (rep, SESSIONS, MESSAGES, ours, "-" if theirs is None else "%.1f/s" % theirs,
                   "-" if theirs is None else "%.2fx" % (ours / theirs)), flush=True)


if __name__ == "__main__":
    main()
