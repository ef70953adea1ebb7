"""Checks FETCH responses written by our writer against what Python's email package reads from
the same messages. Input: lines "FILE<TAB>ITEM<TAB>HEX(response)". Prints each disagreement and
exits 1 when there is one.

Conventions checked (deliberate, beside Python's reading):
- a part without Content-Transfer-Encoding is 7bit;
- section numbers follow IMAP: a message/rfc822 part's sub-parts are those of the message it
  holds, and part 1 of a single-part message is its body (of a message whose own type is
  message/rfc822, part 1 is the encapsulated message and 1.1 that message's first part);
- HEADER and TEXT of a part that is not message/rfc822 address that part's own header and body.
"""
import email
import email._header_value_parser
import email.generator
import email.policy
import email.utils
import io
import os
import re
import sys

# --- A reader of our responses ------------------------------------------------------------

def parse_response(data):
    """'* n FETCH (...)' CRLF -> dict of item label -> value (nested lists, bytes, None)."""
    pos = 0
    m = re.match(rb"\* (\d+) FETCH ", data)
    assert m, data[:40]
    pos = m.end()
    value, pos = parse_value(data, pos)
    assert data[pos:] == b"\r\n", data[pos:]
    items = {}
    for i in range(0, len(value), 2):
        items[value[i].decode() if isinstance(value[i], bytes) else value[i]] = value[i + 1]
    return items


def parse_value(data, pos):
    c = data[pos:pos + 1]
    if c == b"(":
        pos += 1
        out = []
        while data[pos:pos + 1] != b")":
            if data[pos:pos + 1] == b" ":
                pos += 1
                continue
            v, pos = parse_value(data, pos)
            out.append(v)
        return out, pos + 1
    if c == b'"':
        pos += 1
        out = bytearray()
        while data[pos:pos + 1] != b'"':
            if data[pos:pos + 1] == b"\\":
                pos += 1
            out += data[pos:pos + 1]
            pos += 1
        return Str(bytes(out)), pos + 1
    if c == b"{":
        end = data.index(b"}\r\n", pos)
        n = int(data[pos + 1:end])
        start = end + 3
        return Str(data[start:start + n]), start + n
    m = re.compile(rb"[^ ()\r\[]+(\[[^\]]*\](<\d+>)?)?").match(data, pos)
    word = m.group(0)
    if word == b"NIL":
        return None, m.end()
    return word, m.end()


class Str(bytes):
    """A string or literal (bytes stand for atoms)."""


# --- What Python reads ---------------------------------------------------------------------

def raw(msg):
    fp = io.BytesIO()
    email.generator.BytesGenerator(fp, mangle_from_=False, maxheaderlen=0).flatten(msg)
    return fp.getvalue()


def crlf(b):
    return b.replace(b"\n", b"\r\n")


def split_header(b):
    at = b.find(b"\n\n")
    if b.startswith(b"\n"):
        return b"\n", b[1:]
    if at < 0:
        return b + b"\n", b""
    return b[:at + 2], b[at + 2:]


def payload_bytes(part):
    p = part.get_payload()
    return p.encode("utf-8", "surrogateescape") if isinstance(p, str) else raw(part)[len(split_header(raw(part))[0]):]


def is_rfc822(part):
    return part.get_content_type() == "message/rfc822"


def message_parts(m):
    """The parts of a message: its multipart's children, or its single body as part 1 (for
    message/rfc822 that part holds the encapsulated message)."""
    return m.get_payload() if m.is_multipart() and not is_rfc822(m) else [m]


def sub_parts(part):
    if is_rfc822(part):
        return message_parts(part.get_payload(0))
    if part.is_multipart():
        return part.get_payload()
    return None


def resolve(msg, path):
    node, parts = None, message_parts(msg)
    for n in path:
        if parts is None or n > len(parts):
            return None
        node = parts[n - 1]
        parts = sub_parts(node)
    return node


def body_lines(b):
    return b.count(b"\n") + (1 if b and not b.endswith(b"\n") else 0)


def expected_section(msg, text, section):
    """The bytes a BODY[section] should carry, or None for NIL."""
    m = re.fullmatch(r"((?:\d+\.)*\d+)?\.?(MIME|HEADER|TEXT|HEADER\.FIELDS(?:\.NOT)? \(([^)]*)\))?", section)
    path = [int(n) for n in m.group(1).split(".")] if m.group(1) else []
    kind = m.group(2) or ""
    target = msg if not path else resolve(msg, path)
    if target is None:
        return None
    whole = not path
    if path and is_rfc822(target) and kind != "MIME":
        target, whole = target.get_payload(0), True
    if path and target is msg and kind == "" :
        whole = False
    header, body = split_header(raw(target))
    if target is not msg and not is_rfc822(target) and not target.is_multipart():
        body = payload_bytes(target)
    if kind == "":
        return crlf(header + body) if whole else crlf(body)
    if kind == "TEXT":
        return crlf(body)
    if kind in ("MIME", "HEADER"):
        return crlf(header)
    names = [n.lower() for n in m.group(3).split()]
    keep = ".NOT" not in kind
    out, fate = b"", False
    for line in header.split(b"\n")[:-2]:
        if not line.startswith((b" ", b"\t")):
            fate = (line.split(b":")[0].strip().lower().decode() in names) == keep
        if fate:
            out += line + b"\n"
    return crlf(out + b"\n")


def container(msg, section):
    """Whether the section's text holds a multipart body that Python regenerates."""
    path = re.match(r"((?:\d+\.)*\d+)?", section).group(1)
    node = msg if not path else resolve(msg, [int(n) for n in path.split(".")])
    if node is None:
        return False
    if is_rfc822(node):
        node = node.get_payload(0)
    return node.is_multipart() and not section.endswith(("MIME", "HEADER")) and "HEADER.FIELDS" not in section


def unfold(v):
    return re.sub(r"\r?\n", "", v)


def source_routes(value):
    """The adl of each mailbox of an address list ("@a,@b", or None), in order."""
    try:
        parsed, _ = email._header_value_parser.get_address_list(value)
    except Exception:  # noqa: BLE001 - an unreadable list has no routes to compare
        return []
    return [",".join("@" + d for d in m.route) if m.route else None for m in parsed.all_mailboxes]


def expected_envelope(msg):
    def text(name):
        v = msg.get(name)
        return None if v is None else unfold(v)

    def addresses(name):
        values = msg.get_all(name)
        if not values:
            return None
        out = []
        for v in values:
            v = unfold(v)
            groups = email.policy.default.header_factory(name, v).groups
            routes = source_routes(v)
            if any(routes) and sum(len(g.addresses) for g in groups) == len(routes):
                # getaddresses cannot read a source route; the header registry can.
                plain = [(a.display_name or None, routes.pop(0), a.username, a.domain)
                         for g in groups for a in g.addresses]
            else:
                plain = []
                for real, addr in email.utils.getaddresses([v]):
                    if not addr and real:
                        # A name before an empty "<>" shows with an empty mailbox and host.
                        plain.append((real, None, "", ""))
                    elif addr:
                        local, _, domain = addr.rpartition("@") if "@" in addr else (addr, "", "")
                        plain.append((real or None, None, local, domain))
            # A group is its name as a mailbox without host, its members, then an empty
            # address (RFC 3501 7.4.2); the group structure comes from the header registry.
            if sum(len(g.addresses) for g in groups) != len(plain):
                out += plain
                continue
            for g in groups:
                if g.display_name is not None:
                    out.append((None, None, g.display_name, None))
                out += [plain.pop(0) for _ in g.addresses]
                if g.display_name is not None:
                    out.append((None, None, None, None))
        return out or None

    env = [text("Date"), text("Subject"), addresses("From"), addresses("Sender"),
           addresses("Reply-To"), addresses("To"), addresses("Cc"), addresses("Bcc"),
           text("In-Reply-To"), text("Message-Id")]
    if env[2] is not None:
        env[3] = env[3] or env[2]
        env[4] = env[4] or env[2]
    return env


def decode_env(value):
    out = []
    for i, field in enumerate(value):
        if field is None or i not in (2, 3, 4, 5, 6, 7):
            out.append(None if field is None else field.decode("utf-8", "surrogateescape"))
            continue
        out.append([tuple(None if x is None else x.decode("utf-8", "surrogateescape")
                          for x in (a[0], a[1], a[2], a[3])) for a in field])
    return out


def check_structure(part, got, extended, where, problems, path=(), ours=None):
    def note(what, want, have):
        if want != have:
            problems.append(f"{where}: {what}: python {want!r}, ours {have!r}")

    s = lambda v: None if v is None else v.decode("utf-8", "surrogateescape")
    if part.is_multipart() and not is_rfc822(part):
        children = part.get_payload()
        note("parts", len(children), len(got) - (5 if extended else 1))
        for i, child in enumerate(children):
            check_structure(child, got[i], extended, f"{where}.{i + 1}", problems, path + (i + 1,), ours)
        rest = got[len(children):]
        note("subtype", part.get_content_subtype(), s(rest[0]).lower())
        if extended:
            note("parameters", written_parameters(part, "content-type"), pairs(rest[1]))
            check_extension(part, rest[2:], note)
        return
    note("type", part.get_content_maintype(), s(got[0]).lower())
    note("subtype", part.get_content_subtype(), s(got[1]).lower())
    # Every parameter as written; a file name that only the disposition gives is the name too.
    params = written_parameters(part, "content-type")
    if part.get_filename() and not any(n == "name" for n, _ in params):
        params.append(("name", part.get_filename()))
    note("parameters", params, pairs(got[2]))
    cid = part.get("Content-ID")
    # The field's value, brackets and all (RFC 3501's body-fld-id).
    note("id", cid.strip() if cid else None, s(got[3]))
    note("description", field_value(part, "Content-Description"), s(got[4]))
    note("encoding", (part.get("Content-Transfer-Encoding") or "7bit").lower(), s(got[5]).lower())
    if is_rfc822(part):
        inner = part.get_payload(0)
        # Python regenerates a container's text (with a line end after each closing boundary
        # the stored text may not hold): the size is checked against our BODY[part], which is
        # itself checked against Python's text.
        own = path or (1,)  # a top-level message's single body is part 1
        whole = ours(".".join(map(str, own)))
        if whole is not None:
            note("size", len(whole), int(got[6]))
            note("lines", whole.count(b"\n") + (1 if whole and not whole.endswith(b"\n") else 0), int(got[9]))
        note("envelope", expected_envelope(inner), decode_env(got[7]))
        # The encapsulated message's parts are numbered below this one: a multipart's children
        # are path.1, path.2 ..., a single body is path.1.
        inner_path = own if inner.is_multipart() and not is_rfc822(inner) else own + (1,)
        check_structure(inner, got[8], extended, where + ".msg", problems, inner_path, ours)
        ext = got[10:]
    else:
        body = payload_bytes(part)
        note("size", len(crlf(body)), int(got[6]))
        if part.get_content_maintype() == "text":
            note("lines", body_lines(body), int(got[7]))
            ext = got[8:]
        else:
            ext = got[7:]
    if extended:
        note("md5", field_value(part, "Content-MD5"), s(ext[0]))
        check_extension(part, ext[1:], note)


def pairs(got):
    """A parameter list of ours as (lower-case name, value) pairs."""
    s = lambda v: v.decode("utf-8", "surrogateescape")
    return [(s(got[i]).lower(), s(got[i + 1])) for i in range(0, len(got or []), 2)]


def written_parameters(part, header):
    """The parameters of a field in written order, RFC 2231 pieces joined."""
    if part.get(header) is None:
        return []
    def plain(value):
        # Only the quotes come off ("start" values keep their angle brackets).
        if isinstance(value, tuple):
            return email.utils.collapse_rfc2231_value(value)
        if len(value) > 1 and value[0] == value[-1] == '"':
            return re.sub(r"\\(.)", r"\1", value[1:-1])
        return value

    return [(name, plain(value)) for name, value in (part.get_params(header=header, unquote=False) or [])[1:]]


def field_value(part, name):
    v = part.get(name)
    return None if v is None else unfold(v).strip(" \t")


def check_extension(part, ext, note):
    """Disposition, language and location, which both kinds of part end with."""
    s = lambda v: None if v is None else v.decode("utf-8", "surrogateescape")
    if len(ext) < 3:
        note("extension fields", 3, len(ext))
        return
    disp = part.get_content_disposition()
    note("disposition", disp, None if ext[0] is None else s(ext[0][0]).lower())
    if disp is not None and ext[0] is not None:
        params = written_parameters(part, "content-disposition")
        name = part.get_param("name")
        if name and not any(n == "filename" for n, _ in params):
            params.append(("filename", email.utils.collapse_rfc2231_value(name)))
        note("disposition parameters", params, pairs(ext[0][1]))
    language = field_value(part, "Content-Language")
    tags = None if language is None else [t.strip() for t in language.split(",") if t.strip()]
    have = ext[1] if isinstance(ext[1], list) or ext[1] is None else [ext[1]]
    note("language", tags, None if have is None else [s(t) for t in have])
    note("location", field_value(part, "Content-Location"), s(ext[2]))


def normalized(text):
    """A container's text without the line ends Python's generator adds after closing
    boundaries (and at the end)."""
    return re.sub(rb"--\r\n(?:\r\n)+", b"--\r\n", text).rstrip(b"\r\n")


def section_value(items):
    label = next(iter(k for k in items if k.startswith("BODY[")))
    have = items[label]
    return None if have is None else bytes(have)


def main():
    corpus = sys.argv[2]
    problems = []
    responses = {}
    for line in open(sys.argv[1], encoding="utf-8"):
        name, item, hexdata = line.rstrip("\n").split("\t")
        responses[(name, item)] = parse_response(bytes.fromhex(hexdata))
    for (name, item), items in responses.items():
        with open(os.path.join(corpus, name), "rb") as f:
            source = f.read()
        msg = email.message_from_bytes(source, policy=email.policy.compat32)
        where = f"{name} {item}"
        ours = lambda path: section_value(responses[(name, f"BODY[{path}]")]) if (name, f"BODY[{path}]") in responses else None
        if item in ("BODYSTRUCTURE", "BODY"):
            check_structure(msg, items[item], item == "BODYSTRUCTURE", where, problems, (), ours)
        elif item == "ENVELOPE":
            want, have = expected_envelope(msg), decode_env(items[item])
            if want != have:
                problems.append(f"{where}: python {want!r}, ours {have!r}")
        elif item == "RFC822.SIZE":
            if int(items[item]) != len(crlf(source)):
                problems.append(f"{where}: python {len(crlf(source))}, ours {items[item]!r}")
        elif item.startswith("BODY["):
            m = re.fullmatch(r"BODY\[(.*)\](?:<(\d+)\.(\d+)>)?", item)
            want = expected_section(msg, item, m.group(1))
            if m.group(2) is not None and want is not None:
                start, length = int(m.group(2)), int(m.group(3))
                want = want[start:start + length]
            have = section_value(items)
            if want is not None and have is not None and container(msg, m.group(1)):
                want, have = normalized(want), normalized(have)
            if want != have:
                problems.append(f"{where}: python {want!r}, ours {have!r}")
        else:
            problems.append(f"{where}: unknown item")
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
