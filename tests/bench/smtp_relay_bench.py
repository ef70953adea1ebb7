"""Relaying throughput: messages per second from SMTP injection to Postfix's smtp-sink, through
MX records, for our server with 20 output channels and for a throw-away Postfix with 20 smtp
client processes, on the same load, the same sink and the same private network (tests/net).
The load: MESSAGES messages of SIZE bytes to 20 domains (one recipient each), injected by 20
smtp-source clients at once; the clock runs from the first injection until the sink has them
all. Prints one line per server and the ratio. Needs root, dnsmasq and postfix."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))

from netrig import NetRig, available  # noqa: E402
from pelum_server import MailServer  # noqa: E402

MESSAGES = int(os.environ.get("MESSAGES", "2000"))
SIZE = int(os.environ.get("SIZE", "4096"))
CHANNELS = 20
DOMAINS = 20


def count(folder):
    return len(os.listdir(folder))


def inject(rig, port):
    """20 smtp-source clients, one domain each; returns when all have handed over their
    messages."""
    per = MESSAGES // DOMAINS
    clients = [rig.spawn("near", ["smtp-source", "-s", "1", "-m", str(per), "-l", str(SIZE),
                                  "-f", "bench@outside.test", "-t", "u@b%d.test" % n,
                                  "127.0.0.1:%d" % port], name="source%d" % n)
               for n in range(DOMAINS)]
    for c in clients:
        c.wait(600)
        rig.processes.remove(c)
    return per * DOMAINS


def wait_sink(folder, total, start, timeout=600):
    deadline = time.monotonic() + timeout
    while count(folder) < total:
        if time.monotonic() > deadline:
            raise SystemExit("the sink got %d of %d" % (count(folder), total))
        time.sleep(0.05)
    return time.monotonic() - start


def run_ours(rig, sink_dir):
    server = MailServer(log_all=False)
    server.write_settings("SMTP", {
        "VerifyReturnPath": "nobody", "LogLevel": "1", "MaxOutputChannels": str(CHANNELS),
        "ChannelsPerHost": str(CHANNELS),
        "Listener": {"MaxInputChannels": "50", "Ports": [{"PortNumber": "25",
                                                          "PortAddress": "127.0.0.1"}]}})
    server.write_settings("Main", {"DomainName": "near.test", "LogLevel": "1"})
    try:
        rig.mail_server("near", server)
        rig.wait_port("near", "127.0.0.1", 25)
        start = time.monotonic()
        total = inject(rig, 25)
        return total, wait_sink(sink_dir, total, start)
    finally:
        server.stop()
        server.cleanup()


POSTFIX_MASTER = """\
127.0.0.1:2525 inet n - n - - smtpd
pickup    unix n - n 60 1 pickup
cleanup   unix n - n -  0 cleanup
qmgr      unix n - n 300 1 qmgr
rewrite   unix - - n -  - trivial-rewrite
bounce    unix - - n -  0 bounce
defer     unix - - n -  0 bounce
trace     unix - - n -  0 bounce
verify    unix - - n -  1 verify
flush     unix n - n 1000? 0 flush
proxymap  unix - - n -  - proxymap
smtp      unix - - n -  %d smtp
showq     unix n - n -  - showq
error     unix - - n -  - error
retry     unix - - n -  - error
discard   unix - - n -  - discard
anvil     unix - - n -  1 anvil
scache    unix - - n -  1 scache
postlog   unix-dgram n - n - 1 postlogd
""" % CHANNELS


def run_postfix(rig, sink_dir):
    top = tempfile.mkdtemp(prefix="postfix-relay-")
    os.chmod(top, 0o755)
    for sub in ("etc", "queue", "data"):
        os.makedirs(os.path.join(top, sub))
    shutil.chown(os.path.join(top, "data"), "postfix")
    with open(os.path.join(top, "etc", "main.cf"), "w") as f:
        f.write("""compatibility_level = 3.6
queue_directory = {top}/queue
data_directory = {top}/data
syslog_name = postfix-relay-bench
maillog_file = {top}/maillog
maillog_file_prefixes = /tmp
myhostname = bench.near.test
mydestination =
alias_maps =
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
default_destination_concurrency_limit = {channels}
smtp_destination_concurrency_limit = {channels}
default_process_limit = {channels}
smtp_tls_security_level = none
""".format(top=top, channels=CHANNELS))
    with open(os.path.join(top, "etc", "master.cf"), "w") as f:
        f.write(POSTFIX_MASTER)
    etc = os.path.join(top, "etc")
    try:
        started = rig.run_in("near", ["postfix", "-c", etc, "start"], timeout=60)
        if started.returncode != 0:
            raise SystemExit("postfix did not start: " + started.stderr)
        rig.wait_port("near", "127.0.0.1", 2525)
        start = time.monotonic()
        total = inject(rig, 2525)
        return total, wait_sink(sink_dir, total, start)
    finally:
        rig.run_in("near", ["postfix", "-c", etc, "stop"], timeout=60)
        pid_file = os.path.join(top, "queue", "pid", "master.pid")
        for _ in range(100):
            try:
                pid = int(open(pid_file).read().strip())
                os.kill(pid, 0)
            except (OSError, ValueError):
                break
            time.sleep(0.1)
        shutil.rmtree(top, ignore_errors=True)


def main():
    why = available()
    if why or shutil.which("smtp-sink") is None and not os.path.exists("/usr/sbin/smtp-sink"):
        raise SystemExit("cannot run: %s" % (why or "needs postfix (smtp-sink)"))
    if not os.environ.get("MAILSERVER"):
        raise SystemExit("set MAILSERVER to the mailserver program")
    with NetRig(far_addresses=2) as rig:
        sink_ip = rig.far_ips[1]
        mx = {"b%d.test" % n: [(10, "mx.sink.test")] for n in range(DOMAINS)}
        rig.dns(mx=mx, a={"mx.sink.test": sink_ip})
        results = {}
        for name, runner in (("ours", run_ours), ("postfix", run_postfix)):
            sink_dir = os.path.join(rig.workdir, "sink-" + name)
            os.makedirs(sink_dir)
            sink = rig.spawn("far", ["smtp-sink", "-u", "root", "-d", sink_dir + "/m",
                                     "%s:25" % sink_ip, "512"], name="sink-" + name)
            rig.wait_port("far", sink_ip, 25)
            try:
                total, seconds = runner(rig, sink_dir)
            finally:
                rig.stop(sink)
            results[name] = total / seconds
            print("%-8s %d messages of %d bytes to %d domains in %.2f s: %.1f messages/s"
                  % (name, total, SIZE, DOMAINS, seconds, results[name]), flush=True)
        print("ratio ours/postfix: %.2f" % (results["ours"] / results["postfix"]))


if __name__ == "__main__":
    main()
