#!/usr/bin/env python3
"""WebUser sessions on the real server: N logins by the login form (8 clients at once), the
time of a session request (median and p99 of 300 GETs of the Hello page, spread over the open
sessions) with 10 sessions open and with N open, then the time-out set to one minute on the
settings page: prints when the open sessions began to go and when they reached 0, beside the
time the logins took (each pass of the time-out thread closes every session overdue by then).
Usage: webuser_sessions.py [BUILD_DIR] [SESSIONS]   (default build, 10000)"""

import concurrent.futures
import os
import random
import re
import statistics
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "pylib"))
build = sys.argv[1] if len(sys.argv) > 1 else "build"
count = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
os.environ.setdefault("MAILSERVER", os.path.abspath(os.path.join(build, "mailserver")))
from pelum_web import WebClient, WebSites, form_token  # noqa: E402

JUMP = re.compile(r'URL=/Session/([^/"]+)/')


def login(port):
    client = WebClient(port)
    page = client.post("/", {"username": "ann", "password": "ann-pw"})
    found = JUMP.search(page.text)
    if not found:
        raise RuntimeError(page.text[:300])
    return found.group(1), dict(client.cookies)


def request_times(port, sessions, n=300):
    times = []
    for _ in range(n):
        sid, cookies = random.choice(sessions)
        client = WebClient(port)
        client.cookies = cookies
        start = time.perf_counter()
        page = client.get("/Session/%s/Hello.html" % sid)
        times.append((time.perf_counter() - start) * 1000)
        if page.status != 200 or "Hello" not in page.text:
            raise RuntimeError("session lost")
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def open_sessions(admin):
    page = admin.get("/Monitors/WebUser.html").text
    return int(re.search(r"Open sessions: (\d+)\.", page).group(1))


def main():
    sites = WebSites(log_all=False).start()
    try:
        sites.cli("CREATEACCOUNT ann {Password = ann-pw;}")
        admin = WebClient(sites.admin, user="postmaster", password=sites.password)
        port = sites.user
        first = [login(port) for _ in range(10)]
        few = request_times(port, first)
        started = time.time()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            rest = list(pool.map(lambda _: login(port), range(count - 10)))
        logins = time.time() - started
        many = request_times(port, first + rest)
        print("%d logins in %.1f s (%.0f per second); open sessions: %d" % (count, logins, (count - 10) / logins,
                                                                           open_sessions(admin)))
        print("session request with %5d open: median %.2f ms, p99 %.2f ms" % (10, few[0], few[1]))
        print("session request with %5d open: median %.2f ms, p99 %.2f ms (ratio %.2f)"
              % (count, many[0], many[1], many[0] / few[0]))

        page = admin.get("/Settings/WebUser.html")
        answer = admin.post("/Settings/WebUser.html",
                            {"Update": "1", "Timeout": "60", "MaxSessions": "100000", "LogLevel": "3",
                             "PersonalWebSitePrefix": "~", "SystemCGIDirectory": "", "FileExtensions": "0",
                             "e000000": "htm", "m000000": "text/html"}, token=form_token(page.text))
        assert "Updated" in answer.text, answer.text[:500]
        last_use = time.time()
        deadline = last_use + 240
        first_gone = None
        while time.time() < deadline:
            left = open_sessions(admin)
            if left < count and first_gone is None:
                first_gone = time.time()
            if left == 0:
                break
            time.sleep(0.2)
        print("open sessions from %d to 0 between %.1f s and %.1f s after the time-out was set "
              "(the logins took %.1f s)" % (count, first_gone - last_use, time.time() - last_use, logins))
    finally:
        sites.stop()


if __name__ == "__main__":
    main()
