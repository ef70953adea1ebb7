"""A small web client for the tests of the WebAdmin and WebUser sites, over http.client only:
Basic authorization, the cookies a site sets, the form token of a served page, URL-encoded and
multipart POSTs, and a source address of its own (127.0.0.x) per client.

    web = WebClient(port, user="postmaster", password=pw)
    page = web.get("/Settings/Access.html")            # a Response: status, reason, headers, text
    page = web.post("/Settings/Access.html", {"Update": "1"}, token=form_token(page.text))
    raw = raw_request(port, b"GET / HTTP/1.0\\r\\n\\r\\n")  # bytes as the server sent them
"""

import base64
import http.client
import re
import socket
import threading
import uuid
import urllib.parse

TOKEN_FIELD = re.compile(r'<INPUT TYPE=hidden NAME="FormToken" VALUE="([0-9a-f]+)">')
# The refresh that answers a WebUser login: the session's ID and its start page.
SESSION_JUMP = re.compile(r'URL=/Session/([^/"]+)/([^"]+)"')


# Values every page shows as text and never runs: markup, attribute breakers, quotes, the
# template caret, a script link.
HOSTILE_TEXTS = ("<script>alert(1)</script>", "\"><img src=x onerror=alert(2)>", "'><b>bold</b>",
                 "^M^D^$ caret", "javascript:alert(3)")


def webuser_login(client, name, password):
    """A login through the WebUser form: the session's folder, "/Session/ID/"."""
    page = client.post("/", {"username": name, "password": password})
    found = SESSION_JUMP.search(page.text)
    assert found is not None, page.text
    return "/Session/%s/" % found.group(1)


def form_token(page_text):
    """The form token the page layer wrote into the page's POST forms, or None."""
    found = TOKEN_FIELD.search(page_text)
    return found.group(1) if found else None


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode("latin-1")).decode("ascii")


class Response:
    def __init__(self, status, reason, headers, body):
        self.status, self.reason, self.headers, self.body = status, reason, headers, body

    @property
    def text(self):
        return self.body.decode("latin-1")

    def header(self, name):
        return self.headers.get(name)

    def __repr__(self):
        return "<Response %d %s>" % (self.status, self.reason)


class WebClient:
    """One site (host, port); each request on a connection of its own (HTTP/1.0)."""

    def __init__(self, port, host="127.0.0.1", user=None, password=None, source=None,
                 host_header=None, timeout=30):
        self.port, self.host, self.source, self.timeout = port, host, source, timeout
        self.user, self.password = user, password
        self.host_header = host_header
        self.cookies = {}

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection(
            self.host, self.port, timeout=self.timeout,
            source_address=(self.source, 0) if self.source else None)
        send = {}
        if self.user is not None:
            send["Authorization"] = basic(self.user, self.password or "")
        if self.cookies:
            send["Cookie"] = "; ".join("%s=%s" % item for item in self.cookies.items())
        send.update(headers or {})
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            connection.putheader("Host", self.host_header or "%s:%d" % (self.host, self.port))
            for name, value in send.items():
                connection.putheader(name, value)
            if body is not None:
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            answer = connection.getresponse()
            data = answer.read()
            headers = {name: value for name, value in answer.getheaders()}
            for value in answer.msg.get_all("Set-Cookie") or []:
                name, _, rest = value.partition("=")
                self.cookies[name.strip()] = rest.split(";")[0]
            return Response(answer.status, answer.reason, headers, data)
        finally:
            connection.close()

    def get(self, path, headers=None):
        return self.request("GET", path, headers=headers)

    def head(self, path, headers=None):
        return self.request("HEAD", path, headers=headers)

    def post(self, path, fields, token=None, files=None, headers=None, multipart=False):
        """A form POST: URL-encoded, or multipart/form-data when files ({name: (filename,
        bytes)}) are given or multipart is set; token adds the FormToken field. fields: a
        dict, or a list of (name, value) pairs for a form that repeats a name."""
        fields = list(fields.items()) if isinstance(fields, dict) else list(fields)
        if token is not None:
            fields.append(("FormToken", token))
        send = dict(headers or {})
        files = files or {}
        if files or multipart:
            boundary = uuid.uuid4().hex
            parts = []
            for name, value in fields:
                parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (
                    boundary.encode(), name.encode(), str(value).encode("latin-1")))
            for name, (filename, data) in files.items():
                parts.append(b"--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                             b"Content-Type: application/octet-stream\r\n\r\n%s\r\n" % (
                                 boundary.encode(), name.encode(), filename.encode(), data))
            body = b"".join(parts) + b"--%s--\r\n" % boundary.encode()
            send["Content-Type"] = "multipart/form-data; boundary=" + boundary
        else:
            body = urllib.parse.urlencode(fields, doseq=True).encode("latin-1")
            send["Content-Type"] = "application/x-www-form-urlencoded"
        return self.request("POST", path, body=body, headers=send)

    def form(self, path, fields, files=None):
        """GET the page, then POST the fields with the token the page carried."""
        page = self.get(path)
        return self.post(path, fields, token=form_token(page.text), files=files)

    def submit(self, path, changes=None, button=None):
        """As a browser submits the page's first POST form: GET the page, take every field it
        would send (text, hidden, checked boxes and radios, selected options, text areas; no
        buttons), apply changes (name: value, a list for repeated fields, None to leave the
        field out), add the clicked button and POST."""
        page = self.get(path)
        fields = form_fields(page.text)
        for name, value in (changes or {}).items():
            fields.pop(name, None)
            if value is not None:
                fields[name] = value
        if button:
            fields[button] = button
        return self.post(path, fields, token=fields.pop("FormToken", None))


def form_fields(page_text):
    """{name: value or [values]} of what the first POST form of the page sends as it stands."""
    from html.parser import HTMLParser

    class Reader(HTMLParser):
        def __init__(self):
            super().__init__(convert_charrefs=True)
            self.fields, self.inside, self.select, self.area, self.done = [], False, None, None, False
            self.options = []

        def handle_starttag(self, tag, attrs):
            a = dict(attrs)
            if tag == "form" and not self.done and (a.get("method") or "").lower() == "post":
                self.inside = True
            if not self.inside:
                return
            kind = (a.get("type") or "text").lower()
            if tag == "input" and "name" in a and "disabled" not in a:
                if kind in ("checkbox", "radio"):
                    if "checked" in a:
                        self.fields.append((a["name"], a.get("value", "on")))
                elif kind not in ("submit", "reset", "button", "image", "file"):
                    self.fields.append((a["name"], a.get("value", "")))
            elif tag == "select" and "name" in a:
                self.select, self.options = a["name"], []
            elif tag == "option" and self.select is not None:
                self.options.append((a.get("value", ""), "selected" in a))
            elif tag == "textarea" and "name" in a and "disabled" not in a:
                self.area = [a["name"], ""]

        def handle_endtag(self, tag):
            if tag == "select" and self.select is not None:
                chosen = [v for v, on in self.options if on] or [v for v, _ in self.options[:1]]
                if chosen:
                    self.fields.append((self.select, chosen[0]))
                self.select = None
            elif tag == "textarea" and self.area is not None:
                self.fields.append((self.area[0], self.area[1].removeprefix("\n")))
                self.area = None
            elif tag == "form" and self.inside:
                self.inside, self.done = False, True

        def handle_data(self, data):
            if self.area is not None:
                self.area[1] += data

    reader = Reader()
    reader.feed(page_text)
    out = {}
    for name, value in reader.fields:
        if name in out:
            out[name] = (out[name] if isinstance(out[name], list) else [out[name]]) + [value]
        else:
            out[name] = value
    return out


def raw_request(port, data, host="127.0.0.1", source=None, half_close=False, timeout=20):
    """Sends bytes as they are and returns everything the server sends until it closes."""
    sock = socket.socket()
    if source:
        sock.bind((source, 0))
    sock.settimeout(timeout)
    sock.connect((host, port))
    try:
        sock.sendall(data)
        if half_close:
            sock.shutdown(socket.SHUT_WR)
        out = b""
        while True:
            try:
                piece = sock.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not piece:
                break
            out += piece
        return out
    finally:
        sock.close()


class ConnectionCounter:
    """A listener on address:port (0: a free one, in .port) that counts the connections it is
    offered and closes each: proof that the server called, or did not."""

    def __init__(self, address, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self.sock.listen(5)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                connection, _ = self.sock.accept()
            except OSError:
                continue
            self.count += 1
            connection.close()

    def close(self):
        self.running = False
        self.thread.join(5)
        self.sock.close()


def split_response(raw):
    """(status, {lower-case name: value}, body) of raw response bytes."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/") else 0
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return status, fields, body


def postmaster_commands(session, password, commands):
    """Logs the PWD session (a pelum_pwd.PWDLines) in as the postmaster in the inline mode and
    runs each command, which must answer "200 OK"; closes the session."""
    try:
        assert session.ask("USER postmaster").startswith("300 ")
        assert session.ask("PASS " + password).startswith("200 ")
        assert session.ask("INLINE").startswith("200 ")
        for command in commands:
            reply = session.ask(command)
            assert reply == "200 OK", (command, reply)
    finally:
        session.close()


class WebSites:
    """The real server with both sites on free ports of 127.0.0.1, each with a plain and a
    secure port (`admin`, `admin_secure`, `user`, `user_secure`), and a PWD port for set-up
    commands run as the postmaster (`cli`). `password` is the postmaster's; `base` puts the
    server's base where the test wants it."""

    def __init__(self, args=(), log_all=True, modules=(), base=None):
        from pelum_server import MailServer, free_port
        self.server = MailServer(base=base, args=args, log_all=log_all)
        self.admin, self.admin_secure = free_port(), free_port()
        self.user, self.user_secure = free_port(), free_port()
        self.pwd = free_port()
        # Other modules listening on 127.0.0.1 ({"SMTP": {more settings}, "IMAP": {}}): their
        # ports by name.
        self.modules = dict(modules)
        self.ports = {module: free_port() for module in self.modules}
        self.password = None

    def start(self):
        server = self.server
        server.start()
        server.stop()
        self.password = server.first_password()
        assert self.password, "the first start made no postmaster"

        def ports(plain, secure, channels):
            return {"MaxInputChannels": str(channels), "Ports": [
                {"PortNumber": str(plain), "PortAddress": "127.0.0.1"},
                {"PortNumber": str(secure), "PortAddress": "127.0.0.1", "InitialSecurity": "on"}]}
        server.write_settings("HTTP", {"AdminListener": ports(self.admin, self.admin_secure, 20),
                                       "UserListener": ports(self.user, self.user_secure, 20)})
        server.write_settings("PWD", {"Listener": {"MaxInputChannels": "5", "Ports": [
            {"PortNumber": str(self.pwd), "PortAddress": "127.0.0.1"}]}})
        for module, port in self.ports.items():
            server.write_settings(module, dict(self.modules[module], Listener={
                "MaxInputChannels": "10", "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}))
        self._started()
        return self

    def _started(self):
        """Starts the server and waits until every listener of the test holds its port (in this
        run: after a restart the log still holds the last run's lines)."""
        mark = self.server.log_mark()
        self.server.start()
        for module, port in (("PWD", self.pwd), ("HTTP", self.admin), ("HTTP", self.admin_secure),
                             ("HTTP", self.user), ("HTTP", self.user_secure)) + tuple(self.ports.items()):
            accepting = r"%s .*accepting connections on port %d\(" % (module, port)
            if not self.server.wait_for_log(accepting, 30, since=mark):
                raise AssertionError("%s did not listen on port %d" % (module, port))

    def restart(self):
        self.server.stop()
        self._started()

    def cli(self, *commands):
        """Each command as the postmaster; every one must answer "200 OK"."""
        from pelum_pwd import PWDLines
        postmaster_commands(PWDLines(self.pwd), self.password, commands)

    def value(self, command):
        """What one command answers, asked as the postmaster."""
        from pelum_pwd import PWDAdmin
        session = PWDAdmin(self.pwd, "postmaster", self.password)
        try:
            return session.value(command)
        finally:
            session.close()

    def stop(self):
        try:
            self.server.stop()
        finally:
            self.server.cleanup()
