"""Writes request fixtures and the values Python's own parsers read from them.

For each case NAME in the output folder: NAME.query (a URL query), or NAME.head and NAME.body
(the header lines the HTTP layer stores before a body, and the body), and NAME.expect with one
line per occurrence: field name, occurrence number, kind and hex value. Kinds: "text" (a form
field), "binary" (an upload's content), "absent" (a part the request object refuses: base64).
The multipart cases are made with email.mime and captured from curl -F.
"""
import email
import email.generator
import email.mime.application
import email.mime.base
import email.mime.multipart
import email.mime.text
import email.policy
import http.server
import io
import os
import struct
import subprocess
import sys
import threading
import urllib.parse

out = sys.argv[1]


def write(name, suffix, data):
    with open(os.path.join(out, name + suffix), "wb") as f:
        f.write(data)


def expect(name, rows):
    with open(os.path.join(out, name + ".expect"), "w") as f:
        for field, n, kind, value in rows:
            f.write(f"{field}\t{n}\t{kind}\t{value.hex()}\n")


def query_case(name, text):
    write(name, ".query", text.encode("latin-1"))
    rows, seen = [], {}
    for field, value in urllib.parse.parse_qsl(text, keep_blank_values=True, encoding="latin-1"):
        n = seen.get(field, 0)
        seen[field] = n + 1
        rows.append((field, n, "text", value.encode("latin-1").replace(b"\r\n", b"\n")))
    expect(name, rows)


def urlencoded_case(name, pairs):
    body = urllib.parse.urlencode(pairs).encode("ascii")
    write(name, ".head", b"Content-Type: application/x-www-form-urlencoded\r\n\r\n")
    write(name, ".body", body)
    query_case_rows = []
    seen = {}
    for field, value in urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True):
        n = seen.get(field, 0)
        seen[field] = n + 1
        query_case_rows.append((field, n, "text", value.encode("utf-8").replace(b"\r\n", b"\n")))
    expect(name, query_case_rows)


def macbinary(data, fork_length=None):
    header = bytearray(128)
    header[1] = 4
    header[2:6] = b"note"
    header[65:73] = b"TEXTttxt"
    struct.pack_into(">I", header, 83, len(data) if fork_length is None else fork_length)
    struct.pack_into(">I", header, 87, 0)
    padded = data + b"\0" * (-len(data) % 128)
    return bytes(header) + padded


def multipart_rows(head, body):
    """What email reads from the form: text fields, uploads and the refused base64 part."""
    message = email.message_from_bytes(head + body, policy=email.policy.HTTP)
    rows, seen = [], {}
    for part in message.iter_parts():
        field = part.get_param("name", header="content-disposition")
        n = seen.get(field, 0)
        seen[field] = n + 1
        payload = part.get_payload(decode=True)
        if part.get("Content-Transfer-Encoding", "").lower() == "base64":
            rows.append((field, n, "absent", b""))
        elif part.get_content_maintype() == "text" and part.get_filename() is None:
            rows.append((field, n, "text", payload.replace(b"\r\n", b"\n")))
        else:
            if part.get_content_type() == "application/x-macbinary" and len(payload) >= 128:
                (length,) = struct.unpack_from(">I", payload, 83)
                if length <= len(payload) - 128:
                    payload = payload[128:128 + length]
            rows.append((field, n, "binary", payload))
    return rows


def binary_part(maintype, subtype, data, encoding):
    part = email.mime.base.MIMEBase(maintype, subtype)
    part.set_payload(data.decode("ascii", "surrogateescape"))
    part["Content-Transfer-Encoding"] = encoding
    return part


def mime_case(name):
    form = email.mime.multipart.MIMEMultipart("form-data")
    def add(part, field, filename=None):
        disposition = f'form-data; name="{field}"' + (f'; filename="{filename}"' if filename else "")
        part.add_header("Content-Disposition", disposition)
        form.attach(part)
    add(email.mime.text.MIMEText("first line\r\nsecond <b>&amp;", "plain", "utf-8"), "comment")
    # utf-8 text becomes base64, which the request object refuses; the 8bit one is read.
    add(binary_part("text", "plain", "8bit caf\u00e9 <text>\r\nnext".encode("utf-8"), "8bit"), "comment")
    add(email.mime.application.MIMEApplication(b"\x00\x01binary", "octet-stream"), "upload", "b.bin")
    add(binary_part("application", "octet-stream", b"\x00\x01\x02raw bytes\r\n\xff", "binary"),
        "upload", "raw.bin")
    add(binary_part("application", "x-macbinary", macbinary(b"the data fork\n"), "binary"), "mac", "note")
    # A fork length that a 32-bit sum would wrap past the content: the whole file is given.
    add(binary_part("application", "x-macbinary", macbinary(b"short", 0xFFFFFFFF), "binary"), "mac", "bad")
    image = email.mime.text.MIMEText("12", "plain", "us-ascii")
    del image["Content-Transfer-Encoding"]
    image["Content-Transfer-Encoding"] = "7bit"
    add(image, "Go.x")
    buffer = io.BytesIO()
    email.generator.BytesGenerator(buffer, policy=email.policy.HTTP).flatten(form)
    text = buffer.getvalue()
    head, body = text.split(b"\r\n\r\n", 1)
    head += b"\r\n\r\n"
    write(name, ".head", head)
    write(name, ".body", body)
    expect(name, multipart_rows(head, body))


def curl_case(name):
    """The bytes curl -F sends, caught by a one-request server."""
    caught = {}

    class Catch(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers["Content-Length"])
            caught["type"] = self.headers["Content-Type"]
            caught["body"] = self.rfile.read(length)
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Catch)
    thread = threading.Thread(target=server.handle_request, daemon=True)
    thread.start()
    upload = os.path.join(out, name + ".upload")
    with open(upload, "wb") as f:
        f.write(b"line one\r\nline two\n\x00\xff")
    mac = os.path.join(out, name + ".mac")
    with open(mac, "wb") as f:
        f.write(macbinary(b"curl data fork"))
    url = f"http://127.0.0.1:{server.server_address[1]}/form"
    subprocess.run(["curl", "-s", "-o", "/dev/null", "--trace-ascii", os.path.join(out, name + ".trace"),
                    "-F", "title=Report <2024> & more", "-F", "note=multi\r\nline",
                    "-F", f"file=@{upload};type=application/octet-stream",
                    "-F", f"mac=@{mac};type=application/x-macbinary", url], check=True, timeout=20)
    thread.join(20)
    server.server_close()
    head = f"Content-Type: {caught['type']}\r\n\r\n".encode("ascii")
    write(name, ".head", head)
    write(name, ".body", caught["body"])
    expect(name, multipart_rows(head, caught["body"]))


query_case("query", "a=1&b=x+y%26z&c=%41%4&d=%zz&e=&f=caf%E9&g=%3Cscript%3E&a=2&h=line%0D%0Abreak")
urlencoded_case("urlencoded", [("name", "Ann & Bob"), ("text", "two\r\nlines"), ("name", "caf\u00e9"),
                               ("empty", ""), ("sym", "<>\"'^%+=?/")])
mime_case("mime")
curl_case("curl")
