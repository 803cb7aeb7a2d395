# Shared helpers of the peer benchmarks; sourced by bench/*/run.
#
# bench_init NAME       work directory (kept when KEEP_WORK is set), cleanup trap
# spawn CORES LOG CMD…  starts CMD pinned to CORES in the background; stopped on exit
# start_quorvane CORES  Quorvane on a fresh SQLite database, logged in (API_PORT, TOKEN)
# add_lb JSON           creates a load balancer through the API
# start_nginx DIR CORES WORKERS CONF_BODY   nginx with a minimal main section around CONF_BODY
# make_cert DIR         self-signed P-256 cert.pem, key.pem and both.pem in DIR
# rss_kib PID           resident memory of PID and its children, KiB
# summarize FILE TARGETS…  medians per test and target from "target<TAB>test<TAB>value" lines,
#                       and the first target's figure divided by each other target's
#
# Everything listens on 127.0.0.1; every process started here is stopped by its pid.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
QUORVANE_BIN="${QUORVANE_BIN:-$ROOT/build/quorvane}"
STREAM_MODULE="${STREAM_MODULE:-/usr/lib/nginx/modules/ngx_stream_module.so}"
PIDS=()

bench_cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "${KEEP_WORK:-}" ]; then
    echo "work directory kept: $WORK" >&2
  elif [ -n "${WORK:-}" ]; then
    rm -rf "$WORK"
  fi
}

bench_init() {
  WORK="$(mktemp -d -t "quorvane-bench-$1-XXXXXX")"
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  [ -x "$QUORVANE_BIN" ] || { echo "missing: $QUORVANE_BIN (make build)" >&2; exit 1; }
}

need_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
}

# Core ranges within BENCH_CORES (default 9-14, the cores kept for benchmarks on these shared
# machines): the proxy under test, the backends, the load generators, in that order. The
# proxy gets its count; backends and load generators share the rest, each at most the count
# asked for and at least one core. Sets PROXY_CORES, BACKEND_CORES, LOAD_CORES.
split_cores() {  # proxy count, backend count, load count
  local range=${BENCH_CORES:-9-14}
  local first=${range%-*} last=${range#*-}
  local rest=$((last - first + 1 - $1)) backend=$2 load=$3
  [ "$rest" -ge 2 ] || { echo "BENCH_CORES=$range leaves no cores beside $1 proxy cores" >&2; exit 1; }
  [ "$last" -lt "$(nproc)" ] || { echo "BENCH_CORES=$range: only $(nproc) cores" >&2; exit 1; }
  while [ $((backend + load)) -gt "$rest" ]; do
    if [ "$backend" -ge "$load" ] && [ "$backend" -gt 1 ]; then backend=$((backend - 1)); else load=$((load - 1)); fi
  done
  PROXY_CORES="$first-$((first + $1 - 1))"
  BACKEND_CORES="$((first + $1))-$((first + $1 + backend - 1))"
  LOAD_CORES="$((first + $1 + backend))-$((first + $1 + backend + load - 1))"
}

free_port() {  # tcp (default) or udp
  python3 - "${1:-tcp}" <<'PY'
import socket, sys
kind = socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
PY
}

# Waits (at most 10 s) until 127.0.0.1:$1 accepts a TCP connection.
wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

spawn() {  # cores, log file, command…
  local cores=$1 log=$2
  shift 2
  taskset -c "$cores" "$@" >"$log" 2>&1 &
  PIDS+=($!)
  LAST_PID=$!
}

start_quorvane() {  # cores; uses WORKERS
  API_PORT=$(free_port)
  local dir="$WORK/quorvane" password secret
  mkdir -p "$dir"
  password="$(python3 -c 'import secrets; print(secrets.token_urlsafe(18))')"
  secret="$(python3 -c 'import secrets; print(secrets.token_urlsafe(32))')"
  (cd "$dir" && exec env DB_DSN=sqlite QUORVANE_API_ADDR="127.0.0.1:$API_PORT" \
    QUORVANE_ADMIN_PASSWORD="$password" QUORVANE_JWT_SECRET="$secret" \
    QUORVANE_WORKERS="$WORKERS" ${REUSE:+QUORVANE_BACKEND_KEEPALIVE=on} \
    taskset -c "$1" "$QUORVANE_BIN") >"$dir/stderr.log" 2>&1 &
  PIDS+=($!)
  QUORVANE_PID=$!
  wait_port "$API_PORT"
  TOKEN=$(curl -sf -X POST "http://127.0.0.1:$API_PORT/api/v1/auth/login" \
    -d "{\"username\":\"admin\",\"password\":\"$password\"}" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
}

add_lb() {  # JSON body
  curl -sf -X POST "http://127.0.0.1:$API_PORT/api/v1/load-balancers" \
    -H "Authorization: Bearer $TOKEN" -d "$1" >/dev/null
}

# A load balancer with one backend on 127.0.0.1; extra JSON members may follow.
lb_json() {  # name, protocol, listen port, backend port, [extra members]
  printf '{"name":"%s","protocol":"%s","listen_ip":"127.0.0.1","listen_port":%s,%s
    "algorithm":"round_robin","backend_group":{"name":"%s","backends":[{"name":"%s",
    "address":"127.0.0.1","port":%s,"hc_enabled":false}]}}' \
    "$1" "$2" "$3" "${5:+$5,}" "$1" "$1" "$4"
}

start_nginx() {  # directory, cores, workers, configuration after the main section
  local dir=$1
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<CONF
load_module $STREAM_MODULE;
worker_processes $3;
worker_rlimit_nofile 20000;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 20000; }
$4
CONF
  spawn "$2" "$dir/stdout.log" nginx -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf"
}

# Temp paths of an nginx http block, so nothing is written outside the work directory.
nginx_http_paths() {  # directory
  printf 'access_log off; client_body_temp_path %s/body; proxy_temp_path %s/proxy;
  fastcgi_temp_path %s/fastcgi; uwsgi_temp_path %s/uwsgi; scgi_temp_path %s/scgi;' \
    "$1" "$1" "$1" "$1" "$1"
}

make_cert() {  # directory
  mkdir -p "$1"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=bench.local -keyout "$1/key.pem" -out "$1/cert.pem" 2>/dev/null
  cat "$1/cert.pem" "$1/key.pem" >"$1/both.pem"
}

rss_kib() {  # pid: its VmRSS plus that of its direct children (nginx workers)
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

tree_pids() {  # pid: it and its direct children, comma-separated (for perf stat -p)
  local pids=$1 child
  for child in $(pgrep -P "$1" || true); do pids="$pids,$child"; done
  echo "$pids"
}

cpu_ticks() {  # pid, [user | kernel]: clock ticks of it and its direct children so far (default both)
  local total=0 pid fields='$14 + $15'
  case "${2:-}" in user) fields='$14' ;; kernel) fields='$15' ;; esac
  for pid in $(tree_pids "$1" | tr , ' '); do
    total=$((total + $(awk "{ print $fields }" "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

minor_faults() {  # pid: minor page faults of it and its direct children so far
  local total=0 pid
  for pid in $(tree_pids "$1" | tr , ' '); do
    total=$((total + $(awk '{ print $10 }' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

context_switches() {  # pid: voluntary + involuntary switches of all threads of it and its direct children
  local total=0 pid
  for pid in $(tree_pids "$1" | tr , ' '); do
    total=$((total + $(cat /proc/"$pid"/task/*/status 2>/dev/null |
      awk '/ctxt_switches/ { n += $2 } END { print n + 0 }')))
  done
  echo "$total"
}

# CPU time per unit of work in microseconds, from cpu_ticks before and after.
per_unit_us() {  # ticks before, ticks after, units
  python3 -c "import os, sys; a, b, n = map(float, sys.argv[1:]); t = os.sysconf('SC_CLK_TCK'); print(f'{(b - a) / t * 1e6 / n:.1f}' if n else '')" "$@"
}

# System calls of PID's tree while CMD runs (perf stat on raw_syscalls:sys_enter).
count_syscalls() {  # pid, command…
  local pid=$1 out
  shift
  out=$(perf stat -x, -e raw_syscalls:sys_enter -p "$(tree_pids "$pid")" -- "$@" 2>&1 >"$WORK/counted.out")
  echo "$out" | awk -F, '/raw_syscalls:sys_enter/ { print $1 }' | tail -1
}

# The same per named system call: "name count" lines (names as in syscalls:sys_enter_NAME).
# A name with a colon is any other event, such as a uprobe (probe_libc:malloc).
count_each_syscall() {  # pid, names (comma-separated), command…
  local pid=$1 events
  events=$(echo "$2" | tr , '\n' | sed '/:/!s/^/syscalls:sys_enter_/' | paste -sd,)
  shift 2
  perf stat -x, -e "$events" -p "$(tree_pids "$pid")" -- "$@" 2>&1 >"$WORK/counted.out" |
    awk -F, '$3 ~ /:/ { sub(/.*sys_enter_/, "", $3); print $3, $1 }'
}

summarize() {  # results file, targets (the first is the reference of the ratios)
  python3 - "$@" <<'PY'
import statistics, sys
from collections import defaultdict
path, targets = sys.argv[1], sys.argv[2:]
runs = defaultdict(list)
for line in open(path):
    target, test, value = line.rstrip("\n").split("\t")
    if value:
        runs[(test, target)].append(float(value))
tests = list(dict.fromkeys(test for test, _ in runs))
ref = targets[0]
head = f"{'test':38}" + "".join(f"{t:>11}" for t in targets)
head += "".join(f"{ref[:1] + '/' + t:>12}" for t in targets[1:])
print(head)
for test in tests:
    med = {t: statistics.median(runs[(test, t)]) if runs[(test, t)] else float("nan")
           for t in targets}
    row = f"{test:38}" + "".join(f"{med[t]:11.2f}" for t in targets)
    row += "".join(f"{(med[ref] / med[t] if med[t] else float('nan')):12.2f}"
                   for t in targets[1:])
    print(row)
PY
}
