"""A fake cluster member for the relay test: listens on 127.0.0.1 (the port is printed on the
first line of standard output), takes one connection, reads a request head and the body its
Content-Length announces, writes those bytes to the file named on the command line, answers
with the canned reply (the second argument, a file) and closes. Exits after 30 seconds anyway.
With a third argument, it first waits that many seconds, and what else arrives meanwhile is
written to the file behind the request.
"""

import socket
import sys

received_path, reply_path = sys.argv[1], sys.argv[2]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(30)
print(listener.getsockname()[1], flush=True)
connection, _ = listener.accept()
connection.settimeout(30)
data = b""
while b"\r\n\r\n" not in data:
    piece = connection.recv(65536)
    if not piece:
        break
    data += piece
head, _, body = data.partition(b"\r\n\r\n")
length = 0
for line in head.split(b"\r\n")[1:]:
    name, _, value = line.partition(b":")
    if name.strip().lower() == b"content-length":
        length = int(value.strip())
while len(body) < length:
    piece = connection.recv(65536)
    if not piece:
        break
    body += piece
if len(sys.argv) > 3:
    connection.settimeout(float(sys.argv[3]))
    try:
        while True:
            piece = connection.recv(65536)
            if not piece:
                break
            body += piece
    except socket.timeout:
        pass
    connection.settimeout(30)
with open(received_path, "wb") as f:
    f.write(head + b"\r\n\r\n" + body)
with open(reply_path, "rb") as f:
    connection.sendall(f.read())
connection.close()
