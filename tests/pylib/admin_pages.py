"""What the tests of the WebAdmin settings and log pages share: the fields of a served form as a
browser would post them, the result line of a page, the table of hostile values and a reader
that finds markup a value could have injected.

    pairs = form_fields(page.text)             # [(name, value), ...] as a browser submits them
    result(page.text)                          # "Updated", "Illegal Parameter Value", or None
    injected(page.text)                        # the elements or attributes a value smuggled in
    body = read_follow(answer, body, port, marker)   # a followed log page read to its end
"""

import html.parser
import re
import threading
import time

from pelum_server import wait_until
from pelum_web import WebClient

# Markup, quotes, carets and a script URL: each must come back as text and run nothing. Each
# sets window.pwned when it runs.
HOSTILE = [
    "<script>window.pwned=1</script>",
    '"><img src=x onerror="window.pwned=1">',
    "' onmouseover='window.pwned=1' x='",
    "^M^U^0^$",
    "javascript:window.pwned=1",
    "</textarea><script>window.pwned=1</script>",
]

RESULT = re.compile(r"<Font color=#[0-9A-F]+>([^<]*)</FONT>", re.I)


def result(text):
    """The text at the page's result marker, or None."""
    found = RESULT.search(text)
    return found.group(1) if found else None


class _Fields(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.pairs = []
        self.select = None
        self.options = []
        self.textarea = None
        self.text = ""
        self.forms = 0

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms += 1
        elif tag == "input":
            kind = (a.get("type") or "text").lower()
            name = a.get("name")
            if name is None or kind in ("submit", "reset", "image", "button"):
                return
            if kind in ("checkbox", "radio"):
                if "checked" in a:
                    self.pairs.append((name, a.get("value", "on")))
            else:
                self.pairs.append((name, a.get("value", "")))
        elif tag == "select":
            self.select = a.get("name")
            self.options = []
        elif tag == "option" and self.select is not None:
            self.options.append((a.get("value"), "selected" in a))
        elif tag == "textarea":
            self.textarea = a.get("name")
            self.text = ""

    def handle_endtag(self, tag):
        if tag == "select" and self.select is not None:
            chosen = [v for v, s in self.options if s] or [v for v, _ in self.options[:1]]
            if chosen:
                self.pairs.append((self.select, chosen[-1]))
            self.select = None
        elif tag == "textarea" and self.textarea is not None:
            # As a browser reads it: a line break right after the tag is not the text's.
            self.pairs.append((self.textarea, self.text.removeprefix("\n")))
            self.textarea = None

    def handle_data(self, data):
        if self.textarea is not None:
            self.text += data


def form_fields(text, skip=("FormToken",)):
    """Every field of the page's forms as (name, value) pairs in page order, as a browser posts
    them: checked boxes only, each menu's selected option, text areas' contents."""
    parser = _Fields()
    parser.feed(text)
    parser.close()
    return [(n, v) for n, v in parser.pairs if n not in skip]


def with_fields(pairs, **changes):
    """The pairs with the named fields replaced (None removes a field); new names are added."""
    out, done = [], set()
    for name, value in pairs:
        if name in changes:
            if name not in done and changes[name] is not None:
                out.append((name, changes[name]))
            done.add(name)
        else:
            out.append((name, value))
    out += [(n, v) for n, v in changes.items() if n not in done and v is not None]
    return out


def field(pairs, name):
    values = [v for n, v in pairs if n == name]
    return values[0] if values else None


class _Injected(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = []

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "img", "iframe", "object", "embed"):
            if not (tag == "img" and dict(attrs).get("src", "").startswith("/logo.gif")):
                self.found.append(tag)
        for name, value in attrs:
            if name.startswith("on") or (name in ("href", "src", "action") and
                                         (value or "").strip().lower().startswith("javascript:")):
                self.found.append("%s %s=%s" % (tag, name, value))
            if name not in ("href", "src", "name", "value", "type", "size", "maxlength", "checked",
                            "selected", "rows", "cols", "method", "action", "align", "valign",
                            "colspan", "rowspan", "border", "cellspacing", "cellpadding", "width",
                            "height", "alt", "style", "lang", "charset", "bgcolor", "color",
                            "disabled", "accept-charset", "enctype", "hidden"):
                self.found.append("%s %s" % (tag, name))


def injected(text):
    """The elements and attributes of the page a value could have smuggled in."""
    parser = _Injected()
    parser.feed(text)
    parser.close()
    return parser.found


def fetched(port, marker):
    """Asks the server for a page named after marker, which its log then names; False when the
    request could not be made."""
    try:
        WebClient(port).get("/%s.html" % marker)
        return True
    except OSError:
        return False


def read_follow(answer, body, port, marker):
    """The body of a followed log page read on to its end while, a second in, a request to the
    port logs marker (an HTTP request names its path in the log)."""
    def later():
        time.sleep(1)
        wait_until(lambda: fetched(port, marker), 20, 0.2)
    thread = threading.Thread(target=later)
    thread.start()
    while True:
        piece = answer.read1(65536)
        if not piece:
            break
        body += piece
    thread.join()
    return body
