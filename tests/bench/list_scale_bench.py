"""Mailing lists at scale, in one run:

1. Remote: one posting to a list of SUBSCRIBERS (10,000) addresses at 50 fake domains, whose
   MX records (dnsmasq in the private network of tests/net) point at Postfix's smtp-sink in a
   second namespace; the clock runs from the 250 to the posting until the sink has taken the
   last recipient. Beside it the same message sent through a throw-away Postfix to an alias
   that :include:s the same addresses, with the same sink. Prints both and the ratio.
   Needs root, dnsmasq and postfix; skipped (and said so) otherwise.
2. Local: one posting to SUBSCRIBERS local accounts; deliveries per second from the 250 until
   the copy has left the queue, printed beside the disk's create+write+fsync rate.
3. Admission: the time from the 250 to the posting's arrival in the archive, for lists of
   10^3, 10^4 and 10^5 subscribers (the poster one feed subscriber, the others in the null
   mode): the first posting after a start and the median of the next ones.
"""

import os
import smtplib
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))

from netrig import NetRig, available, inside  # noqa: E402
from pelum_mail import MailPath, listener  # noqa: E402
from pelum_pwd import PWDAdmin  # noqa: E402
from pelum_server import MailServer, free_port, wait_until  # noqa: E402
from postfix_peer import PostfixPeer  # noqa: E402

SUBSCRIBERS = int(os.environ.get("SUBSCRIBERS", "10000"))
DOMAINS = 50
CHANNELS = 50
POSTING = ("From: poster@near.test\r\nTo: big@near.test\r\nSubject: to everybody\r\n"
           "Message-ID: <bench-%d@near.test>\r\n\r\n" + "a line of the posting's text\r\n" * 100)


def subscriber_line(address, mode="f___"):
    return "%s\t%s\t1234567890\t27-12-2026 10:00:00\t0000000\t0000000\t01-01-1970 00:00:00\t\n" % (address, mode)


def remote_addresses():
    return ["u%d@d%d.test" % (i, i % DOMAINS) for i in range(SUBSCRIBERS)]


def prepared_server(lists, accounts=(), settings=None):
    """A started server on loopback with the accounts owner and poster (and the named ones),
    and the lists (name -> subscriber lines) owned by owner, with postings from anybody and no
    confirmation. Returns (server, SMTP port)."""
    server = MailServer(log_all=False)
    server.start()
    server.stop()
    password = [line.split()[-1] for line in server.stdout_text().splitlines() if "password:" in line][0]
    pwd_port, smtp_port = free_port(), free_port()
    server.write_settings("PWD", listener(pwd_port))
    server.write_settings("Main", {"DomainName": "near.test", "LogLevel": "1"})
    server.write_settings("SMTP", {"VerifyReturnPath": "nobody", "LogLevel": "1",
                                   "MaxOutputChannels": str(CHANNELS), "Listener": {
                                       "MaxInputChannels": "20",
                                       "Ports": [{"PortNumber": str(smtp_port), "PortAddress": "127.0.0.1"}]}})
    server.write_settings("LIST", {"ListProcessors": "2", "LogLevel": "1"})
    for name, value in (settings or {}).items():
        server.write_settings(name, value)
    server.start()
    def logged_in():
        try:
            return PWDAdmin(pwd_port, "postmaster", password)
        except OSError:
            return None
    admin = wait_until(logged_in, timeout=30, interval=0.1)
    for name in ("owner", "poster"):
        admin.ok("CREATEACCOUNT %s {Password = %spass;}" % (name, name))
    for name in lists:
        admin.ok("CREATELIST %s FOR owner" % name)
        admin.ok('UPDATELIST %s {Confirmation = NO; Postings = "from anybody"; SizeLimit = unlimited; '
                 'LogLevel = 1;}' % name)
    admin.close()
    server.stop()
    for name, lines in lists.items():
        with open(server.path("Accounts", "LISTS", name + ".list"), "w") as f:
            f.writelines(lines)
    for name in accounts:
        folder = server.path("Accounts", name + ".macnt")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "account.settings"), "w") as f:
            f.write("{\n Password = \"x\";\n}\n")
        open(os.path.join(folder, "INBOX.mbox"), "w").close()
        # As an account that has had mail: its size and INBOX record are known.
        with open(os.path.join(folder, "account.info"), "w") as f:
            f.write('{\n "#StorageUsed" = 0;\n Created = 1798379931;\n'
                    ' INBOX = {Messages=0;Size=0;UIDNext=1;UIDValidity=%d;};\n}\n' % (449594982 + len(name)))
    server.start()
    if not wait_until(lambda: MailPath.greets(smtp_port), timeout=30):
        raise SystemExit("the SMTP port %d does not open" % smtp_port)
    return server, smtp_port


def post(address, port, number, to="big@near.test"):
    """Sends the posting; the time of the 250 to its text."""
    with smtplib.SMTP(address, port, timeout=120) as client:
        client.sendmail("poster@near.test", [to], (POSTING % number).replace("big@", to.split("@")[0] + "@"))
        return time.monotonic()


def queue_empty(server):
    folder = server.path("Queue")
    return not any(n.endswith(".msg") for n in os.listdir(folder))


# 1. Remote -----------------------------------------------------------------------------------

class SinkCount:
    """The distinct recipients smtp-sink has taken so far, read from its growing dump file
    (one "X-Rcpt-Args: <address>" line per recipient of each transaction)."""

    def __init__(self, path):
        self.path, self.offset, self.taken, self.lines = path, 0, set(), 0

    def __call__(self):
        if os.path.exists(self.path):
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
            cut = data.rfind(b"\n") + 1
            for line in data[:cut].split(b"\n"):
                if line.startswith(b"X-Rcpt-Args:"):
                    self.lines += 1
                    self.taken.add(line.split(b"<", 1)[-1].split(b">", 1)[0].lower())
            self.offset += cut
        return len(self.taken)


def run_remote():
    why = available()
    if why or not os.path.exists("/usr/sbin/smtp-sink"):
        print("remote: skipped (%s)" % (why or "needs postfix's smtp-sink"), flush=True)
        return
    with NetRig(far_addresses=2) as rig:
        sink_ip = rig.far_ips[1]
        rig.dns(mx={"d%d.test" % n: [(10, "mx.sink.test")] for n in range(DOMAINS)}, a={"mx.sink.test": sink_ip})
        results = {}
        for name, runner in (("ours", remote_ours), ("postfix", remote_postfix)):
            dump = os.path.join(rig.workdir, "sink-%s.dump" % name)
            sink = rig.spawn("far", ["smtp-sink", "-u", "root", "-D", dump, "%s:25" % sink_ip, "1024"],
                             name="sink-" + name)
            rig.wait_port("far", sink_ip, 25)
            try:
                seconds = runner(rig, SinkCount(dump))
                counted = SinkCount(dump)
                counted()
            finally:
                rig.stop(sink)
            results[name] = SUBSCRIBERS / seconds
            print("remote %-8s 1 posting to %d subscribers at %d domains in %.2f s: %.0f recipients/s "
                  "(the sink took %d recipients, %d distinct)"
                  % (name, SUBSCRIBERS, DOMAINS, seconds, results[name], counted.lines, len(counted.taken)), flush=True)
        print("remote ratio ours/postfix: %.2f" % (results["ours"] / results["postfix"]), flush=True)


def remote_ours(rig, taken):
    # Set up on loopback, measured in the namespace, where the MX records are.
    server, port = prepared_server({"big": [subscriber_line(a) for a in remote_addresses()]})
    server.stop()
    server.args = ["netns", "exec", rig.ns("near"), server.binary] + server.args
    server.binary = "ip"
    server.start()
    try:
        rig.wait_port("near", "127.0.0.1", port)
        with inside(rig.ns("near")):
            start = post("127.0.0.1", port, 1)
        return wait_sink(taken, start)
    finally:
        server.stop()
        server.cleanup()


def remote_postfix(rig, taken):
    postfix = PostfixPeer(rig, "near", ["127.0.0.1:2526"], smtp_processes=CHANNELS, main={
        "myhostname": "pf.near.test", "mydestination": "near.test", "inet_interfaces": "127.0.0.1",
        "smtp_destination_concurrency_limit": str(CHANNELS // 25)})
    aliases = os.path.join(postfix.top, "etc", "aliases")
    include = os.path.join(postfix.top, "etc", "big.list")
    with open(include, "w") as f:
        f.write("\n".join(remote_addresses()) + "\n")
    os.chmod(include, 0o644)
    with open(aliases, "w") as f:
        f.write("big: :include:%s\n" % include)
    with open(os.path.join(postfix.top, "etc", "main.cf"), "a") as f:
        f.write("alias_maps = hash:%s\nalias_database = hash:%s\n" % (aliases, aliases))
    rig.run_in("near", ["postalias", "-c", postfix.top + "/etc", aliases])
    postfix.start()
    try:
        with inside(rig.ns("near")):
            start = post("127.0.0.1", 2526, 1)
        return wait_sink(taken, start)
    finally:
        postfix.stop()


def wait_sink(taken, start, timeout=900):
    deadline = time.monotonic() + timeout
    while taken() < SUBSCRIBERS:
        if time.monotonic() > deadline:
            raise SystemExit("the sink took %d of %d recipients" % (taken(), SUBSCRIBERS))
        time.sleep(0.02)
    return time.monotonic() - start


# 2. Local ------------------------------------------------------------------------------------

def fsync_rate(folder, seconds=2.0):
    """New 4 KB files written and synced per second, one after the other."""
    n, start = 0, time.monotonic()
    while time.monotonic() - start < seconds:
        path = os.path.join(folder, "probe%d" % n)
        f = os.open(path, os.O_WRONLY | os.O_CREAT)
        os.write(f, b"x" * 4096)
        os.fsync(f)
        os.close(f)
        os.unlink(path)
        n += 1
    return n / (time.monotonic() - start)


def run_local():
    names = ["m%d" % i for i in range(SUBSCRIBERS)]
    server, port = prepared_server({"big": [subscriber_line(n + "@near.test") for n in names]}, accounts=names,
                                   settings={"LOCAL": {"MaxChannels": os.environ.get("LOCAL_CHANNELS", "10")}})
    try:
        # The machine is shared: the disk is measured before and after, and the mean is taken.
        before = fsync_rate(server.path())
        start = post("127.0.0.1", port, 2)
        wait_until(lambda: queue_empty(server), timeout=900, interval=0.02)
        seconds = time.monotonic() - start
        after = fsync_rate(server.path())
        disk = (before + after) / 2
        missing = [n for n in names if os.path.getsize(server.path("Accounts", n + ".macnt", "INBOX.mbox")) == 0]
        if missing:
            raise SystemExit("%d subscribers got nothing (%s ...)" % (len(missing), missing[0]))
        rate = SUBSCRIBERS / seconds
        print("local    1 posting to %d local subscribers in %.2f s: %.0f deliveries/s; disk: %.0f "
              "create+write+fsync/s (%.0f before, %.0f after); ratio %.2f"
              % (SUBSCRIBERS, seconds, rate, disk, before, after, rate / disk), flush=True)
    finally:
        server.stop()
        server.cleanup()


# 3. Admission --------------------------------------------------------------------------------

def run_admission(postings=10):
    sizes = [1000, 10000, 100000]
    lists = {"adm%d" % n: [subscriber_line("poster@near.test")] +
             [subscriber_line("x%d@null.test" % i, "n___") for i in range(n - 1)] for n in sizes}
    server, port = prepared_server(lists)
    try:
        for n in sizes:
            name = "adm%d" % n
            archive = None
            times = []
            for k in range(postings + 1):
                before = os.path.getsize(archive) if archive else 0
                start = post("127.0.0.1", port, 100 + k, to=name + "@near.test")

                def stored():
                    nonlocal archive
                    if archive is None:
                        found = [os.path.join(r, f) for r, _, fs in os.walk(server.path("Accounts", "owner.macnt"))
                                 for f in fs if f.startswith(name + ".") and "/" + name + "/" not in r + "/"]
                        archive = found[0] if found else None
                    return archive is not None and os.path.getsize(archive) > before
                if not wait_until(stored, timeout=120, interval=0.001):
                    raise SystemExit("%s: the posting did not reach the archive" % name)
                times.append(time.monotonic() - start)
                wait_until(lambda: queue_empty(server), timeout=120, interval=0.005)
            print("admission %6d subscribers: first %.1f ms, then median %.1f ms (min %.1f, max %.1f)"
                  % (n, times[0] * 1000, statistics.median(times[1:]) * 1000, min(times[1:]) * 1000,
                     max(times[1:]) * 1000), flush=True)
    finally:
        server.stop()
        server.cleanup()


def main():
    if not os.environ.get("MAILSERVER"):
        raise SystemExit("set MAILSERVER to the mailserver program")
    which = sys.argv[1:] or ["remote", "local", "admission"]
    if "remote" in which:
        run_remote()
    if "local" in which:
        run_local()
    if "admission" in which:
        run_admission()


if __name__ == "__main__":
    main()
