"""Sampling a proxy's ports on loopback, shared by the benchmark scripts.

  sys.path.insert(0, <bench/common>); from loopback import accepts, wait_for
"""
import socket
import time


def accepts(port, timeout=1):
    """Whether 127.0.0.1:PORT takes a TCP connection now (closed again at once)."""
    try:
        socket.create_connection(("127.0.0.1", port), timeout=timeout).close()
        return True
    except OSError:
        return False


def wait_for(predicate, limit, step=0.2):
    """Calls PREDICATE every STEP seconds until it holds (True) or LIMIT seconds have passed
    (False); it is asked at least once."""
    deadline = time.monotonic() + limit
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
