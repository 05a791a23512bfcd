#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The relay under load, set against nginx alone, haproxy in TCP and in HTTP
# mode, and nginx as a reverse proxy.
#
#   bench/relay/run.sh [BUILD_DIR]        (make bench-relay installs what it needs)
#
# nginx serves a 1 KiB, a 64 KiB and a 1 MiB file on loopback; wrk (HTTP/1.1,
# keep-alive) asks for each at 64 and 1000 connections, directly, through
# haproxy (mode tcp, and mode http with keep-alive to the server), through
# nginx as a proxy (keep-alive upstream), and through quorhost relay with
# inspection off, with a policy that passes everything (verdict 0), with the
# demo policy, with the demo policy and JSON events written to a file, and
# with the demo policy and an access log (when the relay has --access-log).
# Server, proxy and client get cores of their own (taskset), the relay, haproxy
# and the proxying nginx the same number of threads. The setups take turns,
# ROUNDS times over, and the table shows each figure's median, so that the
# load of a shared machine falls on all of them alike; the proxy's CPU time
# per request (all its threads and workers) says what each costs whatever the
# machine does meanwhile. First, on fresh processes, the memory per open, idle
# connection: RSS with N kept-alive connections after one request each, less
# RSS before, over N; last, each relay's peak RSS against its RSS once every
# connection has closed. Prints the tables in Markdown and the goals. Run by
# hand, not by `make test`.
#
# Environment: DURATION (s a run, default 5), ROUNDS (default 3), PROXY_THREADS
# (default 4), IDLE_CONNECTIONS (default 1000), PORT_BASE (default 18400).
set -euo pipefail

build=${1:-build/linux}
quorhost=$(realpath "$build/tools/quorhost")
module=$(realpath "$build/libquorhttp.so")
policy=$(realpath "$(dirname "$0")/../../samples/demo-policy.json")
duration=${DURATION:-5}
rounds=${ROUNDS:-3}
threads=${PROXY_THREADS:-4}
idle_connections=${IDLE_CONNECTIONS:-1000}
base=${PORT_BASE:-18400}
nginx_port=$base
haproxy_port=$((base + 1))
haproxy_http_port=$((base + 7))
nginx_proxy_port=$((base + 8))

for tool in nginx haproxy wrk python3 taskset; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (make bench-relay installs it)" >&2; exit 1; }
done
[ -x "$quorhost" ] || { echo "run.sh: no $quorhost; build first (make build-linux)" >&2; exit 1; }

# Cores: the server, the proxy and the client apart from each other.
cores=$(nproc)
third=$((cores / 3 > 0 ? cores / 3 : 1))
server_cpus="0-$((third - 1))"
proxy_cpus="$third-$((2 * third - 1))"
client_cpus="$((2 * third))-$((cores - 1))"
client_threads=$((cores - 2 * third))
[ "$cores" -ge 3 ] || { server_cpus=0; proxy_cpus=0; client_cpus=0; client_threads=1; }

work=$(mktemp -d /tmp/quorhost-relay-bench.XXXXXX)
# nginx workers run as another user.
chmod 755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    [ -f "$work/nginx-proxy.pid" ] && kill "$(cat "$work/nginx-proxy.pid")" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

mkdir -p "$work/www" "$work/logs"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c $((64 * 1024)) /dev/urandom >"$work/www/64k.bin"
head -c $((1024 * 1024)) /dev/urandom >"$work/www/1m.bin"
files=(1k.bin 64k.bin 1m.bin)
printf '{"rules": []}\n' >"$work/pass-policy.json"

cat >"$work/nginx.conf" <<EOF
worker_processes $third;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 16384; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    server { listen 127.0.0.1:$nginx_port backlog=4096; root $work/www; }
}
EOF
taskset -c "$server_cpus" nginx -c "$work/nginx.conf" -p "$work" -e "$work/logs/error.log"

# nginx as a reverse proxy, a second instance on the proxy's cores.
mkdir -p "$work/proxy"
chmod 755 "$work/proxy"
cat >"$work/nginx-proxy.conf" <<EOF
worker_processes $threads;
pid $work/nginx-proxy.pid;
error_log $work/logs/proxy-error.log;
events { worker_connections 16384; }
http {
    access_log off;
    keepalive_requests 100000000;
    keepalive_timeout 300s;
    upstream origin { server 127.0.0.1:$nginx_port; keepalive 64; }
    server {
        listen 127.0.0.1:$nginx_proxy_port backlog=4096;
        location / {
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
    }
}
EOF
taskset -c "$proxy_cpus" nginx -c "$work/nginx-proxy.conf" -p "$work/proxy" -e "$work/logs/proxy-error.log"

cat >"$work/haproxy.cfg" <<EOF
global
    nbthread $threads
    maxconn 8000
defaults
    mode tcp
    timeout connect 5s
    timeout client 300s
    timeout server 300s
listen relay
    bind 127.0.0.1:$haproxy_port
    server nginx 127.0.0.1:$nginx_port
listen relay-http
    mode http
    option http-keep-alive
    timeout http-keep-alive 300s
    bind 127.0.0.1:$haproxy_http_port
    server nginx 127.0.0.1:$nginx_port
EOF
taskset -c "$proxy_cpus" haproxy -f "$work/haproxy.cfg" -q &
pids+=($!)

wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "run.sh: nothing listens on $1" >&2
    exit 1
}
wait_port "$nginx_port"
wait_port "$haproxy_port"
wait_port "$haproxy_http_port"
wait_port "$nginx_proxy_port"
for _ in $(seq 100); do [ -s "$work/nginx-proxy.pid" ] && break; sleep 0.05; done

declare -A port_of pid_of
port_of[direct]=$nginx_port
port_of[haproxy]=$haproxy_port
pid_of[haproxy]=${pids[0]}
port_of[haproxy-http]=$haproxy_http_port
pid_of[haproxy-http]=${pids[0]}
port_of[nginx-proxy]=$nginx_proxy_port
pid_of[nginx-proxy]=$(cat "$work/nginx-proxy.pid")
configs=(direct haproxy haproxy-http nginx-proxy relay-off relay-pass relay-demo relay-json)
declare -A label=([direct]="nginx direct" [haproxy]="haproxy (tcp)" [haproxy-http]="haproxy (http)"
                  [nginx-proxy]="nginx proxy" [relay-off]="relay, inspection off"
                  [relay-pass]="relay, verdict-0 policy" [relay-demo]="relay, demo policy"
                  [relay-json]="relay, demo policy, JSON events to a file"
                  [relay-access]="relay, demo policy, access log")
# The access log is a newer option: a relay without it leaves that row out.
access_note=
if "$quorhost" relay --help | grep -q -- --access-log; then
    configs+=(relay-access)
else
    access_note="(no \"relay, demo policy, access log\" row: this quorhost relay has no --access-log)"
fi
relays=()
for config in "${configs[@]}"; do [[ $config == relay-* ]] && relays+=("$config"); done

start_relay() {
    local config=$1 port=$2 quiet=--summary-only
    shift 2
    # The JSON row writes every event; the others the summary only.
    [ "$config" = relay-json ] && quiet=
    taskset -c "$proxy_cpus" "$quorhost" relay --listen "127.0.0.1:$port" --upstream "127.0.0.1:$nginx_port" \
        --module "$module" --threads "$threads" $quiet --idle-timeout 600 "$@" >"$work/$config.out" 2>&1 &
    pid_of[$config]=$!
    port_of[$config]=$port
    pids+=($!)
    wait_port "$port"
}
stop_relay() {
    local config=$1
    kill -TERM "${pid_of[$config]}"
    wait "${pid_of[$config]}" || { echo "run.sh: $config exited with $?" >&2; cat "$work/$config.out" >&2; exit 1; }
    local summary=$work/$config.out
    [ "$config" = relay-json ] && summary=$work/relay-json.events
    grep -Eq 'host memory 0 blocks left|"host_memory":\{[^}]*"left":0,' "$summary" || { tail -5 "$summary" >&2; exit 1; }
}

# utime + stime of a process (all its threads) and of its children (nginx's workers).
cpu_ticks() {
    if [ -z "$1" ]; then echo 0; return; fi
    local pid total=0
    for pid in "$1" $(ps -o pid= --ppid "$1"); do
        total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

# One wrk run: "requests/s MB/s p50_ms p99_ms proxy_cpu_us_per_request".
measure() {
    local port=$1 file=$2 connections=$3 pid=$4
    local out before after
    before=$(cpu_ticks "$pid")
    out=$(taskset -c "$client_cpus" wrk -t "$client_threads" -c "$connections" -d "${duration}s" --timeout 30s --latency \
        "http://127.0.0.1:$port/$file" 2>&1)
    after=$(cpu_ticks "$pid")
    python3 - "$out" "$((after - before))" "$(getconf CLK_TCK)" "${pid:+yes}" <<'PY'
import re, sys
text, ticks, hz, has_pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "yes"
def ms(value):
    number, unit = re.match(r"([\d.]+)(us|ms|s)", value).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
def mb(value):
    number, unit = re.match(r"([\d.]+)([KMG]?B)", value).groups()
    return float(number) * {"B": 1e-6, "KB": 1024 / 1e6, "MB": 1024**2 / 1e6, "GB": 1024**3 / 1e6}[unit]
if re.search(r"Non-2xx or 3xx responses|Socket errors", text):
    sys.exit("run.sh: wrk saw errors:\n" + text)
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
requests = int(re.search(r"(\d+) requests in", text).group(1))
rate = mb(re.search(r"Transfer/sec:\s+(\S+)", text).group(1))
p50 = ms(re.search(r"\s50%\s+(\S+)", text).group(1))
p99 = ms(re.search(r"\s99%\s+(\S+)", text).group(1))
cpu = ticks / hz * 1e6 / requests if has_pid and requests else -1
print(f"{rps:.0f} {rate:.1f} {p50:.3f} {p99:.3f} {cpu:.1f}")
PY
}

# RSS in KiB of pid with n connections open and idle after one request each,
# less before, over n; for a relay (given its output file) also the module's
# host memory per connection, which the relay's live summary counts: one more
# connection, closed, brings its figures up to date.
idle_memory() {
    python3 - "$1" "$2" "$3" "${4:-}" <<'PY'
import os, re, signal, socket, sys, time
pid, port, n, output = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def rss():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
before = rss()
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: bench\r\n\r\n")
    held.append(s)
for s in held:
    got = b""
    while b"\r\n\r\n" not in got or len(got) < got.index(b"\r\n\r\n") + 4 + 1024:
        got += s.recv(65536)
# Long enough for a quiet relay to hand its free pages back.
time.sleep(2.5)
after = rss()
module = -1
if output:
    probe = socket.create_connection(("127.0.0.1", port))
    probe.sendall(b"GET /1k.bin HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
    while probe.recv(65536):
        pass
    probe.close()
    time.sleep(0.3)
    os.kill(pid, signal.SIGUSR1)
    time.sleep(0.3)
    with open(output, errors="replace") as text:
        lines = [line for line in text if line.startswith("summary (live)") or '"when":"live"' in line]
    found = re.search(r"host memory \d+ blocks left \((\d+) bytes\)|\"bytes_left\":(\d+)", lines[-1]) if lines else None
    module = int(found.group(1) or found.group(2)) / 1024 / n if found else -1
print(f"{(after - before) / n:.1f} {module:.1f}")
for s in held:
    s.close()
PY
}

declare -A result runs
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
start_relay relay-off $((base + 2)) --no-inspection
start_relay relay-pass $((base + 3)) --policy "$work/pass-policy.json"
start_relay relay-demo $((base + 4)) --policy "$policy"
start_relay relay-json $((base + 5)) --policy "$policy" --format json -w "$work/relay-json.events"
[ -n "$access_note" ] ||
    start_relay relay-access $((base + 6)) --policy "$policy" --access-log "$work/relay-access.log"
# nginx's memory is left out: its master and workers would need a figure of their own.
for config in haproxy haproxy-http "${relays[@]}"; do
    output=
    [[ $config == relay-* ]] && output=$work/$config.out
    [ "$config" = relay-json ] && output=$work/relay-json.events
    result[$config,idle]=$(idle_memory "${pid_of[$config]}" "${port_of[$config]}" "$idle_connections" "$output")
    echo "  ${label[$config]}: ${result[$config,idle]} KiB per idle connection (all, module's)" >&2
    # Warm up the caches and the connection pools once.
    taskset -c "$client_cpus" wrk -t 1 -c 8 -d 1s "http://127.0.0.1:${port_of[$config]}/1k.bin" >/dev/null
done

for round in $(seq "$rounds"); do
    for file in "${files[@]}"; do
        for connections in 64 1000; do
            for config in "${configs[@]}"; do
                run=$(measure "${port_of[$config]}" "$file" "$connections" "${pid_of[$config]:-}")
                runs[$config,$file,$connections]+="$run;"
                echo "  round $round, ${label[$config]}, $file, $connections connections: $run" >&2
            done
        done
    done
done
# What each relay keeps once every connection has closed, against its peak.
sleep 2.5
for config in "${relays[@]}"; do
    result[$config,rss]=$(awk '/^VmHWM:/ {peak = $2} /^VmRSS:/ {rss = $2} END {printf "%.1f %.1f", peak / 1024, rss / 1024}' \
        "/proc/${pid_of[$config]}/status")
done
for config in "${relays[@]}"; do stop_relay "$config"; done

# The median of each figure over the rounds.
for key in "${!runs[@]}"; do
    result[$key]=$(python3 -c '
import statistics, sys
runs = [list(map(float, r.split())) for r in sys.argv[1].split(";") if r]
print(" ".join(f"{statistics.median(column):g}" for column in zip(*runs)))' "${runs[$key]}")
done

echo
echo "wrk ${duration}s a run, median of $rounds rounds; $client_threads client threads; nginx $third workers;" \
    "haproxy, nginx proxy and relay $threads threads; load average before: $load_before," \
    "after: $(cut -d' ' -f1-3 /proc/loadavg)"
[ -z "$access_note" ] || echo "$access_note"
echo
echo "| setup | file | conns | req/s | MB/s | p50 ms | p99 ms | proxy CPU us/req |"
echo "|---|---|---:|---:|---:|---:|---:|---:|"
for config in "${configs[@]}"; do
    for file in "${files[@]}"; do
        for connections in 64 1000; do
            read -r rps rate p50 p99 cpu <<<"${result[$config,$file,$connections]}"
            [ "$config" = direct ] && cpu=-
            echo "| ${label[$config]} | $file | $connections | $rps | $rate | $p50 | $p99 | $cpu |"
        done
    done
done
echo
echo "| setup | KiB per idle connection ($idle_connections open) | of which the module's host memory |"
echo "|---|---:|---:|"
for config in haproxy haproxy-http "${relays[@]}"; do
    read -r all module <<<"${result[$config,idle]}"
    [ "$module" = -1.0 ] && module=-
    echo "| ${label[$config]} | $all | $module |"
done
echo
echo "| setup | peak RSS MB | RSS MB after every connection closed |"
echo "|---|---:|---:|"
for config in "${relays[@]}"; do
    read -r peak rss <<<"${result[$config,rss]}"
    echo "| ${label[$config]} | $peak | $rss |"
done

echo
python3 - <<PY
def field(text, index):
    return float(text.split()[index])
r = {
$(for key in "${!result[@]}"; do echo "    \"$key\": \"${result[$key]}\","; done)
}
rps = lambda config, file, conns: field(r[f"{config},{file},{conns}"], 0)
p99 = lambda config, file, conns: field(r[f"{config},{file},{conns}"], 3)
goals = []
# The relay as an operator runs it: inspecting, with its access log when it has one.
full, full_name = ("relay-access", "inspection and access log") if "relay-access,1k.bin,64" in r \
    else ("relay-demo", "inspection (no access log)")
for conns in (64, 1000):
    goals.append((f"{full_name} >= 1.0x haproxy http req/s, 1 KiB, {conns} conns",
                  rps(full, "1k.bin", conns) / rps("haproxy-http", "1k.bin", conns), 1.0))
    goals.append((f"{full_name} >= 0.8x nginx proxy req/s, 1 KiB, {conns} conns",
                  rps(full, "1k.bin", conns) / rps("nginx-proxy", "1k.bin", conns), 0.8))
    goals.append((f"{full_name} >= 0.9x nginx proxy req/s, 1 MiB, {conns} conns",
                  rps(full, "1m.bin", conns) / rps("nginx-proxy", "1m.bin", conns), 0.9))
for on, name in (("relay-pass", "verdict-0"), ("relay-demo", "demo policy")):
    for file in ("1k.bin", "64k.bin", "1m.bin"):
        goals.append((f"{name} >= 0.9x inspection off, {file}, 64 conns",
                      rps(on, file, 64) / rps("relay-off", file, 64), 0.9))
print("| goal | measured | met |")
print("|---|---:|---|")
for name, value, bound in goals:
    print(f"| {name} | {value:.2f}x | {'yes' if value >= bound else 'NO'} |")
for file in ("1k.bin", "64k.bin", "1m.bin"):
    added = p99(full, file, 64) - p99("nginx-proxy", file, 64)
    print(f"| {full_name}: p99 added over nginx proxy <= 1 ms, {file}, 64 conns | {added:+.3f} ms | "
          f"{'yes' if added <= 1.0 else 'NO'} |")
# The module's own heap (its sessions' state) is not visible from here: the
# figure is the relay's with it, less the module's blocks in host memory.
for key in sorted(k for k in r if k.startswith("relay-") and k.endswith(",idle")):
    own = field(r[key], 0) - max(field(r[key], 1), 0)
    print(f"| {key.split(',')[0]}: memory per idle connection but the module's host blocks "
          f"(the module's heap included) | {own:.1f} KiB | - |")
PY
