#!/usr/bin/env python3
"""One reload, observed from outside.

  reload_probe.py SINK_PORT RELAY_PORT NEW_PORT TRIGGER...

Runs a TCP sink on 127.0.0.1:SINK_PORT, opens a stream through the proxy's running relay at
RELAY_PORT (which forwards to the sink) and sends 16 KiB every 5 ms on it. After one second it
runs the TRIGGER command, which must make the proxy listen on NEW_PORT as well, and watches:

  trigger_ms       how long the trigger command took (for Quorvane: the API write's reply)
  listening_ms     from the start of the trigger until NEW_PORT accepts a connection
  refused_ms       how long new connections to RELAY_PORT were refused meanwhile (first to
                   last refusal; 0: never)
  stall_ms         the longest pause between bytes arriving at the sink over the stream, from
                   the trigger until 0.5 s after NEW_PORT accepted (about 5 when it never stops)
  alive            1 when the stream still carries bytes afterwards and no byte was lost

Prints one line of "name=value" pairs. Every wait is bounded (10 s).
"""
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from loopback import accepts, wait_for  # noqa: E402

CHUNK = 16 * 1024
PERIOD = 0.005
POLL = 0.002
LIMIT = 10.0


class Sink:
    def __init__(self, port):
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", port))
        self.server.listen(1024)
        self.stream = None
        self.stream_ready = threading.Event()
        self.arrivals = []  # (time, bytes) of the stream
        self.received = 0
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            conn, _ = self.server.accept()
            if self.stream is None:
                self.stream = conn
                self.stream_ready.set()
                threading.Thread(target=self.read_stream, args=(conn,), daemon=True).start()
            else:
                conn.close()  # a probe connection through the relay

    def read_stream(self, conn):
        while True:
            data = conn.recv(1 << 20)
            if not data:
                return
            self.received += len(data)
            self.arrivals.append((time.monotonic(), len(data)))


def paced_sender(conn, stop, sent):
    payload = b"r" * CHUNK
    next_at = time.monotonic()
    while not stop.is_set():
        conn.sendall(payload)
        sent[0] += CHUNK
        next_at += PERIOD
        time.sleep(max(0.0, next_at - time.monotonic()))


def watch_refusals(port, stop, refusals):
    while not stop.is_set():
        if not accepts(port):
            refusals.append(time.monotonic())
        time.sleep(POLL)


def longest_pause(arrivals, start, end):
    times = [start] + [t for t, _ in arrivals if start <= t <= end] + [end]
    return max(b - a for a, b in zip(times, times[1:]))


def main():
    sink_port, relay_port, new_port = map(int, sys.argv[1:4])
    trigger = sys.argv[4:]
    sink = Sink(sink_port)
    stream = socket.create_connection(("127.0.0.1", relay_port), timeout=LIMIT)
    if not sink.stream_ready.wait(LIMIT):
        sys.exit("the relay never reached the sink")
    stop, sent = threading.Event(), [0]
    sender = threading.Thread(target=paced_sender, args=(stream, stop, sent), daemon=True)
    sender.start()
    time.sleep(1.0)

    refusals, watching = [], threading.Event()
    watcher = threading.Thread(target=watch_refusals, args=(relay_port, watching, refusals))
    start = time.monotonic()
    watcher.start()
    subprocess.run(trigger, check=True, stdout=subprocess.DEVNULL, timeout=LIMIT)
    triggered = time.monotonic()
    if not wait_for(lambda: accepts(new_port), max(0.0, start + LIMIT - time.monotonic()), POLL):
        sys.exit(f"nothing listened on {new_port} within {LIMIT} s")
    listening = time.monotonic()
    time.sleep(0.5)
    watching.set()
    watcher.join()
    end = time.monotonic()

    before = sink.received
    time.sleep(0.2)
    stop.set()
    sender.join()
    deadline = time.monotonic() + LIMIT
    while sink.received < sent[0] and time.monotonic() < deadline:
        time.sleep(0.01)
    alive = int(sink.received > before and sink.received == sent[0])
    print(f"trigger_ms={1000 * (triggered - start):.1f} "
          f"listening_ms={1000 * (listening - start):.1f} "
          f"refused_ms={1000 * (refusals[-1] - refusals[0]) if refusals else 0:.1f} "
          f"stall_ms={1000 * longest_pause(sink.arrivals, start, end):.1f} alive={alive}")


if __name__ == "__main__":
    main()
