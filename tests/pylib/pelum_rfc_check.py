"""Strict checks of a message the server wrote itself: header syntax (RFC 5322 field names, dates,
message identifiers, address lists, line lengths, no raw 8-bit, CR LF only once converted), MIME
structure (boundaries, transfer encodings) and delivery-status fields (RFC 3464), read with
Python's email package under a policy that raises on every defect.

    problems = message_problems(raw)          # [] when the message is sound
    problems = dsn_problems(raw)              # the same, plus the report's own grammar
"""

import email
import email.policy
import email.utils
import re

STRICT = email.policy.default.clone(raise_on_defect=True)

# RFC 5322 date-time, without the obsolete forms.
_DAY = r"(?:Mon|Tue|Wed|Thu|Fri|Sat|Sun)"
_MONTH = r"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)"
DATE_TIME = re.compile(r"^(?:%s, )?\d{1,2} %s \d{4} \d\d:\d\d(?::\d\d)? [+-]\d{4}$" % (_DAY, _MONTH))
# msg-id with a dot-atom (or bracketed) right side and a dot-atom left side.
_ATEXT = r"[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]"
_DOT_ATOM = r"%s+(?:\.%s+)*" % (_ATEXT, _ATEXT)
MSG_ID = re.compile(r"^<%s@(?:%s|\[[^\[\]\\]*\])>$" % (_DOT_ATOM, _DOT_ATOM))
ENCODED_WORD = re.compile(rb"=\?[^?\s]+\?[QqBb]\?[^?\s]*\?=")
FIELD_NAME = re.compile(rb"^[\x21-\x39\x3b-\x7e]+$")
ADDRESS_FIELDS = ("from", "sender", "reply-to", "to", "cc", "bcc", "resent-from", "resent-sender",
                  "resent-to", "resent-cc")
ONCE_FIELDS = ("date", "from", "sender", "reply-to", "to", "cc", "bcc", "message-id",
               "in-reply-to", "references", "subject")
BOUNDARY = re.compile(r"^[0-9A-Za-z'()+_,./:=? -]*[0-9A-Za-z'()+_,./:=?-]$")
# The from-part of a Received field: a host name or an address literal (RFC 5321 4.4).
_LABEL = r"[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?"
RECEIVED_FROM = re.compile(r"^(?:%s(?:\.%s)*|\[[^\[\]\\\s]+\])$" % (_LABEL, _LABEL))
STATUS = re.compile(r"^[245]\.\d{1,3}\.\d{1,3}$")
ACTIONS = ("failed", "delayed", "delivered", "relayed", "expanded")


def crlf(raw):
    """The text with every line ended by CR LF (a mailbox keeps LF only)."""
    return raw.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def header_block(raw):
    end = raw.find(b"\r\n\r\n")
    return raw if end < 0 else raw[:end + 2]


def _word_decodes(word):
    """Whether an encoded word's text is whole in its charset: readers decode every word alone
    (RFC 2047 6.2), so none may split a character or leave ISO-2022 text shifted in."""
    import base64
    import binascii
    import codecs
    import quopri
    charset, coding, text = word[2:-2].split(b"?", 2)
    charset = charset.split(b"*")[0].decode("ascii", "replace")
    try:
        codecs.lookup(charset)
    except LookupError:
        return True
    try:
        data = base64.b64decode(text, validate=True) if coding in b"Bb" else \
            quopri.decodestring(text.replace(b"_", b" "), header=True)
        data.decode(charset)
    except (binascii.Error, UnicodeDecodeError, ValueError):
        return False
    if charset.lower().startswith("iso-2022") and (data.rfind(b"\x1b$") > data.rfind(b"\x1b(") or data.count(b"\x0e") > data.count(b"\x0f")):
        return False
    return True


def _field_problems(raw, where):
    problems = []
    lines = header_block(raw).split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    for n, line in enumerate(lines):
        if len(line) > 998:
            problems.append("%s: header line %d is %d bytes long" % (where, n, len(line)))
        if any(b >= 0x80 for b in line):
            problems.append("%s: raw 8-bit in header line %r" % (where, line[:80]))
        if any(b < 32 and b not in (0, 9, 13) for b in line):
            problems.append("%s: a control byte in header line %r" % (where, line[:80]))
        for word in ENCODED_WORD.findall(line):
            if len(word) > 75:
                problems.append("%s: an encoded word of %d characters: %r" % (where, len(word), word[:40]))
            if not _word_decodes(word):
                problems.append("%s: an encoded word that does not decode on its own: %r" % (where, word[:80]))
        if b"\r" in line or b"\0" in line:
            problems.append("%s: bare CR or NUL in header line %r" % (where, line[:80]))
        if line[:1] in (b" ", b"\t"):
            if n == 0:
                problems.append("%s: the header opens with a continuation line" % where)
            elif not line.strip():
                problems.append("%s: a folded line holds only blanks" % where)
            continue
        name = line.split(b":", 1)[0]
        if b":" not in line or not FIELD_NAME.match(name):
            problems.append("%s: not a header field: %r" % (where, line[:80]))
    return problems


def _unfolded(value):
    return re.sub(r"\r?\n[ \t]", " ", str(value)).strip()


def comments_balanced(text):
    """Whether every comment of a structured field value closes, quoted pairs and quoted
    strings taken into account (RFC 5322 3.2.2)."""
    depth, quoted, i = 0, False, 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == '"' and depth == 0:
            quoted = not quoted
        elif not quoted and c == "(":
            depth += 1
        elif not quoted and c == ")":
            depth -= 1
            if depth < 0:
                return False
        i += 1
    return depth == 0 and not quoted


def _header_value_problems(message, where):
    problems = []
    counts = {}
    for name, value in message.raw_items() if hasattr(message, "raw_items") else message.items():
        key = name.lower()
        counts[key] = counts.get(key, 0) + 1
        text = _unfolded(value)
        if key in ("date", "resent-date") and not DATE_TIME.match(text):
            problems.append("%s: %s is not an RFC 5322 date-time: %r" % (where, name, text))
        if key == "received":
            if not comments_balanced(text):
                problems.append("%s: a comment of Received does not close: %r" % (where, text))
            words = text.split(None, 2)
            if words and words[0].lower() == "from":
                host = words[1].split("(", 1)[0] if len(words) > 1 else ""
                if not RECEIVED_FROM.match(host):
                    problems.append("%s: Received from %r is no host name or address literal" % (where, host))
            stamp = text.rpartition(";")[2].strip()
            if ";" not in text or not DATE_TIME.match(stamp):
                problems.append("%s: Received ends without an RFC 5322 date-time: %r" % (where, text))
        if key in ("message-id", "resent-message-id") and not MSG_ID.match(text):
            problems.append("%s: %s is not a msg-id: %r" % (where, name, text))
        if key in ("in-reply-to", "references"):
            for word in text.split():
                if not MSG_ID.match(word):
                    problems.append("%s: %s holds %r, not a msg-id" % (where, name, word))
        if key in ADDRESS_FIELDS:
            try:
                parsed = STRICT.header_factory(name, text)
                if parsed.defects:
                    problems.append("%s: %s %r: %s" % (where, name, text, parsed.defects))
            except Exception as e:  # a defect raised by the strict policy
                problems.append("%s: %s %r: %r" % (where, name, text, e))
    for key in ONCE_FIELDS:
        if counts.get(key, 0) > 1:
            problems.append("%s: %d %s fields" % (where, counts[key], key))
    return problems


def _part_problems(part, raw, where):
    problems = []
    if part.defects:
        problems.append("%s: defects %s" % (where, part.defects))
    if part.get_content_maintype() == "multipart":
        boundary = part.get_boundary()
        if not boundary:
            problems.append("%s: multipart without boundary" % where)
        elif len(boundary) > 70 or not BOUNDARY.match(boundary):
            problems.append("%s: boundary %r breaks RFC 2046 (1-70 bchars)" % (where, boundary))
        elif not re.search(rb"(?m)^--" + re.escape(boundary.encode()) + rb"--\r?$", raw):
            problems.append("%s: no closing boundary line" % where)
        for n, sub in enumerate(part.get_payload()):
            problems += _part_problems(sub, raw, "%s.%d" % (where, n + 1))
        return problems
    cte = (part.get("Content-Transfer-Encoding") or "7bit").strip().lower()
    payload = part.get_payload(decode=False)
    if isinstance(payload, list):  # message/rfc822 and delivery-status
        for n, sub in enumerate(payload):
            problems += _part_problems(sub, raw, "%s.%d" % (where, n + 1))
        return problems
    body = payload.encode("utf-8", "surrogateescape") if isinstance(payload, str) else payload
    if cte == "7bit" and any(b >= 0x80 for b in body):
        problems.append("%s: 8-bit bytes in a 7bit part" % where)
    if cte in ("7bit", "8bit") and any(len(line) > 998 for line in body.split(b"\n")):
        problems.append("%s: a body line over 998 bytes in a %s part" % (where, cte))
    if cte not in ("7bit", "8bit", "binary", "quoted-printable", "base64"):
        problems.append("%s: unknown transfer encoding %r" % (where, cte))
    return problems


def parse(raw):
    return email.message_from_bytes(crlf(raw), policy=email.policy.compat32)


def message_problems(raw, where="message"):
    """Every fault found in the message text raw (LF or CR LF line ends)."""
    raw = crlf(raw)
    problems = _field_problems(raw, where)
    try:
        strict = email.message_from_bytes(raw, policy=STRICT)
        problems += _part_problems(strict, raw, where)
    except Exception as e:
        problems.append("%s: the strict parser refuses it: %r" % (where, e))
    problems += _header_value_problems(parse(raw), where)
    if raw.count(b"\r\n") != raw.count(b"\n"):
        problems.append("%s: a bare LF" % where)
    return problems


def dsn_blocks(raw):
    """The field blocks of the message/delivery-status part, as lists of (name, value)."""
    message = parse(raw)
    for part in message.walk():
        if part.get_content_type() == "message/delivery-status":
            return [list(block.items()) for block in part.get_payload()]
    return None


def dsn_problems(raw):
    """message_problems plus the RFC 3464 grammar of a delivery report."""
    problems = message_problems(raw, "report")
    message = parse(raw)
    if message.get_content_type() != "multipart/report":
        return problems + ["report: type %s" % message.get_content_type()]
    if message.get_param("report-type") != "delivery-status":
        problems.append("report: report-type %r" % message.get_param("report-type"))
    if message.get("MIME-Version", "").strip() != "1.0":
        problems.append("report: MIME-Version %r" % message.get("MIME-Version"))
    parts = message.get_payload()
    if not parts or parts[0].get_content_maintype() != "text":
        problems.append("report: the first part is not text")
    blocks = dsn_blocks(raw)
    if not blocks or len(blocks) < 2:
        return problems + ["report: %r per-message and per-recipient blocks" % blocks]
    per_message = dict((k.lower(), v) for k, v in blocks[0])
    if not re.match(r"^\w+; ?\S+$", per_message.get("reporting-mta", "")):
        problems.append("report: Reporting-MTA %r" % per_message.get("reporting-mta"))
    for block in blocks[1:]:
        fields = dict((k.lower(), _unfolded(v)) for k, v in block)
        for name in ("final-recipient", "original-recipient"):
            value = fields.get(name)
            if value is None:
                if name == "final-recipient":
                    problems.append("report: no Final-Recipient")
                continue
            kind, _, address = value.partition(";")
            address = address.strip()
            if not kind or not address:
                problems.append("report: %s %r" % (name, value))
            elif kind.strip().lower() == "rfc822" and not re.match(r"^[^<>\s]+@[^<>\s]+$", address):
                problems.append("report: %s is not an rfc822 addr-spec: %r" % (name, value))
        if fields.get("action", "").lower() not in ACTIONS:
            problems.append("report: Action %r" % fields.get("action"))
        status = fields.get("status", "")
        if not STATUS.match(status):
            problems.append("report: Status %r" % status)
        elif fields.get("action", "").lower() == "failed" and status[0] == "2":
            problems.append("report: a failed recipient with Status %r" % status)
        elif fields.get("action", "").lower() == "delayed" and not status.startswith("4"):
            problems.append("report: a delayed recipient with Status %r" % status)
        if "diagnostic-code" in fields and ";" not in fields["diagnostic-code"]:
            problems.append("report: Diagnostic-Code %r" % fields["diagnostic-code"])
    return problems
