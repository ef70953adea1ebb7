"""A private network namespace joined to the host by a veth pair, for tests whose client must
come from an address of its own:

    net = free_net("10.231")   # "10.231.k", no other test's on this host
    pair = VethPair("mytest%d" % os.getpid(), net + ".1", net + ".2")
    pair.up()      # raises when it cannot be made; pair.down() removes what was made
    subprocess.run(pair.inside([sys.executable, "-c", CLIENT, pair.ours, ...]))

The host end holds `ours` (the server listens there too), the namespace end `outside`. Needs
root and `ip`; `available()` tells."""

import fcntl
import os
import re
import shutil
import subprocess
import sys

# Every test on the host, of every tree, picks its networks in one host namespace.
_CLAIMS = "/tmp/pelum-nets"
_held = []


def available():
    return os.geteuid() == 0 and shutil.which("ip") is not None


def _host_networks():
    """The host's addresses and routes, as `ip` prints them."""
    if not available():
        return ""
    return "".join(subprocess.run(["ip", "-4", "-o"] + what, capture_output=True, text=True,
                                  timeout=30).stdout
                   for what in (["addr", "show"], ["route", "show", "table", "all"]))


def free_net(base):
    """A network "base.k" (its .0/24) that no test running on this host holds and that the
    host neither routes nor has an address in; it stays this process's until it ends. Tests
    of several trees run at once here, and a killed run leaves its pair and routes behind: a
    network taken from the process number alone could be one of those, and its route or its
    replies would go to the other namespace."""
    os.makedirs(_CLAIMS, exist_ok=True)
    start = os.getpid() % 250
    for step in range(250):
        net = "%s.%d" % (base, (start + step) % 250)
        claim = os.open(os.path.join(_CLAIMS, net), os.O_RDWR | os.O_CREAT, 0o666)
        try:
            fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(claim)
            continue
        if re.search(r"(?<![\d.])%s\." % re.escape(net), _host_networks()):
            os.close(claim)
            continue
        _held.append(claim)
        return net
    raise RuntimeError("no free network under %s" % base)


def _run(*command):
    subprocess.run(command, check=True, capture_output=True, timeout=30)


class VethPair:
    def __init__(self, name, ours, outside):
        self.name, self.ours, self.outside = name, ours, outside

    def up(self):
        ns = self.name
        # The name carries the process number: a pair under it is a killed run's leftover.
        self.down()
        _run("ip", "netns", "add", ns)
        _run("ip", "link", "add", ns + "a", "type", "veth", "peer", "name", ns + "b")
        _run("ip", "link", "set", ns + "b", "netns", ns)
        _run("ip", "addr", "add", self.ours + "/30", "dev", ns + "a")
        _run("ip", "link", "set", ns + "a", "up")
        _run("ip", "netns", "exec", ns, "ip", "addr", "add", self.outside + "/30", "dev", ns + "b")
        _run("ip", "netns", "exec", ns, "ip", "link", "set", ns + "b", "up")
        _run("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")

    def down(self):
        subprocess.run(["ip", "link", "del", self.name + "a"], capture_output=True, timeout=30)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30)

    def inside(self, command):
        """The command line that runs command in the namespace."""
        return ["ip", "netns", "exec", self.name] + list(command)

    def run_python(self, script, *args, timeout=300):
        """Runs the Python text script in the namespace with args and answers what it printed;
        a failed run fails the test with its error output."""
        result = subprocess.run(self.inside([sys.executable, "-c", script, *args]), capture_output=True,
                                text=True, timeout=timeout)
        assert result.returncode == 0, result.stderr
        return result.stdout
