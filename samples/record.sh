#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Records samples/demo.pcap: real clients (curl, wget) talking to real servers
# (nginx, python3's http.server) on loopback, captured with tcpdump.
#
#   samples/record.sh                 re-record samples/demo.pcap
#   samples/record.sh --large FILE    record a bulk capture of some tens of MB
#                                     into FILE instead (for throughput figures;
#                                     not meant for the repository)
#   samples/record.sh --wire          record samples/wire.pcap instead: one
#                                     connection per less common wire shape
#                                     (three GETs in one segment, an upload
#                                     with 100-continue, a websocket upgrade,
#                                     a CONNECT tunnel through tinyproxy)
#   samples/record.sh --derived       make samples/derived/: captures as they
#                                     come out of the usual mishaps, cut with
#                                     editcap from the keep-alive connection of
#                                     samples/demo.pcap (its packets 13-26):
#                                       cut-snaplen.pcap      every frame cut at 96
#                                                             bytes (tcpdump -s 96)
#                                       dropped-segment.pcap  its 9th packet (the
#                                                             second response) gone,
#                                                             as when the kernel drops
#                                       no-handshake.pcap     without its first 3
#                                                             packets (SYN, SYN-ACK, ACK)
#                                       server-first.pcap     its packets 5-14: the
#                                                             first is the server's
#                                       keepalive.pcapng      all of it, as pcapng
#                                       keepalive.pcapng.gz,  the same as gzip -n, xz
#                                         .xz, .zst           and zstd leave it
#                                       cut-snaplen.pcapng    the same as pcapng, whose
#                                                             header keeps 262144
#                                       cut-headers.pcap      every frame cut at 70
#                                                             bytes: the handshake's
#                                                             inside their TCP options
#                                       mixed-links.pcapng    keepalive.pcapng and
#                                                             any.pcap merged: two
#                                                             interfaces, EN10MB and
#                                                             LINUX_SLL2
#                                     and records any.pcap with tcpdump -i any
#                                     (link type LINUX_SLL2): a GET to nginx and a
#                                     server that closes 3000 bytes into a body
#                                     of 10000.
#
# Needs root (tcpdump on lo, apt-get for what is missing). After re-recording
# a capture, refresh its expected replay output:
#   build/linux/tools/quorhost replay samples/demo.pcap --policy samples/demo-policy.json \
#       --no-timing > tests/quorhost/demo.expected
#   build/linux/tools/quorhost replay samples/wire.pcap --policy samples/demo-policy.json \
#       --no-timing > tests/quorhost/wire.expected
# (the derived captures' expectations are in tests/quorhost/cases/ReplayTest.cpp).
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
OUT=$HERE/demo.pcap
LARGE=0
WIRE=0
DERIVED=0
if [[ ${1:-} == --large ]]; then
    [[ -n ${2:-} ]] || { echo "usage: $0 [--large FILE | --wire | --derived]" >&2; exit 2; }
    LARGE=1
    OUT=$(realpath -m "$2")
elif [[ ${1:-} == --wire ]]; then
    WIRE=1
    OUT=$HERE/wire.pcap
elif [[ ${1:-} == --derived ]]; then
    DERIVED=1
    OUT=$HERE/derived/any.pcap
fi

NGINX_PORT=8080
PY_PORT=8000
OTHER_PORT=7070
CUT_PORT=8190
# Ports of their own, so that the recording needs nothing else of the machine free.
if ((DERIVED)); then NGINX_PORT=8180; fi
WS_PORT=8765
PROXY_PORT=8888

# ---- Tools -------------------------------------------------------------------
tools=(tcpdump:tcpdump nginx:nginx curl:curl wget:wget python3:python3)
if ((WIRE)); then tools+=(tinyproxy:tinyproxy); fi
if ((DERIVED)); then tools+=(editcap:wireshark-common mergecap:wireshark-common gzip:gzip xz:xz-utils zstd:zstd); fi
missing=()
for tool in "${tools[@]}"; do
    command -v "${tool%%:*}" >/dev/null 2>&1 || missing+=("${tool##*:}")
done
# Debian's python3-websockets is importable only by Debian's own interpreter,
# which need not be the python3 found first on PATH.
WSPY=/usr/bin/python3
if ((WIRE)) && ! { [[ -x $WSPY ]] && "$WSPY" -c 'import websockets' 2>/dev/null; }; then
    missing+=(python3-websockets)
fi
if ((${#missing[@]})); then
    echo "installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
NGINX=$(command -v nginx)

if ((DERIVED)); then
    D=$HERE/derived
    mkdir -p "$D"
    # Packets 13-26 of demo.pcap are its keep-alive connection (curl, three
    # GETs); a re-recorded demo.pcap may number them otherwise:
    # tshark -r samples/demo.pcap -Y 'tcp.stream == 1' tells.
    KEEPALIVE=$(mktemp /tmp/quor-keepalive.XXXXXX)
    editcap -F pcap -r "$HERE"/demo.pcap "$KEEPALIVE" 13-26
    editcap -F pcap -s 96 "$KEEPALIVE" "$D"/cut-snaplen.pcap
    editcap -F pcap "$KEEPALIVE" "$D"/dropped-segment.pcap 9
    editcap -F pcap "$KEEPALIVE" "$D"/no-handshake.pcap 1-3
    editcap -F pcap -r "$KEEPALIVE" "$D"/server-first.pcap 5-14
    editcap -F pcapng "$KEEPALIVE" "$D"/keepalive.pcapng
    editcap -F pcap -s 70 "$KEEPALIVE" "$D"/cut-headers.pcap
    # editcap cuts the frames of a pcapng file but keeps its interface's snap length.
    editcap -F pcapng -s 96 "$KEEPALIVE" "$D"/cut-snaplen.pcapng
    # -n: no name or time in the gzip header, so that a re-recording differs only where the capture does.
    gzip -n -c "$D"/keepalive.pcapng >"$D"/keepalive.pcapng.gz
    xz -c "$D"/keepalive.pcapng >"$D"/keepalive.pcapng.xz
    zstd -q -c "$D"/keepalive.pcapng >"$D"/keepalive.pcapng.zst
    rm -f "$KEEPALIVE"
fi

WORK=$(mktemp -d /tmp/quor-record.XXXXXX)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

# ---- Content -----------------------------------------------------------------
mkdir -p "$WORK"/www/{news,download,ads,tracker,bulk} "$WORK"/py "$WORK"/nginx-tmp
page() {  # page FILE TITLE
    printf '<!doctype html>\n<html><head><title>%s</title></head>\n<body><h1>%s</h1>\n<p>Served for the quorhttp demo.</p>\n</body></html>\n' \
        "$2" "$2" >"$1"
}
page "$WORK"/py/index.html "Plain page"
page "$WORK"/www/a.html "Page A"
page "$WORK"/www/b.html "Page B"
page "$WORK"/www/news/c.html "News C"
page "$WORK"/www/ads/banner.html "Advertisement"
# A 1x1 GIF.
printf 'GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;' \
    >"$WORK"/www/tracker/pixel.gif
# Text that nginx compresses on the fly, which makes its answer chunked.
python3 - "$WORK"/www/big.txt <<'EOF'
import sys
with open(sys.argv[1], "w") as out:
    for i in range(600):
        out.write(f"line {i:04d}: the quick brown fox jumps over the lazy dog\n")
EOF
# Something that looks like a Windows executable: DOS header, stub, PE header.
python3 - "$WORK"/www/download/tool.exe 6144 <<'EOF'
import random, struct, sys
path, size = sys.argv[1], int(sys.argv[2])
head = bytearray(0x40)
head[0:2] = b"MZ"
struct.pack_into("<HHHHHHHHHHHHHH", head, 2, 0x90, 3, 0, 4, 0, 0xFFFF, 0, 0xB8, 0, 0, 0, 0x40, 0, 0)
struct.pack_into("<I", head, 0x3C, 0x80)
stub = b"\x0e\x1f\xba\x0e\x00\xb4\x09\xcd\x21\xb8\x01\x4c\xcd\x21This program cannot be run in DOS mode.\r\r\n$"
body = bytes(head) + stub
body += b"\0" * (0x80 - len(body))
body += b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, 3, 0x5F5E1000, 0, 0, 0xF0, 0x22)
rng = random.Random(1601)
body += bytes(rng.getrandbits(8) for _ in range(size - len(body)))
open(path, "wb").write(body)
EOF
if ((LARGE)); then
    for i in 1 2 3 4 5 6; do
        python3 - "$WORK"/www/bulk/file$i.bin $((3 * 1024 * 1024)) $i <<'EOF'
import random, sys
path, size, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
prefix = b"MZ" if seed % 2 else b"PK"
open(path, "wb").write(prefix + rng.randbytes(size - 2))
EOF
    done
    for i in $(seq 1 40); do page "$WORK"/www/bulk/page$i.html "Bulk page $i"; done
fi
if ((WIRE)); then
    # Under the size of an atomic pipe write, so that curl reads it, and sends
    # it as one chunk, however the two programs are scheduled.
    for i in $(seq -w 0 47); do
        echo "upload line $i: the quick brown fox jumps over the lazy dog"
    done >"$WORK"/upload.txt
fi

# ---- Servers -----------------------------------------------------------------
cat >"$WORK"/nginx.conf <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 64; }
http {
    access_log off;
    server_tokens off;
    types { text/html html; text/plain txt; image/gif gif; application/octet-stream exe bin; }
    default_type application/octet-stream;
    client_body_temp_path $WORK/nginx-tmp/body;
    proxy_temp_path $WORK/nginx-tmp/proxy;
    fastcgi_temp_path $WORK/nginx-tmp/fastcgi;
    uwsgi_temp_path $WORK/nginx-tmp/uwsgi;
    scgi_temp_path $WORK/nginx-tmp/scgi;
    gzip on;
    gzip_types text/plain;
    gzip_min_length 1;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/www;
        location = /form { return 200 "thanks\n"; }
        # Unlike a return, a PUT here reads the body, so an upload that
        # expects 100-continue gets the interim response first.
        location = /upload { dav_methods PUT; }
    }
}
EOF
"$NGINX" -c "$WORK"/nginx.conf -p "$WORK" &
PIDS+=($!)
if ((!DERIVED)); then
    python3 -m http.server "$PY_PORT" --bind 127.0.0.1 --directory "$WORK"/py >"$WORK"/py.log 2>&1 &
    PIDS+=($!)
    # A line protocol in which the server speaks first: the one connection that is not HTTP.
    python3 - "$OTHER_PORT" >"$WORK"/other.log 2>&1 <<'EOF' &
import socket, sys
server = socket.create_server(("127.0.0.1", int(sys.argv[1])))
server.settimeout(30)
connection, _ = server.accept()
connection.sendall(b"220 quor-demo line service ready\r\n")
connection.recv(100)
connection.sendall(b"221 bye\r\n")
connection.close()
EOF
    PIDS+=($!)
fi
if ((DERIVED)); then
    # Announces a body of 10000 bytes, sends 3000 and closes: a connection
    # that ends inside a message.
    python3 - "$CUT_PORT" >"$WORK"/cut.log 2>&1 <<'EOF' &
import socket, sys
server = socket.create_server(("127.0.0.1", int(sys.argv[1])))
server.settimeout(30)
connection, _ = server.accept()
connection.recv(4096)
connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10000\r\n\r\n")
connection.sendall(b"x" * 3000)
connection.close()
EOF
    PIDS+=($!)
fi
if ((WIRE)); then
    # An echo server; the client's masked frames differ from run to run.
    "$WSPY" - "$WS_PORT" >"$WORK"/ws.log 2>&1 <<'EOF' &
import asyncio, sys, websockets
async def echo(connection):
    async for message in connection:
        await connection.send("echo: " + message)
async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1]), compression=None):
        await asyncio.Future()
asyncio.run(main())
EOF
    PIDS+=($!)
    # Debian starts a tinyproxy service of its own on the same port.
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',int(sys.argv[1])),1).close()" \
        "$PROXY_PORT" 2>/dev/null; then
        echo "port $PROXY_PORT is taken (a tinyproxy service?); stop it first" >&2
        exit 1
    fi
    cat >"$WORK"/tinyproxy.conf <<EOF
Port $PROXY_PORT
Listen 127.0.0.1
Timeout 30
Allow 127.0.0.1
ConnectPort $NGINX_PORT
LogFile "$WORK/tinyproxy.log"
LogLevel Info
EOF
    tinyproxy -d -c "$WORK"/tinyproxy.conf >"$WORK"/tinyproxy.out 2>&1 &
    PIDS+=($!)
fi

wait_port() {
    for _ in $(seq 50); do
        python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',int(sys.argv[1])),1).close()" "$1" \
            2>/dev/null && return 0
        sleep 0.1
    done
    echo "server on port $1 did not start" >&2
    exit 1
}
wait_port "$NGINX_PORT"
((DERIVED)) || wait_port "$PY_PORT"
if ((WIRE)); then
    wait_port "$WS_PORT"
    wait_port "$PROXY_PORT"
fi

# ---- Capture -----------------------------------------------------------------
# The probes of wait_port above are not in the capture: it starts only now.
# The line service accepts exactly one connection, so it is left unprobed.
CAPTURE=$WORK/capture.pcap
FILTER="tcp port $NGINX_PORT or tcp port $PY_PORT or tcp port $OTHER_PORT"
if ((WIRE)); then FILTER+=" or tcp port $WS_PORT or tcp port $PROXY_PORT"; fi
INTERFACE=lo
if ((DERIVED)); then
    # tcpdump's "any" device writes LINUX_SLL2 frames.
    FILTER="tcp port $NGINX_PORT or tcp port $CUT_PORT"
    INTERFACE=any
fi
# A large kernel buffer: a frame dropped by the capture is a hole in the
# reassembled stream.
tcpdump -i "$INTERFACE" -U -s 0 -B 131072 -w "$CAPTURE" "$FILTER" 2>"$WORK"/tcpdump.log &
TCPDUMP=$!
PIDS+=($TCPDUMP)
for _ in $(seq 50); do grep -q listening "$WORK"/tcpdump.log && break; sleep 0.1; done
sleep 0.5

N=http://127.0.0.1:$NGINX_PORT
if ((LARGE)); then
    for round in $(seq 1 25); do
        urls=()
        for i in $(seq 1 40); do urls+=(-o /dev/null "$N/bulk/page$i.html"); done
        curl -s "${urls[@]}"
        curl -s --compressed -o /dev/null "$N/big.txt"
        curl -s -o /dev/null -d "round=$round&comment=bulk" "$N/form"
        wget -q -O /dev/null "$N/download/tool.exe"
    done
    for i in 1 2 3 4 5 6; do
        curl -s --limit-rate 40M -o /dev/null "$N/bulk/file$i.bin" -o /dev/null "$N/bulk/file$i.bin"
    done
elif ((DERIVED)); then
    curl -s -o /dev/null "$N/a.html"
    # curl reports the short body (exit 18); the capture is what counts.
    curl -s -o /dev/null "http://127.0.0.1:$CUT_PORT/cut.bin" || true
elif ((WIRE)); then
    # Three requests in one segment: one write on a fresh connection, before
    # any answer could hold the next one back.
    python3 - "$NGINX_PORT" <<'EOF'
import socket, sys
port = int(sys.argv[1])
requests = b"".join(
    b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (path, port, extra)
    for path, extra in ((b"/a.html", b""), (b"/ads/banner.html", b""),
                        (b"/news/c.html", b"Connection: close\r\n")))
connection = socket.create_connection(("127.0.0.1", port), 5)
connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
connection.sendall(requests)
while connection.recv(65536):
    pass
connection.close()
EOF
    # From a pipe (hence the cat) the size is unknown, so curl sends the body
    # chunked, and only after the server's 100 Continue.
    cat "$WORK"/upload.txt | curl -s -o /dev/null -T - "$N/upload"
    "$WSPY" - "$WS_PORT" <<'EOF'
import asyncio, sys, websockets
async def main():
    uri = f"ws://127.0.0.1:{sys.argv[1]}/ws"
    async with websockets.connect(uri, compression=None) as connection:
        for text in ("hello", "bye"):
            await connection.send(text)
            await connection.recv()
asyncio.run(main())
EOF
    # CONNECT to the proxy, then a plain GET through the tunnel; the proxy's
    # own connection to nginx is in the capture too.
    curl -s -o /dev/null -p -x "http://127.0.0.1:$PROXY_PORT" "$N/a.html"
else
    wget -q -O /dev/null "http://127.0.0.1:$PY_PORT/index.html"
    # One connection, three requests (curl keeps it alive between the URLs).
    curl -s -o /dev/null "$N/a.html" -o /dev/null "$N/b.html" -o /dev/null "$N/news/c.html"
    curl -s --compressed -o /dev/null "$N/big.txt"
    curl -s -o /dev/null -d 'user=alice&comment=hello+world' "$N/form"
    curl -s -o /dev/null -I "$N/a.html"
    curl -s -o /dev/null -H "If-Modified-Since: $(date -u -r "$WORK"/www/b.html '+%a, %d %b %Y %H:%M:%S GMT')" "$N/b.html"
    wget -q -O /dev/null "$N/download/tool.exe"
    curl -s -o /dev/null "$N/ads/banner.html"
    curl -s -o /dev/null "$N/tracker/pixel.gif"
    python3 - "$OTHER_PORT" <<'EOF'
import socket, sys
connection = socket.create_connection(("127.0.0.1", int(sys.argv[1])), 5)
connection.recv(100)
connection.sendall(b"QUIT\r\n")
connection.recv(100)
connection.close()
EOF
fi

sleep 0.5
kill -INT "$TCPDUMP"
wait "$TCPDUMP" || true
dropped=$(sed -n 's/^\([0-9]*\) packets dropped by kernel$/\1/p' "$WORK"/tcpdump.log)
if [[ -n $dropped && $dropped != 0 ]]; then
    echo "tcpdump dropped $dropped packets; the capture has holes, try again" >&2
    exit 1
fi
cp "$CAPTURE" "$OUT"
echo "wrote $OUT ($(stat -c %s "$OUT") bytes, $(tcpdump -r "$OUT" 2>/dev/null | wc -l) packets)"
if ((DERIVED)); then
    # Two interfaces of two link types in one file, as mergecap leaves them.
    mergecap -F pcapng -w "$HERE"/derived/mixed-links.pcapng "$HERE"/derived/keepalive.pcapng "$OUT"
fi
