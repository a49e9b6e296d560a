# One UDP flow from a fixed local port: sends COUNT short datagrams one at a time, each to be
# echoed back from the address it went to before the next leaves. A datagram is never sent
# again: the first one lost ends the script with a message and a non-zero status. Prints
# "flow ok COUNT" when every echo came back.
import select
import socket
import sys

destination = (sys.argv[1], int(sys.argv[2]))
local_port, count, tag = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
WAIT = 5  # seconds for an echo

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", local_port))
for i in range(count):
    # Shorter than a DNS header: nothing on port 53 reads it as a DNS message.
    data = ("%s%d" % (tag, i)).encode()
    s.sendto(data, destination)
    if not select.select([s], [], [], WAIT)[0]:
        sys.exit("datagram %d of %d lost" % (i + 1, count))
    answer, sender = s.recvfrom(65535)
    if sender != destination or answer != data:
        sys.exit("answer %r from %r instead of %r from %r" % (answer, sender, data, destination))
print("flow ok", count, flush=True)
