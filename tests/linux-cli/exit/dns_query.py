# Asks a DNS server for the A record of a name and checks the answer: from the address asked,
# with the query's id, holding the expected address.
import os
import select
import socket
import struct
import sys

server, name, expected = (sys.argv[1], 53), sys.argv[2], sys.argv[3]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
qid = struct.unpack(">H", os.urandom(2))[0]
labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
query = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + struct.pack(">HH", 1, 1)
for attempt in range(5):
    s.sendto(query, server)
    if select.select([s], [], [], 3)[0]:
        break
else:
    sys.exit("no answer from %r" % (server,))
answer, sender = s.recvfrom(2048)
if sender != server:
    sys.exit("answer from %r instead of %r" % (sender, server))
rid, flags, qd, an = struct.unpack(">HHHH", answer[:8])
if rid != qid or not flags & 0x8000 or an != 1:
    sys.exit("unexpected answer header %r" % (answer[:12],))
got = socket.inet_ntoa(answer[-4:])
if got != expected:
    sys.exit("answer %s instead of %s" % (got, expected))
print("dns ok", got, flush=True)
