"""Many TCP flows held open at once, for the network benchmark's memory figure.

  hold_flows.py listen ADDRESS PORT           accepts and keeps every connection; prints
                                              "accepted N" whenever the count changes
  hold_flows.py open ADDRESS PORT COUNT HOLD  opens COUNT connections (a few at a time), prints
                                              "opened N failed M in S s", keeps them HOLD
                                              seconds

Both ends raise their descriptor limit to the hard limit: a thousand flows outgrow the usual
soft limit of 1,024.
"""
import asyncio
import resource
import sys
import time

CONCURRENT_OPENS = 100
OPEN_TIMEOUT = 10


def raise_descriptor_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def listen(address, port):
    held = []

    async def accepted(reader, writer):
        held.append(writer)
        print(f"accepted {len(held)}", flush=True)
        await reader.read()  # until the other end closes

    server = await asyncio.start_server(accepted, address, port, backlog=4096)
    print("listening", flush=True)
    async with server:
        await server.serve_forever()


async def open_flows(address, port, count, hold):
    gate = asyncio.Semaphore(CONCURRENT_OPENS)
    start = time.monotonic()
    held = []
    failed = 0

    async def one():
        nonlocal failed
        async with gate:
            try:
                flow = await asyncio.wait_for(asyncio.open_connection(address, port), OPEN_TIMEOUT)
                held.append(flow)
            except (OSError, asyncio.TimeoutError):
                failed += 1

    await asyncio.gather(*(one() for _ in range(count)))
    elapsed = time.monotonic() - start
    print(f"opened {len(held)} failed {failed} in {elapsed:.2f} s", flush=True)
    await asyncio.sleep(hold)


def main():
    raise_descriptor_limit()
    mode, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "listen":
        asyncio.run(listen(address, port))
    else:
        asyncio.run(open_flows(address, port, int(sys.argv[4]), float(sys.argv[5])))


if __name__ == "__main__":
    main()
