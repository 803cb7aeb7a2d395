#!/usr/bin/env python3
"""Back-to-back reloads under connection load, observed from outside.

  burst_probe.py SINK_PORT PORTS_FILE RELOADS NEW_PORTS_FILE TRIGGER...

PORTS_FILE lists the proxy's running listener ports (one per line), each forwarding to the
sink this script runs on 127.0.0.1:SINK_PORT; the sink greets every connection with one
byte and closes it. Client threads connect to those ports in turn without pause, each
connection counting as served (the greeting arrived), refused (ECONNREFUSED) or failed
(reset, closed or timed out before the greeting). Meanwhile TRIGGER runs RELOADS times,
the i-th time with the i-th port of NEW_PORTS_FILE as its argument; it must make the proxy
listen on that port too, and the next reload starts once that port accepts.

Prints one line of "name=value" pairs:
  served, refused, failed  connections to the running ports during the reloads
  change_ms_median/_max    from the start of a trigger until its new port accepts
  total_s                  the whole run of reloads
Every wait is bounded (10 s per reload).
"""
import asyncio
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from loopback import accepts, wait_for  # noqa: E402

CLIENTS = 4
LIMIT = 10.0
POLL = 0.002


def run_sink(port, ready):
    async def greet(reader, writer):
        writer.write(b"x")
        try:
            await writer.drain()
        except ConnectionError:
            pass
        writer.close()

    async def main():
        server = await asyncio.start_server(greet, "127.0.0.1", port, backlog=4096,
                                            reuse_address=True)
        ready.set()
        async with server:
            await server.serve_forever()

    asyncio.run(main())


def client(ports, offset, stop, counts, lock):
    served = refused = failed = 0
    i = offset
    while not stop.is_set():
        port = ports[i % len(ports)]
        i += CLIENTS
        s = socket.socket()
        s.settimeout(2.0)
        try:
            s.connect(("127.0.0.1", port))
            if s.recv(1) == b"x":
                served += 1
            else:
                failed += 1
        except ConnectionRefusedError:
            refused += 1
        except OSError:
            failed += 1
        finally:
            s.close()
    with lock:
        counts["served"] += served
        counts["refused"] += refused
        counts["failed"] += failed


def main():
    sink_port = int(sys.argv[1])
    ports = [int(line) for line in open(sys.argv[2]) if line.strip()]
    reloads = int(sys.argv[3])
    new_ports = [int(line) for line in open(sys.argv[4]) if line.strip()]
    trigger = sys.argv[5:]
    ready = threading.Event()
    threading.Thread(target=run_sink, args=(sink_port, ready), daemon=True).start()
    if not ready.wait(LIMIT):
        sys.exit("the sink did not start")

    stop, lock = threading.Event(), threading.Lock()
    counts = {"served": 0, "refused": 0, "failed": 0}
    clients = [threading.Thread(target=client, args=(ports, k, stop, counts, lock))
               for k in range(CLIENTS)]
    for c in clients:
        c.start()
    time.sleep(0.5)
    changes = []
    started = time.monotonic()
    for new_port in new_ports[:reloads]:
        t0 = time.monotonic()
        subprocess.run(trigger + [str(new_port)], check=True, stdout=subprocess.DEVNULL,
                       timeout=LIMIT)
        left = max(0.0, t0 + LIMIT - time.monotonic())
        if not wait_for(lambda: accepts(new_port), left, POLL):
            stop.set()
            sys.exit(f"nothing listened on {new_port} within {LIMIT} s")
        changes.append(1000 * (time.monotonic() - t0))
    total = time.monotonic() - started
    time.sleep(0.2)
    stop.set()
    for c in clients:
        c.join()
    print(f"served={counts['served']} refused={counts['refused']} failed={counts['failed']} "
          f"change_ms_median={statistics.median(changes):.1f} change_ms_max={max(changes):.1f} "
          f"total_s={total:.2f}")


if __name__ == "__main__":
    main()
