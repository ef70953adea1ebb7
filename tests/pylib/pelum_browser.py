"""Headless Chromium for the tests of the web sites, driven over the DevTools protocol on the
pipe Chromium offers (--remote-debugging-pipe: commands on its descriptor 3, answers and events
on 4, JSON texts ended by NUL), with the standard library only. One browser serves a whole test
file; each page() is a fresh tab.

    with Browser() as browser:                    # skips (unittest.SkipTest) without Chromium
        tab = browser.page(authorization=("postmaster", pw))
        status = tab.open("http://127.0.0.1:%d/" % port)   # the document's HTTP status
        html, title = tab.html(), tab.title()
        tab.screenshot("/path/to/file.png")
        problems = tab.errors()                   # console errors, CSP refusals included

A test case that drives tabs takes BrowserChecks among its bases for the checks those tests
share (check_dom, assert_tidy) and saves its screenshots below SHOTS; `tab.wait_for(script)`
polls a tab until the script's value is true.
"""

import base64
import email
import email.policy
import imaplib
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from pelum_server import short_tempdir


# Where the browser tests leave their screenshots.
SHOTS = os.path.join(os.environ.get("PELUM_BUILD_DIR", "/tmp"), "screenshots")


def start_browser_and_sites(cls, browser=None, **sites):
    """Starts a browser (a new one unless given) and the web sites (WebSites with these
    arguments) for a test class, as cls.browser and cls.sites, each stopped by the class's
    cleanups; the screenshots' folder is made."""
    from pelum_web import WebSites
    os.makedirs(SHOTS, exist_ok=True)
    cls.browser = (browser or Browser()).start()
    cls.addClassCleanup(cls.browser.stop)
    cls.sites = WebSites(**sites).start()
    cls.addClassCleanup(cls.sites.stop)


class BrowserError(Exception):
    pass


def dom_probe(made="img[src=x]"):
    """A script whose value (JSON) tells what markup in a value would have made of the DOM:
    scripts, handler attributes, the elements matching made or a <b> reading "bold",
    javascript: links; and all the text the page shows, its fields' values included."""
    return """JSON.stringify({
  scripts: document.querySelectorAll('script').length,
  handlers: Array.from(document.querySelectorAll('*')).filter(
      e => Array.from(e.attributes).some(a => a.name.startsWith('on'))).length,
  made: document.querySelectorAll('%s').length +
        Array.from(document.querySelectorAll('b')).filter(e => e.textContent == 'bold').length,
  javascript: document.querySelectorAll('a[href^="javascript"], [src^="javascript"]').length,
  text: document.body.innerText + '\\n' + Array.from(document.querySelectorAll('input, textarea, option'))
      .map(e => e.value + '\\n' + e.textContent).join('\\n')})""" % made


class BrowserChecks:
    """Checks for a unittest.TestCase that drives tabs; made is what dom_probe counts."""

    made = "img[src=x]"

    def check_dom(self, tab, shown, where):
        """Nothing of the page's values became markup, and every text of shown is on it."""
        probe = json.loads(tab.evaluate(dom_probe(self.made)))
        self.assertEqual((probe["scripts"], probe["handlers"], probe["made"], probe["javascript"]),
                         (0, 0, 0, 0), where)
        for text in shown:
            self.assertIn(text, probe["text"], where)

    def assert_tidy(self, body):
        """tidy -q -e finds no error in the page (warnings pass)."""
        run = subprocess.run(["tidy", "-q", "-e"], input=body, capture_output=True)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))


class WebUserTabs:
    """For a TestCase whose class has browser, sites (pelum_web.WebSites with IMAP) and base (the
    WebUser site's URL), and accounts whose passwords are NAME-pw: a logged-in tab, keyboard
    typing, a menu entry picked, clicks that wait for the next page, an IMAP session, a message
    dropped into the submission folder and the messages a mailbox holds."""

    def imap(self, name):
        box = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"])
        box.login(name, name + "-pw")
        self.addCleanup(box.logout)
        return box

    def logged_in(self, name, password=None):
        tab = self.browser.page()
        self.addCleanup(tab.close)
        self.assertEqual(tab.open(self.base + "/"), 200)
        self.type_into(tab, "#username", name)
        self.type_into(tab, "#password", password if password is not None else name + "-pw")
        tab.evaluate("document.forms[0].submit(); 1")
        tab.wait_for("location.pathname.endsWith('/Hello.html') && document.readyState == 'complete'")
        return tab

    def type_into(self, tab, selector, text):
        """Focuses the field and types the text as a keyboard would, Enter between lines."""
        tab.evaluate("document.querySelector(%r).focus(); document.querySelector(%r).value = ''; 1" % (selector, selector))
        for line_number, line in enumerate(text.split("\n")):
            if line_number:
                tab.send("Input.dispatchKeyEvent", {"type": "keyDown", "key": "Enter", "code": "Enter",
                                                    "windowsVirtualKeyCode": 13, "text": "\r"})
                tab.send("Input.dispatchKeyEvent", {"type": "keyUp", "key": "Enter", "code": "Enter",
                                                    "windowsVirtualKeyCode": 13})
            if line:
                tab.send("Input.insertText", {"text": line})

    def choose_entry(self, tab, selector, label):
        """Picks the menu entry shown with this label, as a click on it would."""
        picked = tab.evaluate(
            "(() => { const s = document.querySelector(%r);"
            " const o = [...s.options].find(o => o.textContent.trim() == %r); if (!o) return false;"
            " s.value = o.value; s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()"
            % (selector, label))
        self.assertTrue(picked, "%s has no entry %s" % (selector, label))

    def click(self, tab, selector, then="true"):
        """Clicks, then waits for the next document (the mark set on this one gone) to get there."""
        tab.evaluate("window.leaving = true; document.querySelector(%r).click(); 1" % selector)
        tab.wait_for("!window.leaving && document.readyState == 'complete' && (%s)" % then)

    def drop(self, text):
        folder = self.sites.server.path("Submitted")
        temporary = os.path.join(folder, "m%f.tmp" % time.time())
        with open(temporary, "wb") as f:
            f.write(text.encode("utf-8"))
        os.rename(temporary, temporary[:-4] + ".sub")

    def messages(self, name, box="INBOX", count=1, timeout=60):
        connection = self.imap(name)
        deadline = time.time() + timeout
        while True:
            connection.select(box)
            numbers = connection.search(None, "ALL")[1][0].split()
            if len(numbers) >= count or time.time() > deadline:
                break
            time.sleep(0.3)
        return [email.message_from_bytes(connection.fetch(n, "(RFC822)")[1][0][1], policy=email.policy.default)
                for n in numbers]


class Browser:
    def __init__(self, binary=None, timeout=60.0, size=(1024, 768), args=()):
        """args: more switches, e.g. "--host-resolver-rules=MAP *.test 127.0.0.1" so that
        pages of a test's domains load without any DNS."""
        self.binary = binary or shutil.which("chromium") or shutil.which("chromium-browser")
        self.timeout = timeout
        self.size = size
        self.extra_args = list(args)
        self.process = None
        self.next_id = 0
        self.buffer = b""
        self.events = []

    # Process ---------------------------------------------------------------------------------
    def start(self):
        if not self.binary:
            raise unittest.SkipTest("no chromium")
        self.profile = tempfile.mkdtemp(prefix="pelum-chromium-")
        commands_r, self.commands = os.pipe()
        self.answers, answers_w = os.pipe()
        args = [self.binary, "--headless=new", "--no-sandbox", "--remote-debugging-pipe",
                "--user-data-dir=" + self.profile, "--disable-gpu", "--no-first-run",
                "--no-default-browser-check", "--disable-extensions", "--disable-sync",
                "--disable-background-networking", "--disable-component-update",
                "--hide-scrollbars", "--mute-audio", "--window-size=%d,%d" % self.size] + \
            self.extra_args + ["about:blank"]
        # The shell puts the pipes on the descriptors the browser reads and writes.
        script = 'exec "$@" 3<&0 4>&1 </dev/null >/dev/null'
        self.log_path = os.path.join(self.profile, "stderr")
        # The browser keeps a unix socket in a folder of its own under TMPDIR, whose path must
        # fit in 108 bytes.
        environment = dict(os.environ, TMPDIR=short_tempdir(60))
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(["/bin/sh", "-c", script, "sh"] + args,
                                            stdin=commands_r, stdout=answers_w, stderr=log,
                                            env=environment)
        os.close(commands_r)
        os.close(answers_w)
        return self

    def stop(self):
        if self.process is None:
            return
        try:
            self.send("Browser.close", timeout=5)
        except (BrowserError, OSError):
            pass
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(10)
        for fd in (self.commands, self.answers):
            try:
                os.close(fd)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # Protocol --------------------------------------------------------------------------------
    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("no answer from chromium in time")
            ready, _, _ = select.select([self.answers], [], [], left)
            if not ready:
                continue
            piece = os.read(self.answers, 1 << 20)
            if not piece:
                raise BrowserError("chromium ended: " + open(self.log_path, "rb").read()[-2000:].decode("latin-1"))
            self.buffer += piece
        text, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(text)

    def send(self, method, params=None, session=None, timeout=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.commands, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise BrowserError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def wait_event(self, method, session=None, predicate=None, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            for i, event in enumerate(self.events):
                if event.get("method") == method and (session is None or event.get("sessionId") == session) \
                        and (predicate is None or predicate(event.get("params", {}))):
                    return self.events.pop(i)
            self.events.append(self._read_message(deadline))

    def page(self, authorization=None, isolated=False):
        """A new tab; isolated: in a browser context of its own, which shares no cookies."""
        return Page(self, authorization, isolated)


class Page:
    """One tab of the browser."""

    def __init__(self, browser, authorization, isolated=False):
        self.browser = browser
        self.context = browser.send("Target.createBrowserContext")["browserContextId"] if isolated else None
        target = browser.send("Target.createTarget", dict(
            {"url": "about:blank"}, **({"browserContextId": self.context} if self.context else {})))["targetId"]
        self.target = target
        self.session = browser.send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for domain in ("Page", "Network", "Log", "Runtime"):
            self.send(domain + ".enable")
        if authorization:
            user, password = authorization
            token = base64.b64encode(("%s:%s" % (user, password)).encode("latin-1")).decode()
            self.send("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})

    def send(self, method, params=None):
        return self.browser.send(method, params, session=self.session)

    def open(self, url):
        """Loads the URL; the HTTP status of its document."""
        browser = self.browser
        browser.events = [e for e in browser.events if e.get("sessionId") != self.session]
        loader = self.send("Page.navigate", {"url": url}).get("loaderId")
        deadline = time.monotonic() + browser.timeout

        def ours(event):
            params = event.get("params", {})
            return event.get("sessionId") == self.session and event.get("method") == "Network.responseReceived" \
                and params.get("type") == "Document" and params.get("loaderId") == loader

        while not any(ours(e) for e in browser.events):
            browser.events.append(browser._read_message(deadline))
        # The tab's last navigation (a click's) may report its load after the list was cleared:
        # only a load that follows this navigation's own document counts.
        at = next(i for i, e in enumerate(browser.events) if ours(e))
        response = browser.events[at]
        browser.events = [e for i, e in enumerate(browser.events) if i > at or (
            i < at and not (e.get("sessionId") == self.session and e.get("method") == "Page.loadEventFired"))]
        browser.wait_event("Page.loadEventFired", self.session)
        return response["params"]["response"]["status"]

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result.get("result", {}).get("value")

    def html(self):
        return self.evaluate("document.documentElement.outerHTML")

    def wait_for(self, expression, seconds=15.0):
        """The expression's first true value, polled; AssertionError when the time runs out."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                value = self.evaluate(expression)
            except BrowserError as error:
                # Asked while the tab was between two documents: ask the next one.
                if "navigated" not in str(error) and "context" not in str(error):
                    raise
                value = None
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("page did not get there: %s at %s" % (expression, self.evaluate("location.href")))

    KEYS = {"Enter": ("Enter", 13, "\r"), "Tab": ("Tab", 9, None), "Space": (" ", 32, " "),
            "ArrowDown": ("ArrowDown", 40, None), "ArrowUp": ("ArrowUp", 38, None)}

    def press(self, key, shift=False):
        """One key as a keyboard sends it (down, then up) to the focused element."""
        name, code, text = self.KEYS[key]
        down = {"type": "keyDown", "key": name, "code": "Space" if key == "Space" else key,
                "windowsVirtualKeyCode": code, "modifiers": 8 if shift else 0}
        if text and not shift:
            down["text"] = text
        self.send("Input.dispatchKeyEvent", down)
        self.send("Input.dispatchKeyEvent", dict(down, type="keyUp", text=""))

    def tab_to(self, selector, shift=False, presses=80):
        """Presses Tab (Shift+Tab) until the element the selector finds has the focus; False
        when it never gets it."""
        for _ in range(presses):
            if self.evaluate("document.activeElement === document.querySelector(%s)" % json.dumps(selector)):
                return True
            self.press("Tab", shift)
        return False

    def title(self):
        return self.evaluate("document.title")

    def webuser_login(self, base, user, password):
        """Logs in by the WebUser login page at base and waits for the session's Hello page."""
        self.open(base + "/")
        self.evaluate("document.getElementById('username').value=%s;document.getElementById('password').value=%s;"
                      "document.forms[0].submit(); 1" % (json.dumps(user), json.dumps(password)))
        # Loaded whole: the location changes before the page's links are there to click.
        self.wait_for("location.pathname.endsWith('/Hello.html') && document.readyState == 'complete'")

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path

    def errors(self):
        """Console errors of the tab so far (a missing favicon aside)."""
        found = []
        for event in list(self.browser.events):
            if event.get("sessionId") != self.session or event.get("method") != "Log.entryAdded":
                continue
            entry = event["params"]["entry"]
            if entry.get("level") == "error" and "favicon.ico" not in entry.get("url", ""):
                found.append(entry.get("text", ""))
        return found

    def close(self):
        self.browser.send("Target.closeTarget", {"targetId": self.target})
        if self.context:
            self.browser.send("Target.disposeBrowserContext", {"browserContextId": self.context})
