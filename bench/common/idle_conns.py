#!/usr/bin/env python3
"""Idle connections for the memory benchmarks.

  idle_conns.py hold PORT STATUS        accept on 127.0.0.1:PORT, send one byte on every
                                        connection and keep it; STATUS holds the count
  idle_conns.py open KIND PORT N STATUS open N connections to 127.0.0.1:PORT and leave them
                                        idle after one exchange; KIND is
                                        tcp   one byte each way (a relay to a `hold` server)
                                        http1 one keep-alive GET /100b
                                        h2    TLS with ALPN h2, SETTINGS both ways, one GET /100b
                                        STATUS gets "ready <open> <failed>"; on SIGUSR1 it gets
                                        "alive <still open>"
Both run until they are stopped (SIGTERM); every limit is bounded by N.
"""
import os
import select
import signal
import socket
import ssl
import struct
import sys
import threading


def write_status(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text + "\n")
    os.replace(tmp, path)


def hold(port, status):
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(4096)
    kept = []
    write_status(status, "0")
    while True:
        conn, _ = server.accept()
        conn.sendall(b"x")
        kept.append(conn)
        write_status(status, str(len(kept)))


def read_http1_reply(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the reply head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the reply body")
        body += chunk


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed inside a frame")
        data += chunk
    return data


def h2_exchange(conn, authority):
    # GET /100b: :method GET, :scheme https, indexed; :path and :authority literal.
    block = b"\x82\x87" + b"\x04\x05/100b" + b"\x01" + bytes([len(authority)]) + authority
    conn.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 0x5, 1, block))
    while True:
        header = read_exact(conn, 9)
        length = int.from_bytes(header[:3], "big")
        kind, flags = header[3], header[4]
        stream = int.from_bytes(header[5:9], "big") & 0x7FFFFFFF
        read_exact(conn, length)
        if kind == 4 and not flags & 1:
            conn.sendall(frame(4, 1, 0))  # acknowledge the server's SETTINGS
        if stream == 1 and kind in (0, 1) and flags & 1:
            return
        if kind == 7:
            raise ConnectionError("GOAWAY")


def open_one(kind, port, context):
    conn = socket.create_connection(("127.0.0.1", port), timeout=10)
    if kind == "tcp":
        conn.sendall(b"x")
        if read_exact(conn, 1) != b"x":
            raise ConnectionError("no byte from the backend")
    elif kind == "http1":
        conn.sendall(b"GET /100b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        read_http1_reply(conn)
    else:
        conn = context.wrap_socket(conn, server_hostname="bench.local")
        if conn.selected_alpn_protocol() != "h2":
            raise ConnectionError("no h2 by ALPN")
        h2_exchange(conn, b"127.0.0.1")
    return conn


def still_open(conns):
    poller = select.poll()  # select() stops at descriptor 1024
    for conn in conns:
        poller.register(conn, select.POLLIN)
    readable = {fd for fd, _ in poller.poll(0)}
    alive = 0
    for conn in conns:
        if conn.fileno() not in readable:
            alive += 1
            continue
        try:
            conn.setblocking(False)
            if conn.recv(1):
                alive += 1  # unexpected data, but open
        except (BlockingIOError, ssl.SSLWantReadError):
            alive += 1
        except OSError:
            pass
    return alive


def open_many(kind, port, n, status):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_alpn_protocols(["h2"])
    conns, failed = [], 0
    for _ in range(n):
        try:
            conns.append(open_one(kind, port, context))
        except OSError as e:
            failed += 1
            if failed == 1:
                print(f"first failure: {e}", file=sys.stderr)
    write_status(status, f"ready {len(conns)} {failed}")
    checked = threading.Event()
    signal.signal(signal.SIGUSR1, lambda *_: checked.set())
    while True:
        if checked.wait(1):
            checked.clear()
            write_status(status, f"alive {still_open(conns)}")


def main():
    if sys.argv[1] == "hold":
        hold(int(sys.argv[2]), sys.argv[3])
    else:
        open_many(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])


if __name__ == "__main__":
    main()
