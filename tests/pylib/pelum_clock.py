"""A server's own wall clock, stepped from the test: Debian's libfaketime preloaded into the
server alone, reading an offset from a file on every call. The machine's clock is never touched
and the monotonic clock runs on unstepped, as it does when NTP or an operator steps the time.

    clock = SteppedClock(folder)
    server = MailServer(env=clock.env())
    clock.step(-3600)                         # the server's clock goes back an hour
"""

import os
import shutil
import tempfile

LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"


def available():
    return os.path.exists(LIBRARY)


class SteppedClock:
    def __init__(self, folder=None):
        """Without a folder the clock keeps its file in a temporary one, gone at remove()."""
        self.owned = folder is None
        if self.owned:
            folder = tempfile.mkdtemp(prefix="pelum-clock-")
        self.folder = folder
        self.path = os.path.join(folder, "faketime")
        self.step(0)

    def remove(self):
        if self.owned:
            shutil.rmtree(self.folder, ignore_errors=True)

    def env(self):
        return {"LD_PRELOAD": LIBRARY, "FAKETIME_TIMESTAMP_FILE": self.path, "FAKETIME_NO_CACHE": "1",
                "FAKETIME_DONT_FAKE_MONOTONIC": "1"}

    def step(self, seconds):
        """Sets the server's clock to the true time plus seconds, at once for every thread."""
        temporary = self.path + ".tmp"
        with open(temporary, "w") as f:
            f.write("%+ds\n" % int(seconds))
        os.rename(temporary, self.path)
