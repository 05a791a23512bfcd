#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Records samples/derived/anomalies.pcap: requests that peers read in more
# than one way, sent as raw bytes by python3 to nginx on loopback (one
# connection each, nginx answering as it reads them), captured with tcpdump:
#   1  POST with two Content-Length lines that differ      (nginx: 400)
#   2  GET with a header line that has no colon            (nginx: 400)
#   3  GET /a.html as HTTP/0.9: a request line alone       (nginx: the page, no head)
#   4  GET whose Transfer-Encoding does not end in chunked (nginx: 501)
#   5  a GET, then a second with a line without a colon on the same connection
#
#   samples/record-anomalies.sh
#
# Needs root (tcpdump on lo, apt-get for what is missing). The expectations
# are in tests/quorhost/cases/ReplayTest.cpp.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
OUT=$HERE/derived/anomalies.pcap
PORT=8280

missing=()
for tool in tcpdump:tcpdump nginx:nginx python3:python3; do
    command -v "${tool%%:*}" >/dev/null 2>&1 || missing+=("${tool##*:}")
done
if ((${#missing[@]})); then
    echo "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

WORK=$(mktemp -d /tmp/quor-anomalies.XXXXXX)
PIDS=()
cleanup() {
    [[ -f $WORK/nginx.pid ]] && kill "$(cat "$WORK"/nginx.pid)" 2>/dev/null || true
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK"/www "$WORK"/tmp
# nginx's workers read the page as another user.
chmod 755 "$WORK" "$WORK"/www
printf '<html><body>Page A</body></html>\n' >"$WORK"/www/a.html
cat >"$WORK"/nginx.conf <<EOF
daemon on;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events {}
http {
    access_log off;
    client_body_temp_path $WORK/tmp;
    server { listen 127.0.0.1:$PORT; root $WORK/www; }
}
EOF
nginx -c "$WORK"/nginx.conf
for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break; sleep 0.1; done

mkdir -p "$(dirname "$OUT")"
tcpdump -i lo -U -w "$OUT" "tcp port $PORT" 2>/dev/null &
PIDS+=($!)
sleep 1

python3 - "$PORT" <<'EOF'
import socket, sys, time
port = int(sys.argv[1])
requests = [
    [b"POST /form HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"],
    [b"GET /a.html HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon on this line\r\n\r\n"],
    [b"GET /a.html\r\n"],
    [b"GET /a.html HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n"],
    [b"GET /a.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     b"GET /a.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nno colon here\r\n\r\n"],
]
for pieces in requests:
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.settimeout(2)
        for piece in pieces:
            s.sendall(piece)
            time.sleep(0.1)
        try:
            while s.recv(65536):
                pass
        except (socket.timeout, ConnectionResetError):
            pass
    time.sleep(0.1)
EOF
sleep 1
kill "${PIDS[0]}"
wait "${PIDS[0]}" 2>/dev/null || true
PIDS=()
echo "recorded $OUT ($(stat -c %s "$OUT") bytes)"
