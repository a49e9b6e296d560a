# A DNS server for one name: A queries for any name get one answer (the address given), every
# other query an empty answer. Each query it reads is printed, so a test can see what reached it.
import socket
import struct
import sys

address = socket.inet_aton(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 53))
print("dns ready", flush=True)
while True:
    query, sender = s.recvfrom(2048)
    end = 12
    while query[end]:
        end += query[end] + 1
    qtype = struct.unpack(">H", query[end + 1:end + 3])[0]
    question = query[12:end + 5]
    answer = b""
    if qtype == 1:
        answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 300, 4) + address
    header = query[:2] + struct.pack(">HHHHH", 0x8180, 1, 1 if answer else 0, 0, 0)
    s.sendto(header + question + answer, sender)
    print("query", qtype, flush=True)
