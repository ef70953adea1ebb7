"""A private network namespace joined to the host by a veth pair, for tests whose client must
come from an address of its own:

    pair = VethPair("mytest%d" % os.getpid(), "10.231.7.1", "10.231.7.2")
    pair.up()      # raises when it cannot be made; pair.down() removes what was made
    subprocess.run(pair.inside([sys.executable, "-c", CLIENT, pair.ours, ...]))

The host end holds `ours` (the server listens there too), the namespace end `outside`. Needs
root and `ip`; `available()` tells."""

import os
import shutil
import subprocess


def available():
    return os.geteuid() == 0 and shutil.which("ip") is not None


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
