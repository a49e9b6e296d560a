# Sends A queries for COUNT different names to SERVER port 53 from one socket, one at a time,
# each waiting for the short answer of one record (the long ones before it are skipped).
# Prints "flood ok COUNT" when every query got its short answer.
import os
import socket
import struct
import sys

server, count = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)


def query(qid, name):
    labels = b"".join(bytes([len(p)]) + p.encode() for p in name.split("."))
    return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + labels + b"\x00" + \
        struct.pack(">HH", 1, 1)


for i in range(count):
    qid = (os.getpid() + i) & 0xFFFF
    name = "n%d.flood.test" % i
    for attempt in range(5):
        s.sendto(query(qid, name), (server, 53))
        try:
            while True:
                data = s.recv(70000)
                ancount = struct.unpack(">H", data[6:8])[0]
                if struct.unpack(">H", data[:2])[0] == qid and ancount == 1:
                    break
            break
        except socket.timeout:
            continue
    else:
        print("no answer for", name, flush=True)
        sys.exit(1)
print("flood ok", count, flush=True)
