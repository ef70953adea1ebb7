"""The server's text property list in tests: strings, lists and dicts, to text and back.

    write_plist(path, {"LogLevel": "5", "Listen": [{"port": "2525"}]})
    read_plist(path) -> the same structure (every atom is a str)
"""

import re

_ATOM = re.compile(r"^[A-Za-z0-9.\-@_\x80-\xff]+$")


def plist_text(value):
    if isinstance(value, dict):
        return "{" + "".join(" %s = %s;" % (plist_text(k), plist_text(v))
                             for k, v in value.items()) + " }"
    if isinstance(value, (list, tuple)):
        return "(" + ", ".join(plist_text(v) for v in value) + ")"
    text = str(value)
    if _ATOM.match(text):
        return text
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def write_plist(path, value):
    with open(path, "w", encoding="latin-1") as f:
        f.write(plist_text(value) + "\n")


class PlistError(ValueError):
    pass


def parse_plist(text):
    value, pos = _parse(text, _skip(text, 0))
    if _skip(text, pos) != len(text):
        raise PlistError("trailing data at %d" % pos)
    return value


def read_plist(path):
    with open(path, encoding="latin-1") as f:
        return parse_plist(f.read())


def _skip(text, pos):
    while pos < len(text) and text[pos] in " \t\r\n":
        pos += 1
    return pos


def _expect(text, pos, char):
    pos = _skip(text, pos)
    if pos >= len(text) or text[pos] != char:
        raise PlistError("expected %r at %d" % (char, pos))
    return pos + 1


def _parse(text, pos):
    pos = _skip(text, pos)
    if pos >= len(text):
        raise PlistError("unexpected end")
    c = text[pos]
    if c == "{":
        result, pos = {}, _skip(text, pos + 1)
        while text[pos:pos + 1] != "}":
            key, pos = _parse(text, pos)
            pos = _expect(text, pos, "=")
            result[key], pos = _parse(text, pos)
            pos = _skip(text, _expect(text, pos, ";"))
        return result, pos + 1
    if c == "(":
        result, pos = [], _skip(text, pos + 1)
        while text[pos:pos + 1] != ")":
            item, pos = _parse(text, pos)
            result.append(item)
            pos = _skip(text, pos)
            if text[pos:pos + 1] == ",":
                pos = _skip(text, pos + 1)
        return result, pos + 1
    if c == '"':
        # The server writes a line feed as \e, other control bytes as three decimal digits, and
        # a long text as quoted parts one after the other.
        out = []
        while text[pos:pos + 1] == '"':
            pos += 1
            while pos < len(text) and text[pos] != '"':
                if text[pos] == "\\" and pos + 1 < len(text):
                    pos += 1
                    if text[pos:pos + 3].isdigit() and len(text[pos:pos + 3]) == 3:
                        out.append(chr(int(text[pos:pos + 3])))
                        pos += 2
                    else:
                        out.append({"n": "\n", "e": "\n", "t": "\t", "r": "\r"}.get(text[pos], text[pos]))
                else:
                    out.append(text[pos])
                pos += 1
            if pos >= len(text):
                raise PlistError("unclosed string")
            pos += 1
            if text[pos:pos + 1] == "\t":
                break
            after = _skip(text, pos)
            if text[after:after + 1] != '"':
                break
            pos = after
        return "".join(out), pos
    m = re.compile(r"[A-Za-z0-9.\-@_\x80-\xff]+").match(text, pos)
    if not m:
        raise PlistError("unexpected %r at %d" % (c, pos))
    return m.group(0), m.end()
