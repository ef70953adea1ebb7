"""A Python model of a small mailbox for the SEARCH test: prints the messages and random search
commands with the messages each should select, read by VIMAPSearchTest.cpp.

Output lines: "M uid flags internaldate hex(message)" then "Q hex(keys) i,j,..." (view
positions, from 0). The model reads the messages with Python's email package; header keys match
the stored (undecoded) values (FROM, TO, CC and BCC also the addresses as name <local@domain>),
TEXT also the decoded header lines, BODY the decoded text parts; letters compare without regard
to ASCII case; SENT keys compare the day the Date field writes, its time and zone aside.
"""
import base64
import calendar
import email
import email.header
import email.policy
import email.utils
import quopri
import random
import sys
import time

WORDS = ["apple", "Berry", "cherry", "DATE", "elder", "fig", "grape"]
PEOPLE = ["ann@example.com", "Bob <bob@example.org>", "\"Carl C\" <carl@example.net>", "dee@Example.COM"]
FLAG_BITS = {"recent": 0, "deleted": 6, "seen": 7, "answered": 8, "flagged": 9, "draft": 10}
DAY = 86400
BASE = calendar.timegm((2022, 3, 1, 0, 0, 0))


def make_message(rng):
    headers = []
    if rng.random() < 0.9:
        headers.append("From: " + rng.choice(PEOPLE))
    for name in ("To", "Cc"):
        if rng.random() < 0.6:
            headers.append(f"{name}: " + ", ".join(rng.sample(PEOPLE, rng.randint(1, 2))))
    subject = " ".join(rng.sample(WORDS, 2))
    if rng.random() < 0.25:
        # Encoded: SUBJECT does not see the word, TEXT does.
        word = rng.choice(WORDS).lower()
        headers.append(f"Subject: =?utf-8?q?{word}_secret?=")
    elif rng.random() < 0.85:
        headers.append("Subject: " + subject)
    r = rng.random()
    sent = BASE + rng.randint(0, 6) * DAY + rng.randint(0, DAY - 1)
    if r < 0.7:
        headers.append("Date: " + email.utils.formatdate(sent, localtime=False))
    elif r < 0.8:
        # A zone far from GMT: the day written is not the GMT day.
        headers.append("Date: " + time.strftime("%a, %d %b %Y %H:%M:%S +0930", time.gmtime(sent + 9 * 3600 + 1800)))
    elif r < 0.9:
        headers.append("Date: someday soon")
    if rng.random() < 0.3:
        headers.append("X-Tag: " + rng.choice(WORDS))
    body_words = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
    kind = rng.choice(["plain", "base64", "qp", "multipart"])
    if kind == "plain":
        text = "\n".join(headers) + "\n\n" + body_words + "\n"
    elif kind == "base64":
        text = "\n".join(headers) + ("\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n"
                                     + base64.b64encode((body_words + "\n").encode()).decode() + "\n")
    elif kind == "qp":
        text = "\n".join(headers) + ("\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
                                     + quopri.encodestring(body_words.encode()).decode() + "\n")
    else:
        hidden = rng.choice(WORDS)
        text = "\n".join(headers) + ("\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\n"
                                     "Content-Type: text/plain\n\n" + body_words + "\n--zz\n"
                                     "Content-Type: application/octet-stream\n\n" + hidden + "\n--zz--\n")
    return text.encode()


class Message:
    def __init__(self, uid, flags, date, raw):
        self.uid, self.flags, self.date, self.raw = uid, flags, date, raw
        self.msg = email.message_from_bytes(raw, policy=email.policy.compat32)

    def has(self, flag):
        return bool(self.flags >> FLAG_BITS[flag] & 1)

    def header_values(self, name):
        return [v.replace("\n", "") for v in self.msg.get_all(name) or []]

    def sent_day(self):
        # The day the field writes, whatever its time and zone.
        v = self.msg.get("Date")
        t = email.utils.parsedate_tz(v) if v else None
        return None if t is None else calendar.timegm((t[0], t[1], t[2], 0, 0, 0)) // DAY

    def address_values(self, name):
        """The field's values, and for address fields its addresses as name <local@domain>."""
        values = self.header_values(name)
        if name not in ("From", "To", "Cc", "Bcc"):
            return values
        return values + [f"{real} <{addr}>" if real else addr for real, addr in email.utils.getaddresses(values)]

    def size(self):
        return len(self.raw) + self.raw.count(b"\n")

    def body_texts(self):
        out = []
        for part in self.msg.walk():
            if part.get_content_maintype() == "text":
                out.append(part.get_payload(decode=True).decode("utf-8", "replace"))
        return out

    def header_texts(self):
        out = []
        for part in self.msg.walk():
            for name, value in part.items():
                decoded = str(email.header.make_header(email.header.decode_header(value)))
                out += [f"{name}: {value}", decoded]
        return out


def contains(text, word):
    return word.lower() in text.lower()


class Gen:
    """Random keys: text(k) is the IMAP form, test(m, i) the model's verdict."""

    def __init__(self, rng, messages):
        self.rng, self.messages = rng, messages

    def key(self, depth=0):
        rng = self.rng
        choices = ["flag", "flag", "header", "date", "sent", "size", "set", "uid", "body", "text", "all"]
        if depth < 3:
            choices += ["not", "or", "group"]
        c = rng.choice(choices)
        if c == "all":
            return "ALL", lambda m, i: True
        if c == "flag":
            name = rng.choice(["ANSWERED", "DELETED", "DRAFT", "FLAGGED", "RECENT", "SEEN", "NEW", "OLD",
                               "UNANSWERED", "UNDELETED", "UNDRAFT", "UNFLAGGED", "UNSEEN", "KEYWORD", "UNKEYWORD"])
            if name == "NEW":
                return name, lambda m, i: m.has("recent") and not m.has("seen")
            if name == "OLD":
                return name, lambda m, i: not m.has("recent")
            if name in ("KEYWORD", "UNKEYWORD"):
                kw = rng.choice(["$Junk", "\\Seen", "\\flagged"])
                if kw.startswith("\\"):
                    f = kw[1:].lower()
                    # A system flag's name is no atom: it goes quoted.
                    quoted = '"' + kw.replace("\\", "\\\\") + '"'
                    return f"{name} {quoted}", lambda m, i: m.has(f) == (name == "KEYWORD")
                return f"{name} {kw}", lambda m, i: name == "UNKEYWORD"
            neg = name.startswith("UN")
            f = (name[2:] if neg else name).lower()
            return name, lambda m, i: m.has(f) != neg
        if c == "header":
            field = rng.choice(["FROM", "TO", "CC", "SUBJECT", "HEADER X-Tag", "BCC"])
            word = rng.choice(WORDS + ["example", "BOB", "", "secret"])
            name = field.split()[-1]
            q = '"' + word + '"' if rng.random() < 0.5 or not word else word
            return f"{field} {q}", lambda m, i: any(contains(v, word) for v in m.address_values(name))
        if c == "date":
            key = rng.choice(["BEFORE", "ON", "SINCE"])
            day = BASE // DAY + rng.randint(-1, 7)
            return f"{key} {fmt(day)}", lambda m, i: compare(m.date // DAY, day, key)
        if c == "sent":
            key = rng.choice(["SENTBEFORE", "SENTON", "SENTSINCE"])
            day = BASE // DAY + rng.randint(-1, 7)
            return f"{key} {fmt(day)}", lambda m, i: m.sent_day() is not None and compare(m.sent_day(), day, key[4:])
        if c == "size":
            n = rng.choice([m.size() for m in self.messages] + [0, 150])
            if rng.random() < 0.5:
                return f"LARGER {n}", lambda m, i: m.size() > n
            return f"SMALLER {n}", lambda m, i: m.size() < n
        if c in ("set", "uid"):
            count = len(self.messages)
            a, b = rng.randint(1, count), rng.randint(1, count)
            star = rng.random() < 0.2
            if c == "set":
                lo, hi = (a, count) if star else (min(a, b), max(a, b))
                text = f"{a}:{'*' if star else b}"
                return text, lambda m, i: lo <= i + 1 <= hi
            ua, ub = self.messages[a - 1].uid, self.messages[b - 1].uid
            lo, hi = min(ua, ub), max(ua, ub)
            return f"UID {ua}:{ub}", lambda m, i: lo <= m.uid <= hi
        if c == "body":
            word = rng.choice(WORDS)
            return f"BODY {word}", lambda m, i: any(contains(t, word) for t in m.body_texts())
        if c == "text":
            word = rng.choice(WORDS + ["secret"])
            return f"TEXT {word}", lambda m, i: (any(contains(t, word) for t in m.body_texts())
                                                  or any(contains(t, word) for t in m.header_texts()))
        if c == "not":
            t, f = self.key(depth + 1)
            return f"NOT {t}", lambda m, i: not f(m, i)
        if c == "or":
            t1, f1 = self.key(depth + 1)
            t2, f2 = self.key(depth + 1)
            return f"OR {t1} {t2}", lambda m, i: f1(m, i) or f2(m, i)
        t, f = self.keys(depth + 1)
        return f"({t})", f

    def keys(self, depth=0):
        parts = [self.key(depth) for _ in range(self.rng.randint(1, 3))]
        return " ".join(p[0] for p in parts), lambda m, i: all(p[1](m, i) for p in parts)


MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]


def fmt(day):
    g = time.gmtime(day * DAY)
    return f"{g.tm_mday}-{MONTHS[g.tm_mon - 1]}-{g.tm_year}"


def compare(day, key_day, key):
    return {"BEFORE": day < key_day, "ON": day == key_day, "SINCE": day >= key_day}[key]


def main():
    rng = random.Random(int(sys.argv[1]) if len(sys.argv) > 1 else 29)
    messages = []
    uid = 0
    for _ in range(40):
        uid += rng.randint(1, 3)
        flags = 0
        for bit in FLAG_BITS.values():
            if rng.random() < 0.4:
                flags |= 1 << bit
        date = BASE + rng.randint(-1, 6) * DAY + rng.randint(0, DAY - 1)
        messages.append(Message(uid, flags, date, make_message(rng)))
    for m in messages:
        print("M", m.uid, m.flags, m.date, m.raw.hex())
    gen = Gen(rng, messages)
    for _ in range(400):
        text, f = gen.keys()
        hits = [str(i) for i, m in enumerate(messages) if f(m, i)]
        print("Q", text.encode().hex(), ",".join(hits) or "-")


if __name__ == "__main__":
    main()
