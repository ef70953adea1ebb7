#!/usr/bin/env python3
"""The WebAdmin LogList page over a log folder of many files.

For each count in COUNTS (3000,12000) the log folder gets that many small dated files; the
page is fetched a few times and the best time printed with the time per file, which should
stay about the same as the count grows. Usage: log_list_bench.py [BUILD_DIR]; COUNTS and
ROUNDS (3) override.
"""
import datetime
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "pylib"))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
os.environ.setdefault("MAILSERVER", os.path.join(build, "mailserver"))

from pelum_web import WebClient, WebSites  # noqa: E402

COUNTS = [int(c) for c in os.environ.get("COUNTS", "3000,12000").split(",")]
ROUNDS = int(os.environ.get("ROUNDS", "3"))


def run(count):
    sites = WebSites(log_all=False).start()
    try:
        logs = sites.server.path("SystemLogs")
        start = datetime.datetime(2001, 1, 1)
        for i in range(count):
            name = (start + datetime.timedelta(hours=i)).strftime("%Y-%m-%d_%H-%M")
            with open(os.path.join(logs, name + ".log"), "w") as f:
                f.write("x" * (i % 3000) + "\n")
        admin = WebClient(sites.admin, user="postmaster", password=sites.password)
        best = None
        for _ in range(ROUNDS):
            began = time.perf_counter()
            page = admin.get("/Monitors/LogList.html")
            elapsed = time.perf_counter() - began
            assert page.status == 200 and page.text.count("<TR><TH>") >= count, page.status
            best = elapsed if best is None else min(best, elapsed)
        print("%6d files: %7.3f s, %6.1f us per file, %d bytes"
              % (count, best, best * 1e6 / count, len(page.text)))
    finally:
        sites.stop()


if __name__ == "__main__":
    for count in COUNTS:
        run(count)
