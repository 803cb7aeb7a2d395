"""The scale benchmark's measurements against one running Quorvane (see bench/scale/run).

Builds LBS HTTP load balancers of 20 health-checked backends each (one through the API,
the rest copied in the database, the last through the API again so that one reload starts
them all), then measures at rest, a backend going DOWN and UP, the API's latency, and a
mass stall of the backends of 70 % of the load balancers. Prints one "key<TAB>value" line
per figure.
"""

import http.client
import json
import os
import random
import re
import signal
import socket
import sqlite3
import statistics
import sys
import threading
import time
from datetime import datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from loopback import accepts, wait_for  # noqa: E402

API = int(os.environ["API_PORT"])
TOKEN = os.environ["TOKEN"]
PID = int(os.environ["QUORVANE_PID"])
DB = os.environ["DB_FILE"]
LBS = int(os.environ["LBS"])
BACKEND_PID = int(os.environ["BACKEND_PID"])
WATCH_LOG = os.environ["WATCH_LOG"]
STALL_SECONDS = int(os.environ.get("STALL_SECONDS", "30"))
PER_LB = 20
HZ = os.sysconf("SC_CLK_TCK")


def out(key, value):
    print(f"{key}\t{value}", flush=True)


def api(method, path, body=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", API, timeout=timeout)
    headers = {"Authorization": f"Bearer {TOKEN}"}
    conn.request(method, path, body=json.dumps(body) if body is not None else None,
                 headers=headers)
    response = conn.getresponse()
    data = response.read()
    conn.close()
    if response.status >= 300:
        raise RuntimeError(f"{method} {path}: {response.status} {data[:200]!r}")
    return json.loads(data) if data else None


def timed_get(path):
    start = time.monotonic()
    api("GET", path)
    return (time.monotonic() - start) * 1000


def proc_status():
    fields = {}
    with open(f"/proc/{PID}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return {
        "threads": int(fields["Threads"]),
        "fds": len(os.listdir(f"/proc/{PID}/fd")),
        "rss_mib": int(fields["VmRSS"].split()[0]) / 1024,
    }


def cpu_seconds():
    with open(f"/proc/{PID}/stat") as f:
        parts = f.read().rsplit(")", 1)[1].split()
    return (int(parts[11]) + int(parts[12])) / HZ


def free_ports(n):
    sockets, ports = [], []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
        ports.append(s.getsockname()[1])
    for s in sockets:
        s.close()
    return ports


def backend_ports():
    with open(os.environ["BACKEND_PORTS"]) as f:
        lines = dict(line.split(" ", 1) for line in f.read().strip().splitlines())
    return ([int(p) for p in lines["steady"].split()],
            [int(p) for p in lines["stallable"].split()], int(lines["watch"]))


STEADY, STALLABLE, WATCH = backend_ports()
LISTEN = free_ports(LBS)
WATCH_LB = 7 % LBS  # a steady load balancer; its first backend is the watched one


def stalls(i):
    return i % 10 < 7


def backend_port(i, j):
    if i == WATCH_LB and j == 0:
        return WATCH
    ports = STALLABLE if stalls(i) else STEADY
    return ports[j % len(ports)]


def lb_body(i):
    return {
        "name": f"lb-{i}", "protocol": "http", "listen_ip": "127.0.0.1",
        "listen_port": LISTEN[i], "algorithm": "round_robin",
        "backend_group": {"name": f"group-{i}", "backends": [
            {"name": f"b-{i}-{j}", "address": "127.0.0.1", "port": backend_port(i, j),
             "weight": 1, "enabled": True, "hc_enabled": True, "hc_protocol": "http",
             "hc_path": "/", "hc_timeout": 2} for j in range(PER_LB)]},
    }


def columns(db, table):
    return [row[1] for row in db.execute(f"PRAGMA table_info({table})") if row[1] != "id"]


def copy_in_database(first, last):
    """Copies lb-0 with its group and servers as lb-first .. lb-(last-1)."""
    db = sqlite3.connect(DB, timeout=30)
    lb_cols, group_cols, server_cols = (columns(db, t) for t in
                                        ("load_balancers", "backend_groups", "backend_servers"))
    template_lb = dict(zip(lb_cols, db.execute(
        f"SELECT {','.join(lb_cols)} FROM load_balancers WHERE name='lb-0'").fetchone()))
    template_group = dict(zip(group_cols, db.execute(
        f"SELECT {','.join(group_cols)} FROM backend_groups WHERE id=?",
        (template_lb["backend_group_id"],)).fetchone()))
    group_key = next(c for c in server_cols if c in ("backend_group_id", "group_id"))
    template_servers = [dict(zip(server_cols, row)) for row in db.execute(
        f"SELECT {','.join(server_cols)} FROM backend_servers WHERE {group_key}=? ORDER BY id",
        (template_lb["backend_group_id"],))]

    def insert(table, row):
        keys = list(row)
        cur = db.execute(f"INSERT INTO {table} ({','.join(keys)}) VALUES "
                         f"({','.join('?' * len(keys))})", [row[k] for k in keys])
        return cur.lastrowid

    with db:
        for i in range(first, last):
            gid = insert("backend_groups", {**template_group, "name": f"group-{i}"})
            insert("load_balancers", {**template_lb, "name": f"lb-{i}",
                                      "listen_port": LISTEN[i], "backend_group_id": gid})
            for j, server in enumerate(template_servers):
                insert("backend_servers", {**server, group_key: gid, "name": f"b-{i}-{j}",
                                           "port": backend_port(i, j)})
    db.close()


def states():
    """(steady load balancers' backends DOWN, stalling ones' backends DOWN)."""
    steady_down = stalling_down = 0
    for lb in api("GET", "/api/v1/load-balancers"):
        i = int(lb["name"].split("-")[1])
        down = sum(1 for b in lb["backend_group"]["backends"] if b.get("status") == "DOWN")
        if stalls(i):
            stalling_down += down
        else:
            steady_down += down
    return steady_down, stalling_down


def watch_accepts(since, until):
    times = []
    with open(WATCH_LOG) as f:
        for line in f:
            if line.startswith("accept "):
                t = float(line.split()[1])
                if since <= t <= until:
                    times.append(t)
    return times


def period_figures(times):
    gaps = [b - a for a, b in zip(times, times[1:])]
    if not gaps:
        return "n/a"
    return f"{statistics.mean(gaps):.2f}/{max(gaps):.2f}"


def log_time(entry):
    text = re.sub(r"(\.\d{6})\d+", r"\1", entry["timestamp"]).replace("Z", "+00:00")
    return datetime.fromisoformat(text).timestamp()


def transition_seconds(flip_at, message):
    found = []

    def seen():
        for entry in api("GET", "/api/v1/logs"):
            if entry["message"] == message and log_time(entry) >= flip_at:
                found.append(log_time(entry))
                return True
        return False

    if not wait_for(seen, 30, 0.1):
        return "none in 30 s"
    return f"{found[0] - flip_at:.2f}"


class Clients(threading.Thread):
    """Sequential requests to the steady load balancers but the watched one, about 100 a
    second."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.counts = {}
        self.ports = [LISTEN[i] for i in range(LBS) if not stalls(i) and i != WATCH_LB]

    def run(self):
        while not self.stop.is_set():
            port = random.choice(self.ports)
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", "/")
                key = str(conn.getresponse().status)
                conn.close()
            except OSError as error:
                key = type(error).__name__
            self.counts[key] = self.counts.get(key, 0) + 1
            time.sleep(0.01)


def main():
    api("POST", "/api/v1/load-balancers", lb_body(0))
    if LBS > 1:
        copy_in_database(1, LBS - 1)
        api("POST", "/api/v1/load-balancers", lb_body(LBS - 1))
    start = time.monotonic()
    if not wait_for(lambda: all(accepts(p) for p in LISTEN), 120, 0.5):
        sys.exit("not every load balancer listens after 120 s")
    out("listening_s", f"{time.monotonic() - start:.1f}")
    time.sleep(12)  # two probe cycles
    steady_down, stalling_down = states()
    out("down_at_rest", steady_down + stalling_down)

    rest = proc_status()
    for key, value in rest.items():
        out(f"rest_{key}", f"{value:.0f}" if key != "rss_mib" else f"{value:.1f}")
    t0, c0 = time.monotonic(), cpu_seconds()
    time.sleep(20)
    cpu = (cpu_seconds() - c0) / (time.monotonic() - t0) * 100
    out("rest_cpu_pct", f"{cpu:.1f}")
    now = time.monotonic()
    out("probe_period_rest_mean/max_s", period_figures(watch_accepts(now - 20, now)))

    out("api_list_ms", f"{statistics.median(timed_get('/api/v1/load-balancers') for _ in range(5)):.0f}")
    out("api_overview_ms",
        f"{statistics.median(timed_get('/api/v1/metrics/overview') for _ in range(5)):.1f}")

    watched = f"b-{WATCH_LB}-0 (127.0.0.1:{WATCH})"
    os.kill(BACKEND_PID, signal.SIGHUP)
    out("down_after_s", transition_seconds(time.time(), f"HealthCheck FAILED for {watched}"))
    os.kill(BACKEND_PID, signal.SIGHUP)
    out("up_after_s", transition_seconds(time.time(), f"HealthCheck OK for {watched}"))

    time.sleep(6)
    before = proc_status()
    out("stall_before_rss_mib", f"{before['rss_mib']:.1f}")
    clients = Clients()
    clients.start()
    stall_start = time.monotonic()
    os.kill(BACKEND_PID, signal.SIGUSR1)
    peak = dict(before)
    worst_steady = 0
    worst_stalling = 0
    while time.monotonic() - stall_start < STALL_SECONDS:
        time.sleep(2)
        sample = proc_status()
        peak = {k: max(peak[k], sample[k]) for k in peak}
        steady_down, stalling_down = states()
        worst_steady = max(worst_steady, steady_down)
        worst_stalling = max(worst_stalling, stalling_down)
    stall_end = time.monotonic()
    os.kill(BACKEND_PID, signal.SIGUSR2)
    out("stall_peak_threads", peak["threads"])
    out("stall_peak_fds", peak["fds"])
    out("stall_peak_rss_mib", f"{peak['rss_mib']:.1f}")
    out("stall_steady_backends_down_max", worst_steady)
    out("stall_stalled_backends_down_max", f"{worst_stalling} of {sum(PER_LB for i in range(LBS) if stalls(i))}")
    out("probe_period_stall_mean/max_s", period_figures(watch_accepts(stall_start, stall_end)))

    recovery_start = time.monotonic()
    recovered = wait_for(lambda: states() == (0, 0), 90, 1)
    out("recovered_after_s", f"{time.monotonic() - recovery_start:.1f}" if recovered else "no")
    clients.stop.set()
    clients.join()
    out("client_statuses", " ".join(f"{k}:{v}" for k, v in sorted(clients.counts.items())))
    peak_threads = proc_status()["threads"]
    time.sleep(20)
    after = proc_status()
    out("after_threads", max(peak_threads, after["threads"]))
    out("after_rss_mib", f"{after['rss_mib']:.1f}")
    out("after_rss_vs_before_pct", f"{(after['rss_mib'] / before['rss_mib'] - 1) * 100:+.1f}")


main()
