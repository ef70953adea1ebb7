"""A name server stand-in on ADDRESS:53 that answers every query with forgeries first: a wrong
ID; the right ID but another name, or another type; the right ID and question but from another
host, from another port of this one, or sent to the port the previous query came from. Last
comes the true answer. A resolver that takes the first answer it sees gets a forged address."""
import socket
import struct
import sys
import time

address = sys.argv[1]
spoofer = sys.argv[2]


def answer(query_id, question, ip):
    header = struct.pack('>HHHHHH', query_id, 0x8580, 1, 1, 0, 0)
    record = b'\xc0\x0c' + struct.pack('>HHIH', 1, 1, 60, 4) + socket.inet_aton(ip)
    return header + question + record


sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((address, 53))
# Answers from a host that is no name server, with the right ID and question.
other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
other.bind((spoofer, 53))
# Answers from the server's address but not from port 53.
side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
side.bind((address, 5353))
print('ready', flush=True)
previous = None
while True:
    data, peer = sock.recvfrom(600)
    query_id = struct.unpack('>H', data[:2])[0]
    question = data[12:]
    name_end = question.index(b'\0') + 5
    question = question[:name_end]
    sock.sendto(answer(query_id ^ 0x5a5a, question, '6.6.6.1'), peer)
    renamed = bytearray(question)
    renamed[1] = ord('z') if renamed[1] != ord('z') else ord('y')
    sock.sendto(answer(query_id, bytes(renamed), '6.6.6.2'), peer)
    retyped = question[:-4] + struct.pack('>HH', 15, 1)
    sock.sendto(answer(query_id, retyped, '6.6.6.4'), peer)
    other.sendto(answer(query_id, question, '6.6.6.3'), peer)
    side.sendto(answer(query_id, question, '6.6.6.5'), peer)
    # A forger off the path sees no query; the last port it learnt is its best guess.
    if previous is not None:
        sock.sendto(answer(query_id, question, '6.6.6.6'), (peer[0], previous))
    previous = peer[1]
    time.sleep(0.2)
    sock.sendto(answer(query_id, question, '10.7.7.7'), peer)
