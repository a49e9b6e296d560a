"""One TCP stream of seeded pseudo-random bytes, for checking that a tunnel loses and alters
nothing. Both ends print "bytes=N sha256=HEX" for what they sent or received.

    tcp_transfer.py receive ADDRESS PORT
    tcp_transfer.py send ADDRESS PORT BYTES SEED
"""
import hashlib
import random
import socket
import sys

CHUNK = 65536
# Only keeps a lost peer from hanging the test; the caller bounds the whole run too.
IDLE_LIMIT_SECONDS = 120


def receive(address, port):
    with socket.create_server((address, port)) as server:
        print("listening", flush=True)
        server.settimeout(IDLE_LIMIT_SECONDS)
        connection, _ = server.accept()
        with connection:
            connection.settimeout(IDLE_LIMIT_SECONDS)
            digest, count = hashlib.sha256(), 0
            while True:
                data = connection.recv(CHUNK)
                if not data:
                    break
                digest.update(data)
                count += len(data)
    print(f"bytes={count} sha256={digest.hexdigest()}", flush=True)


def send(address, port, total, seed):
    generator = random.Random(seed)
    digest, left = hashlib.sha256(), total
    with socket.create_connection((address, port), timeout=IDLE_LIMIT_SECONDS) as connection:
        while left:
            data = generator.randbytes(min(CHUNK, left))
            connection.sendall(data)
            digest.update(data)
            left -= len(data)
        connection.shutdown(socket.SHUT_WR)
        # The receiver closes only after reading everything: wait for that, so that the sender
        # exits when the transfer is complete, not when its buffer is.
        connection.recv(1)
    print(f"bytes={total} sha256={digest.hexdigest()}", flush=True)


def main(args):
    if len(args) == 3 and args[0] == "receive":
        receive(args[1], int(args[2]))
    elif len(args) == 5 and args[0] == "send":
        send(args[1], int(args[2]), int(args[3]), int(args[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
