# Drives UDP flows through the exit from a client node and checks every byte that comes back,
# and that it comes from the address the client sent to. Prints one line per phase; any fault
# ends the script with a message and a non-zero status.
import os
import select
import socket
import sys

destination = (sys.argv[1], int(sys.argv[2]))
WAIT = 3  # seconds per answer; a lost datagram is sent again
TRIES = 5


def new_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
    return s


def receive(s):
    """The next datagram, or None after WAIT seconds."""
    if not select.select([s], [], [], WAIT)[0]:
        return None
    data, sender = s.recvfrom(65535)
    if sender != destination:
        sys.exit("answer from %r instead of %r" % (sender, destination))
    return data


def collect(sockets_and_data):
    """Sends each datagram on its socket, then waits for all answers; lost ones go again."""
    pending = dict(sockets_and_data)
    for attempt in range(TRIES):
        for s, data in pending.items():
            s.sendto(data, destination)
        for s in list(pending):
            while s in pending:
                got = receive(s)
                if got is None:
                    break
                if got == pending[s]:
                    del pending[s]
                # anything else is an echo of an earlier try of this socket: already counted
        if not pending:
            return
    sys.exit("%d datagrams never came back (sizes %s)"
             % (len(pending), sorted(len(d) for d in pending.values())))


# One flow, datagrams of 1 to 1,400 bytes, one at a time.
flow = new_socket()
sizes = [1, 1400] + [1 + (i * 467) % 1400 for i in range(298)]
for size in sizes:
    collect({flow: os.urandom(size)})
print("echo ok", len(sizes), flush=True)

# Many flows at once: each socket is a flow of its own, all in flight together.
flows = [new_socket() for _ in range(40)]
for round_ in range(3):
    collect({s: os.urandom(1 + (k * 97 + round_ * 331) % 1400) for k, s in enumerate(flows)})
print("flows ok", len(flows), flush=True)

# A burst: many datagrams sent back to back on one flow before any answer is read.
burst = new_socket()
sent = [os.urandom(600 + k) for k in range(100)]
for data in sent:
    burst.sendto(data, destination)
expected = set(sent)
while expected:
    got = receive(burst)
    if got is None:
        sys.exit("burst: %d of %d datagrams never came back" % (len(expected), len(sent)))
    if got not in expected:
        sys.exit("burst: a datagram came back that was never sent or came twice")
    expected.discard(got)
print("burst ok", len(sent), flush=True)
