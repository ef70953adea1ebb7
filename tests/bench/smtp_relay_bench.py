"""Relaying throughput: messages per second from SMTP injection to Postfix's smtp-sink, through
MX records, for our server with 20 output channels and for a throw-away Postfix with 20 smtp
client processes, on the same load, the same sink and the same private network (tests/net).
The load: MESSAGES messages of SIZE bytes to 20 domains (one recipient each), injected by 20
smtp-source clients at once; the clock runs from the first injection until the sink has them
all. SMART_HOST=1 sends everything through the sink as one fixed relay instead (our foreign
server, Postfix's relayhost). Prints one line per server and the ratio. Needs root, dnsmasq
and postfix."""

import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))

from netrig import NetRig, available  # noqa: E402
from postfix_peer import PostfixPeer  # noqa: E402
from pelum_server import MailServer  # noqa: E402

MESSAGES = int(os.environ.get("MESSAGES", "2000"))
SIZE = int(os.environ.get("SIZE", "4096"))
CHANNELS = 20
DOMAINS = 20
SMART_HOST = os.environ.get("SMART_HOST", "") == "1"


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
        **({"UseForeignServer": "YES", "ForeignServer": "mx.sink.test"} if SMART_HOST else {}),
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


def run_postfix(rig, sink_dir):
    postfix = PostfixPeer(rig, "near", ["127.0.0.1:2525"], smtp_processes=CHANNELS,
                          main={"myhostname": "bench.near.test", "inet_interfaces": "127.0.0.1",
                                "smtp_destination_concurrency_limit": str(CHANNELS),
                                **({"relayhost": "[mx.sink.test]"} if SMART_HOST else {})})
    postfix.start()
    try:
        start = time.monotonic()
        total = inject(rig, 2525)
        return total, wait_sink(sink_dir, total, start)
    finally:
        postfix.stop()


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
        print("(%s)" % ("one smart host" if SMART_HOST else "MX of each domain"))
        print("ratio ours/postfix: %.2f" % (results["ours"] / results["postfix"]))


if __name__ == "__main__":
    main()
