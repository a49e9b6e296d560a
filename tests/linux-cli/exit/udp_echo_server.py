# Echoes every UDP datagram back to its sender: the destination of the exit tests.
import socket
import sys

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
s.bind(("0.0.0.0", int(sys.argv[1])))
print("echo ready", flush=True)
seen = set()
while True:
    data, sender = s.recvfrom(65535)
    s.sendto(data, sender)
    # Each sending host once: the test tells by it which way the flows came.
    if sender[0] not in seen:
        seen.add(sender[0])
        print("from", sender[0], flush=True)
