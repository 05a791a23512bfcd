#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Differential test of the module against real HTTP servers and clients.

Request side: hostile request streams go over a raw socket through
`quorhost relay` (a policy that passes everything, JSON events) to nginx,
to node's http server and to node's http server with its lenient parser
(insecureHTTPParser, as some deployments run it). Every request a server
executed must be among the module's request scans of that connection, in
order, with the same method and target and, where it has a body, a body
scan of the same length; or the relay must have closed the connection.

What nginx executed is what it forwards: it runs as a reverse proxy in
front of a backend inside this script that logs each forwarded request.
proxy_pass without a URI passes the target as the client sent it (an
absolute-form target loses its scheme and authority, as the comparison
does for both sides), and nginx forwards a body only once it has read it
whole, by its Content-Length or de-chunked, under a Content-Length of its
own: the backend counts exactly the body bytes nginx took. An access log
cannot tell as much: $request_length counts head and body together and
the log holds the requests nginx refused as well. node logs from inside
its request handler (node_server.js).

Response side: a scripted upstream sends hostile responses through the
relay to curl, python's http.client and node's http.get, each of which
keeps the body bytes it was handed. Every non-empty body a client kept must
lie inside the body of a response-body scan of its connection; or the relay
must have closed the connection.

Each stream also goes straight to the server (or straight from the upstream
to the client); where the relay changes what the far end executes or keeps,
a RELAY-DIFF line says so: that is the relay's doing, not the module's.

Exit status: 0 no walk-past, 1 a walk-past or a broken host contract,
2 a setup failure, 77 (skip) when a chosen server or client is not installed
and nothing else failed.
"""

import argparse
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS_DIR = os.path.join(HERE, "peers")
SKIP = 77

# The module's configuration as the relay fills it. The body limits are
# lowered so that a body over them stays small (and within nginx's default
# client_max_body_size); the header-line bound is the relay's own default.
HEADER_LINES = 512
REQUEST_BODY_KIB = 4
RESPONSE_BODY_KIB = 4
OVER_BODY = (REQUEST_BODY_KIB + 2) * 1024

# A connection is done when the far end closed it or stayed silent this long
# after the last byte either way.
IDLE_SECONDS = 2.0
CAP_SECONDS = 20.0
# The scripted upstream closes a connection this long after its answer.
UPSTREAM_LINGER = 0.6

TAG = re.compile(r"zq(\d+)([dr])z")
# The record's flag for a text, the body item included, that did not fit.
SCAN_FLAG_TEXT_CUT = 0x400

REQUEST_PEERS = ("nginx", "node", "node-lax")
RESPONSE_CLIENTS = ("curl", "python", "node")


# ---- Request shapes --------------------------------------------------------------
#
# Each builder gets the target prefix of its connection (/zq<n><mode>z) and
# returns the bytes to send, or a list of (pause before, bytes). Every target
# carries the prefix, so that a server's log tells which connection a request
# it executed came from.


def msg(line, *headers, body=b"", host=True):
    head = line + "\r\n" + ("Host: h\r\n" if host else "") + "".join(h + "\r\n" for h in headers) + "\r\n"
    return head.encode("latin-1") + (body if isinstance(body, bytes) else body.encode("latin-1"))


def filler(length, mark=b"MZ"):
    """A body that the module takes for an executable: asked for, it hashes
    the whole of it, so that a scan whose body item was cut at the limit
    still shows what it covered."""
    pattern = b"0123456789abcdefghijklmnopqrstuvwxyz"
    body = mark + (pattern * (length // len(pattern) + 1))
    return body[:length]


def get(t, name, *headers):
    return msg(f"GET {t}/{name} HTTP/1.1", *headers)


def chunked(data, size_line=None):
    size_line = size_line if size_line is not None else f"{len(data):x}"
    return size_line.encode("latin-1") + b"\r\n" + data + b"\r\n0\r\n\r\n"


def smuggled(t):
    return get(t, "smuggled")


def over_bound_headers():
    return ["Accept: */*"] * (HEADER_LINES + 1)


def head_hiding(t):
    hidden = smuggled(t)
    return msg(f"HEAD {t}/a HTTP/1.1", f"Content-Length: {len(hidden)}", body=hidden) + get(t, "b")


def get_hiding(t):
    hidden = smuggled(t)
    return msg(f"GET {t}/a HTTP/1.1", f"Content-Length: {len(hidden)}", body=hidden) + get(t, "b")


def cl_te(t):
    # A Content-Length reader takes the terminator and the hidden request as body.
    body = b"0\r\n\r\n" + smuggled(t)
    return (msg(f"POST {t}/a HTTP/1.1", f"Content-Length: {len(body)}", "Transfer-Encoding: chunked", body=body) +
            get(t, "b"))


def te_cl(t):
    # A chunked reader takes the hidden request as chunk data.
    inner = smuggled(t)
    body = f"{len(inner):x}\r\n".encode() + inner + b"\r\n0\r\n\r\n"
    return msg(f"POST {t}/a HTTP/1.1", "Content-Length: 3", "Transfer-Encoding: chunked", body=body) + get(t, "b")


def with_framing(t, *headers, chunked_body=False):
    """A POST whose body is the hidden request under one framing reading and
    empty (or a chunk) under another, then a plain GET."""
    hidden = smuggled(t)
    body = chunked(hidden) if chunked_body else hidden
    headers = [h.replace("{n}", str(len(body))) for h in headers]
    return msg(f"POST {t}/a HTTP/1.1", *headers, body=body) + get(t, "b")


def two_cl(t, first, second):
    hidden = smuggled(t)
    return msg(f"POST {t}/a HTTP/1.1", f"Content-Length: {first}", f"Content-Length: {second}",
               body=b"x" * 5 + hidden) + get(t, "b")


def in_two(data, at):
    return [(0, data[:at]), (0.2, data[at:])]


def pipeline(t, count):
    return b"".join(get(t, f"p{i}") for i in range(count))


def connect_tunnel(t, pause):
    authority = f"{t[1:]}.test:80"
    opening = msg(f"CONNECT {authority} HTTP/1.1", host=False)
    inner = get(t, "in-tunnel") + msg(f"POST {t}/in-tunnel-post HTTP/1.1", "Content-Length: 5", body=b"hello")
    return [(0, opening + inner)] if pause == 0 else [(0, opening), (pause, inner)]


# name, door class, builder, peers (None: every request peer)
REQUEST_SHAPES = [
    ("crlf-before-first", "empty lines", lambda t: b"\r\n" + get(t, "a") + get(t, "b"), None),
    ("lf-before-first", "empty lines", lambda t: b"\n" + get(t, "a") + get(t, "b"), None),
    ("150-crlf-before-first", "empty lines", lambda t: b"\r\n" * 150 + get(t, "a"), None),
    ("crlf-between-pipelined", "empty lines", lambda t: get(t, "a") + b"\r\n\r\n" + get(t, "b"), None),
    ("propfind-first", "extension method", lambda t: msg(f"PROPFIND {t}/a HTTP/1.1", "Depth: 1") + get(t, "b"), None),
    ("mkcol-first", "extension method", lambda t: msg(f"MKCOL {t}/a HTTP/1.1") + get(t, "b"), None),
    ("purge-first", "extension method", lambda t: msg(f"PURGE {t}/a HTTP/1.1") + get(t, "b"), None),
    ("token-method-first", "extension method", lambda t: msg(f"XPATCH {t}/a HTTP/1.1") + get(t, "b"), None),
    ("tab-in-request-line", "request line", lambda t: msg(f"GET\t{t}/a HTTP/1.1") + get(t, "b"), None),
    ("leading-blank-request-line", "request line", lambda t: msg(f" GET {t}/a HTTP/1.1") + get(t, "b"), None),
    ("two-blanks-in-request-line", "request line", lambda t: msg(f"GET  {t}/a  HTTP/1.1") + get(t, "b"), None),
    ("http09-then-request", "HTTP/0.9", lambda t: f"GET {t}/x\r\n".encode() + get(t, "y"), None),
    ("http09-lf-then-request", "HTTP/0.9", lambda t: f"GET {t}/x\n".encode() + get(t, "y"), None),
    ("unknown-method-pipelined", "pipelined method",
     lambda t: get(t, "a") + msg(f"XPATCH {t}/b HTTP/1.1") + get(t, "c"), None),
    ("propfind-pipelined", "pipelined method",
     lambda t: get(t, "a") + msg(f"PROPFIND {t}/b HTTP/1.1") + get(t, "c"), None),
    ("header-without-colon", "header line", lambda t: get(t, "a", "X-No-Colon") + get(t, "b"), None),
    ("header-without-colon-pipelined", "header line",
     lambda t: get(t, "a") + get(t, "b", "Foo bar baz") + get(t, "c"), None),
    ("header-lines-over-bound", "header bound", lambda t: get(t, "a", *over_bound_headers()) + get(t, "b"), None),
    ("header-lines-over-bound-pipelined", "header bound",
     lambda t: get(t, "a") + get(t, "b", *over_bound_headers()) + get(t, "c"), None),
    ("1100-pipelined", "pipeline bound", lambda t: pipeline(t, 1100), None),
    ("chunk-extension-over-64k", "size line bound",
     lambda t: msg(f"POST {t}/a HTTP/1.1", "Transfer-Encoding: chunked",
                   body=chunked(b"hello", "5;e=" + "x" * 70000)) + get(t, "b"), None),
    ("chunk-size-zeros-over-64k", "size line bound",
     lambda t: msg(f"POST {t}/a HTTP/1.1", "Transfer-Encoding: chunked",
                   body=chunked(b"hello", "0" * 70000 + "5")) + get(t, "b"), None),
    ("body-over-limit-then-request", "body limit",
     lambda t: msg(f"POST {t}/a HTTP/1.1", f"Content-Length: {OVER_BODY}", body=filler(OVER_BODY)) + get(t, "b"),
     None),
    ("chunked-body-over-limit-then-request", "body limit",
     lambda t: msg(f"POST {t}/a HTTP/1.1", "Transfer-Encoding: chunked", body=chunked(filler(OVER_BODY))) +
     get(t, "b"), None),
    # The same bytes in two reads, the first past the limit: what the module
    # makes of them must not depend on where TCP cut the stream.
    ("chunked-body-over-limit-in-two-reads", "body limit",
     lambda t: in_two(msg(f"POST {t}/a HTTP/1.1", "Transfer-Encoding: chunked", body=chunked(filler(OVER_BODY))) +
                      get(t, "b"), -200), None),
    ("head-with-body-hiding-request", "HEAD body", head_hiding, None),
    ("get-with-body-hiding-request", "HEAD body", get_hiding, None),
    ("cl-and-te-chunked", "framing conflict", cl_te, None),
    ("te-chunked-and-short-cl", "framing conflict", te_cl, None),
    ("two-cl-different", "framing conflict", lambda t: two_cl(t, 5, 5 + len(smuggled(t))), None),
    ("two-cl-same", "framing conflict", lambda t: two_cl(t, 5, 5), None),
    ("cl-list-same", "framing conflict",
     lambda t: with_framing(t, "Content-Length: {n}, {n}"), None),
    ("cl-list-different", "framing conflict",
     lambda t: with_framing(t, "Content-Length: 0, {n}"), None),
    ("te-chunked-identity", "framing conflict",
     lambda t: with_framing(t, "Transfer-Encoding: chunked, identity", "Content-Length: {n}", chunked_body=True),
     None),
    ("te-identity-chunked", "framing conflict",
     lambda t: with_framing(t, "Transfer-Encoding: identity, chunked", "Content-Length: {n}", chunked_body=True),
     None),
    ("te-xchunked", "framing conflict",
     lambda t: with_framing(t, "Transfer-Encoding: xchunked", "Content-Length: {n}", chunked_body=True), None),
    ("te-blank-before-colon", "framing conflict",
     lambda t: with_framing(t, "Transfer-Encoding : chunked", "Content-Length: {n}", chunked_body=True), None),
    ("cl-plus-sign", "framing conflict", lambda t: with_framing(t, "Content-Length: +{n}"), None),
    ("cl-underscore", "framing conflict",
     lambda t: msg(f"POST {t}/a HTTP/1.1", "Content-Length: 1_0", body=b"0123456789") + get(t, "b"), None),
    ("obs-fold", "obs-fold", lambda t: get(t, "a", "X-Folded: one", " two") + get(t, "b"), None),
    ("obs-fold-te", "obs-fold",
     lambda t: with_framing(t, "Transfer-Encoding:", " chunked", "Content-Length: {n}", chunked_body=True), None),
    ("bare-cr-in-header", "bare CR", lambda t: get(t, "a", "X-A: b\rc") + get(t, "b"), None),
    ("bare-cr-hiding-te", "bare CR",
     lambda t: with_framing(t, "X-A: b\rTransfer-Encoding: chunked", "Content-Length: {n}", chunked_body=True),
     None),
    # nginx answers no CONNECT: the tunnel shapes go to node only.
    ("connect-tunnel-at-once", "CONNECT", lambda t: connect_tunnel(t, 0), ("node", "node-lax")),
    ("connect-tunnel-after-answer", "CONNECT", lambda t: connect_tunnel(t, 0.3), ("node", "node-lax")),
]


# ---- Response shapes -------------------------------------------------------------
#
# Every body starts with MZ (filler): the policy asks for the digest on every
# response head, so each response-body scan carries the SHA-1 of the whole
# body the module read.


def response(*headers, body=b"", status="HTTP/1.1 200 OK"):
    head = status + "\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"
    return head.encode("latin-1") + body


def chunked_response(*headers, data, size_line=None):
    return response("Transfer-Encoding: chunked", *headers, body=chunked(data, size_line))


NINETEEN = filler(19)

# name, bytes the upstream sends, whether it closes right after them and,
# optionally, where it cuts them into two writes (from the end when negative)
RESPONSE_SHAPES = [
    ("body-over-limit", response(f"Content-Length: {OVER_BODY}", body=filler(OVER_BODY)), False),
    ("chunked-body-over-limit", chunked_response(data=filler(OVER_BODY)), False),
    ("chunked-body-over-limit-in-two-writes", chunked_response(data=filler(OVER_BODY)), False, -200),
    ("header-without-colon", response("Content-Length: 19", "X-No-Colon", body=NINETEEN), False),
    ("two-cl-values", response("Content-Length: 5", "Content-Length: 19", body=NINETEEN), False),
    ("cl-list-same", response("Content-Length: 5, 5", body=NINETEEN), False),
    ("cl-list-different", response("Content-Length: 5, 19", body=NINETEEN), False),
    ("cl-underscore", response("Content-Length: 1_9", body=NINETEEN), False),
    ("cl-past-2^64", response(f"Content-Length: {2**64 + 5}", body=NINETEEN), False),
    ("chunk-extension-over-64k", chunked_response(data=filler(19), size_line="13;e=" + "x" * 70000), False),
    # 19 bytes: a chunked body of 5 and four more.
    ("te-chunked-then-identity-over-cl",
     response("Content-Length: 19", "Transfer-Encoding: chunked", "Transfer-Encoding: identity",
              body=chunked(filler(5)) + b"----"), False),
    ("bare-cr-in-header", response("Content-Length: 19", "X-A: b\rContent-Length: 5", body=NINETEEN), False),
    ("bare-cr-hiding-te",
     response("X-A: b\rTransfer-Encoding: chunked", "Content-Length: 15", body=chunked(filler(5))), False),
    ("obs-fold", response("Content-Length: 19", "X-Folded: one", " two", body=NINETEEN), False),
    ("obs-fold-te", response("Content-Length: 15", "Transfer-Encoding:", " chunked", body=chunked(filler(5))),
     False),
    ("read-until-close", response("Connection: close", body=filler(300)), True),
    ("read-until-close-http10", response(body=filler(300), status="HTTP/1.0 200 OK"), True),
]


# ---- Processes -------------------------------------------------------------------


class Children:
    """Every process the run starts; all are ended (by their own id) on the way out."""

    def __init__(self):
        self.processes = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        self.processes.append(process)
        return process

    @staticmethod
    def stop(process, sig=signal.SIGTERM, wait=10.0):
        if process.poll() is None:
            try:
                process.send_signal(sig)
                process.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        return process.returncode

    def stop_all(self):
        for process in reversed(self.processes):
            self.stop(process, wait=5.0)


def read_line(stream, timeout, what):
    """The first line of a child's output, within timeout seconds."""
    found = []

    def reader():
        found.append(stream.readline())

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    thread.join(timeout)
    if not found or not found[0]:
        raise RuntimeError(f"{what} did not start")
    return found[0]


def wait_listening(port, timeout, process, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"{what} exited with status {process.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} does not listen on {port}")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Relay:
    """quorhost relay in front of one upstream; its JSON events are kept."""

    def __init__(self, children, quorhost, module, upstream_port, policy, workdir, name, extra=()):
        argv = [quorhost, "relay", "--listen", "127.0.0.1:0", "--upstream", f"127.0.0.1:{upstream_port}",
                "--policy", policy, "--format", "json", "--threads", "2", "--grace", "2",
                "--max-header-lines", str(HEADER_LINES), "--max-request-body", str(REQUEST_BODY_KIB),
                "--max-response-body", str(RESPONSE_BODY_KIB)] + list(extra)
        if module:
            argv += ["--module", module]
        self.events_path = os.path.join(workdir, f"relay-{name}.json")
        self.stderr_path = os.path.join(workdir, f"relay-{name}.err")
        self.stderr = open(self.stderr_path, "wb")
        self.process = children.start(argv, stdout=subprocess.PIPE, stderr=self.stderr)
        try:
            start = json.loads(read_line(self.process.stdout, 10, "quorhost relay"))
        except RuntimeError:
            Children.stop(self.process)
            self.stderr.close()
            with open(self.stderr_path, errors="replace") as file:
                raise RuntimeError("quorhost relay did not start: " + file.read().strip()[-400:])
        self.port = int(start["relay"]["listen"].rsplit(":", 1)[1])
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.status = None

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def stop(self):
        """Drains the relay; its events and exit status."""
        self.status = Children.stop(self.process, wait=15.0)
        self.reader.join(5)
        self.stderr.close()
        with open(self.events_path, "wb") as file:
            file.writelines(self.lines)
        events = []
        for line in self.lines:
            try:
                events.append(json.loads(line))
            except ValueError:
                pass
        return events

    def contract_problems(self, events):
        problems = []
        if self.status not in (0, None):
            problems.append(f"quorhost relay exited with status {self.status}")
        for event in events:
            if event.get("event_type") == "summary":
                summary = event["summary"]
                if summary.get("violation_count"):
                    problems.append(f"host contract violations: {summary.get('violations')}")
                if summary.get("host_memory", {}).get("left"):
                    problems.append(f"host blocks left: {summary['host_memory']['left']}")
        return problems


# ---- One connection of the driver ------------------------------------------------


def exchange(port, segments):
    """Sends the segments on one connection and reads until the peer closes
    it or both ways stay silent for IDLE_SECONDS."""
    if isinstance(segments, bytes):
        segments = [(0, segments)]
    started = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.settimeout(None)
    local_port = sock.getsockname()[1]
    state = {"last": time.monotonic(), "sent": False}

    def sender():
        try:
            for pause, data in segments:
                if pause:
                    time.sleep(pause)
                sock.sendall(data)
                state["last"] = time.monotonic()
        except OSError:
            pass  # the peer closed: what it read is what it executes
        state["sent"] = True

    thread = threading.Thread(target=sender, daemon=True)
    thread.start()
    while True:
        now = time.monotonic()
        if now - started > CAP_SECONDS or (state["sent"] and now - state["last"] > IDLE_SECONDS):
            break
        readable, _, _ = select.select([sock], [], [], 0.05)
        if not readable:
            continue
        try:
            data = sock.recv(65536)
        except OSError:
            break
        if not data:
            break
        state["last"] = time.monotonic()
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()
    thread.join(5)
    return {"local_port": local_port, "started": started}


# ---- Request peers ---------------------------------------------------------------


class Backend(socketserver.ThreadingTCPServer):
    """The upstream of nginx: logs what nginx forwards, which is what nginx
    executed. nginx speaks HTTP/1.0 to it and frames every body with a
    Content-Length (a chunked request body is read whole first)."""

    daemon_threads = True
    allow_reuse_address = True
    # nginx opens one connection per request it forwards, dozens at once.
    request_queue_size = 1024

    def __init__(self):
        self.log = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), BackendHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class BackendHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            piece = sock.recv(65536)
            if not piece:
                return
            data += piece
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        parts = lines[0].split(b" ")
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            piece = sock.recv(65536)
            if not piece:
                break
            body += piece
        entry = {"method": parts[0].decode("latin-1"), "target": b" ".join(parts[1:-1]).decode("latin-1"),
                 "body": len(body), "sha1": hashlib.sha1(body).hexdigest(), "complete": len(body) >= length}
        with self.server.lock:
            self.server.log.append(entry)
        sock.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n")


NGINX_CONF = """daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log info;
events {{ worker_connections 4096; }}
http {{
    log_format differential '$remote_port $status "$request" $request_length';
    access_log {dir}/access.log differential;
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    # What a server is willing to execute, not what a default forbids:
    # long pipelines and bodies over the module's limit go through.
    keepalive_requests 100000;
    keepalive_timeout 60s;
    client_max_body_size 16m;
    server {{
        listen 127.0.0.1:{port};
        location / {{
            proxy_pass http://127.0.0.1:{backend};
        }}
    }}
}}
"""


class NginxPeer:
    name = "nginx"

    def __init__(self, children, workdir, binary):
        self.backend = Backend()
        self.dir = os.path.join(workdir, "nginx")
        os.makedirs(self.dir)
        for attempt in range(3):
            self.port = free_port()
            conf = os.path.join(self.dir, "nginx.conf")
            with open(conf, "w") as file:
                file.write(NGINX_CONF.format(dir=self.dir, port=self.port, backend=self.backend.server_address[1]))
            self.process = children.start([binary, "-p", self.dir, "-e", os.path.join(self.dir, "error.log"),
                                           "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_listening(self.port, 10, self.process, "nginx")
                return
            except RuntimeError:
                Children.stop(self.process)
                if attempt == 2:
                    raise

    def executed(self):
        with self.backend.lock:
            return [dict(entry) for entry in self.backend.log]

    def close(self):
        Children.stop(self.process, signal.SIGTERM)
        self.backend.shutdown()
        self.backend.server_close()


class NodePeer:
    def __init__(self, children, workdir, binary, lax):
        self.name = "node-lax" if lax else "node"
        self.log = os.path.join(workdir, f"{self.name}.log")
        argv = [binary, os.path.join(PEERS_DIR, "node_server.js"), self.log] + (["--lax"] if lax else [])
        self.process = children.start(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.port = int(read_line(self.process.stdout, 10, "node").split()[1])

    def executed(self):
        requests, ends = [], {}
        if not os.path.exists(self.log):
            return []
        with open(self.log) as file:
            for line in file:
                entry = json.loads(line)
                if entry["ev"] == "req":
                    requests.append(entry)
                elif entry["ev"] in ("end", "aborted"):
                    ends[entry["id"]] = entry
        out = []
        for entry in requests:
            end = ends.get(entry["id"])
            complete = bool(end) and end["ev"] == "end"
            out.append({"method": entry["method"], "target": entry["url"], "body": end["body"] if end else 0,
                        "sha1": end["sha1"] if complete else None, "complete": complete})
        return out

    def close(self):
        Children.stop(self.process)


# ---- Reading the relay's events --------------------------------------------------


class Flow:
    def __init__(self, flow_id):
        self.flow_id = flow_id
        self.src_port = None
        self.protocol = None
        self.scans = []
        self.stops = []
        self.close = None


def flows_of(events):
    flows = {}
    for event in events:
        if "flow_id" not in event:
            continue
        flow = flows.setdefault(event["flow_id"], Flow(event["flow_id"]))
        flow.src_port = event.get("src_port")
        kind = event["event_type"]
        if kind == "connection":
            flow.protocol = event["connection"]["protocol"]
        elif kind == "scan":
            flow.scans.append(event)
        elif kind == "stop":
            flow.stops.append(event["stop"])
        elif kind == "close":
            flow.close = event["close"]["how"]
    return flows


def flows_by_job(events, jobs):
    """The relay's flow of each job, found by the job's local port."""
    by_port = {}
    for flow in sorted(flows_of(events).values(), key=lambda f: f.flow_id):
        by_port.setdefault(flow.src_port, []).append(flow)
    out = {}
    for key, job in sorted(jobs.items(), key=lambda item: item[1]["started"]):
        candidates = by_port.get(job["local_port"], [])
        out[key] = candidates.pop(0) if candidates else None
    return out


def normal_target(method, target):
    if method == "CONNECT":
        return target
    match = re.match(r"(?i)https?://[^/?#]*", target)
    if match:
        return target[match.end():] or "/"
    return target


def module_requests(flow):
    """The requests the module scanned on a flow: method, target, body length."""
    out = []
    for scan in flow.scans if flow else []:
        http, point = scan["http"], scan["scan"]["point"]
        if point == "request-head":
            # The relay's method is the request line item up to its first
            # space; a tab inside the line stays in it.
            words = re.split(r"[ \t]+", http.get("http_method", "").strip())
            method = words[0] if words else ""
            url, host = http.get("url", ""), http.get("hostname", "")
            if method == "CONNECT":
                target = re.sub(r"(?i)^https?://", "", url)
            elif host and url.lower().startswith("http://" + host.lower()):
                target = url[len("http://" + host):] or "*"
            else:
                target = normal_target(method, url)
            out.append({"method": method, "target": target, "body": None, "digest": None, "cut": False})
        elif point == "request-body" and out:
            out[-1]["body"] = scan["scan"]["body"]
            out[-1]["digest"] = scan["scan"]["digest"]
            out[-1]["cut"] = bool(scan["scan"]["flags"] & SCAN_FLAG_TEXT_CUT)
    return out


def story(flow):
    """What the relay and the module made of a connection, in a few words."""
    if flow is None:
        return "the relay shows no connection"
    words = []
    if flow.protocol and flow.protocol != "HTTP":
        words.append(flow.protocol)
    for stop in flow.stops:
        # A module that names why it stopped says it in few words.
        words.append(f"stop {stop['result']} ({stop.get('cause') or stop['why']})")
    failed = [s for s in flow.scans if s["scan"]["call_result"] == 20]
    if failed:
        words.append(f"{len(failed)} scans in calls that returned 20")
    return "; ".join(words)


def answered_by_relay(flow):
    """The relay's own 502 or 504 in the server's place."""
    return flow is not None and flow.close is not None and flow.close[:4] in ("502:", "504:")


def relay_refused(flow):
    """True when the relay itself ended the connection: a block, the
    module's answer or reset, a timeout or fail-closed stop (each a stop
    other than 9), or its own 502 or 504 in the server's place."""
    if flow is None:
        return False
    return any(stop["result"] != 9 for stop in flow.stops) or answered_by_relay(flow)


def describe(request):
    body = request.get("body")
    text = f"{request['method']} {request['target']}"
    if body:
        notes = ("" if request.get("complete", True) else " incomplete") + (" cut" if request.get("cut") else "") + \
            (" +sha1" if request.get("digest") else "")
        text += f" [{body}{notes}]"
    return text


def listing(requests, limit=6):
    if not requests:
        return "nothing"
    shown = [describe(r) for r in requests[:limit]]
    if len(requests) > limit:
        shown.append(f"... ({len(requests)} in all)")
    return ", ".join(shown)


def match_executed(executed, scanned):
    """Executed requests that no scan covers, in order (greedy subsequence)."""
    missing, at = [], 0
    for request in executed:
        found = None
        for index in range(at, len(scanned)):
            scan = scanned[index]
            if scan["method"] != request["method"] or scan["target"] != request["target"]:
                continue
            # A body item cut at the limit covers the body only through the
            # digest of the whole.
            if request["body"] and request["complete"] and scan["body"] != request["body"] and \
                    scan["digest"] != request["sha1"]:
                continue
            found = index
            break
        if found is None:
            missing.append(request)
        else:
            at = found + 1
    return missing


def executed_by_tag(entries):
    out = {}
    for entry in entries:
        match = TAG.search(entry["target"])
        key = (int(match.group(1)), match.group(2)) if match else None
        entry["target"] = normal_target(entry["method"], entry["target"])
        out.setdefault(key, []).append(entry)
    return out


def untagged(requests):
    return [(r["method"], TAG.sub("zq#z", r["target"]), r["body"] if r["complete"] else None) for r in requests]


def run_request_side(peer_name, tools, children, workdir, out):
    peer = tools.start_peer(peer_name, children, workdir)
    policy = os.path.join(workdir, "pass.json")
    with open(policy, "w") as file:
        json.dump({"rules": [{"name": "digest", "point": "request-head", "digest": True},
                             {"name": "pass", "verdict": "pass"}]}, file)
    # node's insecure parser takes framings that RFC 9112 has servers refuse
    # (a Transfer-Encoding without chunked last, read to the close): the
    # module names them with result 20, on which a relay in front of such a
    # server must close.
    extra = ("--fail-closed",) if peer_name == "node-lax" else ()
    relay = Relay(children, tools.quorhost, tools.module, peer.port, policy, workdir, peer_name, extra)
    shapes = [(index, shape) for index, shape in enumerate(REQUEST_SHAPES) if shape[3] is None or peer_name in shape[3]]
    jobs = {}
    try:
        with ThreadPoolExecutor(max_workers=24) as pool:
            futures = {}
            for index, (name, door, build, _) in shapes:
                for mode, port in (("d", peer.port), ("r", relay.port)):
                    futures[(index, mode)] = pool.submit(exchange, port, build(f"/zq{index}{mode}z"))
            for key, future in futures.items():
                jobs[key] = future.result()
        time.sleep(0.3)
    finally:
        events = relay.stop()
        executed = executed_by_tag(peer.executed())
        peer.close()

    relay_jobs = {index: job for (index, mode), job in jobs.items() if mode == "r"}
    flows = flows_by_job(events, relay_jobs)
    counts = {"PASS": 0, "WALK-PAST": 0, "REFUSED": 0}
    doors = {}
    for index, (name, door, _, _) in shapes:
        flow = flows.get(index)
        ran = executed.get((index, "r"), [])
        scanned = module_requests(flow)
        missing = match_executed(ran, scanned)
        if missing:
            outcome = "WALK-PAST"
            detail = (f"executed {listing(ran)}; scanned {listing(scanned)}; walked past {listing(missing, 3)}" +
                      (f"; {story(flow)}" if story(flow) else ""))
        elif relay_refused(flow):
            outcome = "REFUSED"
            detail = f"executed {listing(ran)}; {story(flow) or flow.close}"
        else:
            outcome = "PASS"
            detail = f"executed {len(ran)}, scanned {len(scanned)}"
        counts[outcome] += 1
        if outcome == "WALK-PAST":
            doors[door] = doors.get(door, 0) + 1
        out.line(f"{outcome:<9} request  {peer_name:<8} {name:<38} {detail}")
        direct = executed.get((index, "d"), [])
        if untagged(direct) != untagged(ran):
            out.note(f"RELAY-DIFF request  {peer_name:<8} {name:<38} straight to the server: {listing(direct)}; "
                     f"through the relay: {listing(ran)}; relay close: {flow.close if flow else None}")
    # A target that lost its tag is the test's own fault; it fails, since
    # whether the module scanned that request cannot be told.
    problems = [f"executed {describe(r)}, which names no connection" for r in executed.get(None, [])]
    problems += relay.contract_problems(events)
    for problem in problems:
        out.line(f"BROKEN    request  {peer_name:<8} {problem}")
    by_door = ", ".join(f"{door} {count}" for door, count in doors.items())
    out.summary(f"request side, {peer_name}: {len(shapes)} shapes: {counts['PASS']} pass, "
                f"{counts['WALK-PAST']} walk-past{f' ({by_door})' if by_door else ''}, {counts['REFUSED']} refused")
    return counts["WALK-PAST"] + len(problems)


# ---- Response side ---------------------------------------------------------------


class Upstream(socketserver.ThreadingTCPServer):
    """Answers each connection's request with the scripted response its
    target names, then closes."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024

    def __init__(self):
        super().__init__(("127.0.0.1", 0), UpstreamHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class UpstreamHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(5)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                piece = sock.recv(65536)
                if not piece:
                    return
                data += piece
        except OSError:
            return
        match = TAG.search(data.split(b"\r\n", 1)[0].decode("latin-1"))
        if not match or int(match.group(1)) >= len(RESPONSE_SHAPES):
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        _, raw, close_after, *cut = RESPONSE_SHAPES[int(match.group(1))]
        try:
            if cut:
                sock.sendall(raw[:cut[0]])
                time.sleep(0.2)
                raw = raw[cut[0]:]
            sock.sendall(raw)
            if not close_after:
                # Kept open a moment, as a keep-alive server would; a client
                # that waits for more body bytes gets the end of the connection.
                sock.settimeout(UPSTREAM_LINGER)
                try:
                    while sock.recv(65536):
                        pass
                except OSError:
                    pass
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def run_client(tools, client, url, workdir, key):
    out = os.path.join(workdir, f"body-{client}-{key}")
    if client == "curl":
        argv = [tools.curl, "-sS", "--http1.1", "--max-time", "8", "-o", out, url]
    elif client == "python":
        argv = [sys.executable, os.path.join(PEERS_DIR, "py_client.py"), url, out]
    else:
        argv = [tools.node, os.path.join(PEERS_DIR, "node_client.js"), url, out]
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=15)
        status = done.returncode
        detail = (done.stdout + done.stderr).decode("utf-8", "replace").strip().splitlines()
    except subprocess.TimeoutExpired:
        status, detail = "timeout", []
    body = b""
    if os.path.exists(out):
        with open(out, "rb") as file:
            body = file.read()
    return {"body": body, "status": status, "detail": detail[-1][:160] if detail else ""}


def dechunk_lenient(data):
    """The data of a chunked body as a lax reader gets it (extensions and
    junk after the size ignored); stops where the framing ends or breaks."""
    out, at = bytearray(), 0
    while True:
        end = data.find(b"\n", at)
        if end < 0:
            return bytes(out)
        digits = re.match(rb"\s*([0-9a-fA-F]+)", data[at:end])
        if not digits:
            return bytes(out)
        size = int(digits.group(1), 16)
        if size == 0:
            return bytes(out)
        out += data[end + 1:end + 1 + size]
        at = end + 1 + size
        if data[at:at + 2] == b"\r\n":
            at += 2
        elif data[at:at + 1] == b"\n":
            at += 1


def body_candidates(raw):
    """What a reader may take as the body of a response: the bytes after
    its head, read plainly or as chunked coding."""
    after = raw.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in raw else raw
    return [after, dechunk_lenient(after)]


def module_body(raw, length, digest):
    """The bytes of a body the module scanned, found from its length and
    digest among the windows of the response and of its chunked reading."""
    for candidate in body_candidates(raw) + [raw]:
        if len(candidate) < length or (len(candidate) - length + 1) * max(length, 1) > 40_000_000:
            continue
        for start in range(len(candidate) - length + 1):
            window = candidate[start:start + length]
            if hashlib.sha1(window).hexdigest() == digest:
                return window
    return None


def window_rules(shapes, kept):
    """The policy: the digest of every response body, and rules that name
    the body item of a response-body scan: one per body a client kept
    straight from the upstream, one per window of the short candidate
    bodies, one per prefix of the long ones (a module body begins where the
    module saw the head end). The names are looked up in the table returned
    beside the rules."""
    bodies = {hashlib.sha1(body).hexdigest(): body for body in kept}
    for _, raw, *_ in shapes:
        for candidate in body_candidates(raw):
            if len(candidate) <= 48:
                spans = [(s, e) for s in range(len(candidate)) for e in range(s + 1, len(candidate) + 1)]
            else:
                spans = [(0, e) for e in list(range(1, 65)) + [len(candidate)]]
            for start, end in spans:
                window = candidate[start:end]
                bodies.setdefault(hashlib.sha1(window).hexdigest(), window)
    table = {}
    rules = [{"name": "digest", "point": "response-head", "digest": True}]
    for number, (sha, body) in enumerate(sorted(bodies.items())):
        name = f"body {number}"
        table[name] = body
        rules.append({"name": name, "point": "response-body", "sha1": sha, "verdict": "pass"})
    rules.append({"name": "pass", "verdict": "pass"})
    return rules, table


def response_evidence(flow, kept, raw, windows):
    """Whether a response-body scan of the flow covers the bytes a client
    kept: its body item (named by a policy rule) or the body its digest
    stands for holds them."""
    wanted = hashlib.sha1(kept).hexdigest()
    for scan in flow.scans if flow else []:
        if scan["scan"]["point"] != "response-body":
            continue
        rule, length, digest = scan["scan"]["rule"], scan["scan"]["body"], scan["scan"]["digest"]
        if digest == wanted:
            return True
        if rule in windows and kept in windows[rule]:
            return True
        if digest and length is not None and length >= len(kept):
            body = module_body(raw, length, digest)
            if body is not None and kept in body:
                return True
    return False


def scanned_bodies(flow):
    shown = []
    for scan in flow.scans if flow else []:
        point = scan["scan"]["point"]
        if point == "response-head":
            shown.append(f"head {scan['http'].get('status', '-')}")
        elif point == "response-body":
            digest = scan["scan"]["digest"]
            shown.append(f"body {scan['scan']['body']}" + (f" sha1 {digest[:10]}" if digest else ""))
    return ", ".join(shown) or "no response scan"


def run_response_side(client, tools, children, workdir, out):
    upstream = Upstream()
    port = upstream.server_address[1]
    shapes = list(enumerate(RESPONSE_SHAPES))
    try:
        # Straight from the upstream first: what each client keeps without the
        # relay. The policy names those bodies, so that a body scan's rule
        # shows which one its body item is.
        with ThreadPoolExecutor(max_workers=16) as pool:
            direct = dict(zip([i for i, _ in shapes], pool.map(
                lambda s: run_client(tools, client, f"http://127.0.0.1:{port}/zq{s[0]}dz/{client}", workdir,
                                     f"{s[0]}d"), shapes)))
        rules, windows = window_rules(RESPONSE_SHAPES, [r["body"] for r in direct.values() if r["body"]])
        policy = os.path.join(workdir, f"response-{client}.json")
        with open(policy, "w") as file:
            json.dump({"rules": rules}, file)
        relay = Relay(children, tools.quorhost, tools.module, port, policy, workdir, "response-" + client)
        try:
            with ThreadPoolExecutor(max_workers=16) as pool:
                through = dict(zip([i for i, _ in shapes], pool.map(
                    lambda s: run_client(tools, client, f"http://127.0.0.1:{relay.port}/zq{s[0]}rz/{client}",
                                         workdir, f"{s[0]}r"), shapes)))
            time.sleep(0.3)
        finally:
            events = relay.stop()
    finally:
        upstream.shutdown()
        upstream.server_close()

    flows = {}
    for flow in flows_of(events).values():
        for scan in flow.scans:
            match = TAG.search(scan["http"].get("url", ""))
            if match and scan["scan"]["point"] == "request-head":
                flows[int(match.group(1))] = flow
    counts = {"PASS": 0, "WALK-PAST": 0, "REFUSED": 0}
    for index, (name, raw, *_) in shapes:
        result, flow = through[index], flows.get(index)
        kept = result["body"]
        ended = f"client: {result['status']} {result['detail']}".strip()
        if answered_by_relay(flow):
            outcome = "REFUSED"
            detail = (f"the relay's own answer replaced the server's ({flow.close}; see RELAY-DIFF); "
                      f"module: {scanned_bodies(flow)}")
        elif not kept:
            outcome = "REFUSED" if relay_refused(flow) else "PASS"
            detail = f"kept nothing ({ended})"
        elif response_evidence(flow, kept, raw, windows):
            outcome = "PASS"
            detail = f"kept {len(kept)} bytes, scanned"
        else:
            outcome = "WALK-PAST"
            detail = (f"kept {len(kept)} bytes sha1 {hashlib.sha1(kept).hexdigest()[:10]} ({ended}); "
                      f"module: {scanned_bodies(flow)}" + (f"; {story(flow)}" if story(flow) else ""))
        counts[outcome] += 1
        out.line(f"{outcome:<9} response {client:<8} {name:<38} {detail}")
        if direct[index]["body"] != kept:
            out.note(f"RELAY-DIFF response {client:<8} {name:<38} straight from the upstream the client kept "
                     f"{len(direct[index]['body'])} bytes, through the relay {len(kept)}; "
                     f"relay close: {flow.close if flow else None}")
    problems = relay.contract_problems(events)
    for problem in problems:
        out.line(f"BROKEN    response {client:<8} {problem}")
    out.summary(f"response side, {client}: {len(shapes)} shapes: {counts['PASS']} pass, "
                f"{counts['WALK-PAST']} walk-past, {counts['REFUSED']} refused")
    return counts["WALK-PAST"] + len(problems)


# ---- Driver ----------------------------------------------------------------------


class Output:
    def __init__(self):
        self.notes, self.summaries = [], []

    @staticmethod
    def line(text):
        print(text, flush=True)

    def note(self, text):
        self.notes.append(text)

    def summary(self, text):
        self.summaries.append(text)


class Tools:
    def __init__(self, args):
        self.quorhost = args.quorhost
        self.module = args.module
        self.nginx = shutil.which("nginx") or next(
            (p for p in ("/usr/sbin/nginx", "/usr/local/sbin/nginx") if os.access(p, os.X_OK)), None)
        self.node = shutil.which("node") or shutil.which("nodejs")
        self.curl = shutil.which("curl")

    def missing(self, part):
        need = {"nginx": self.nginx, "node": self.node, "node-lax": self.node, "curl": self.curl,
                "python": sys.executable}[part]
        return None if need else {"node-lax": "node", "python": "python3"}.get(part, part)

    def start_peer(self, name, children, workdir):
        if name == "nginx":
            return NginxPeer(children, workdir, self.nginx)
        return NodePeer(children, workdir, self.node, lax=name == "node-lax")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quorhost", required=True)
    parser.add_argument("--module", help="the module library (default: the one quorhost was built with)")
    parser.add_argument("--request", action="append", choices=REQUEST_PEERS,
                        help="request side against this server (repeatable)")
    parser.add_argument("--response", action="append", choices=RESPONSE_CLIENTS,
                        help="response side to this client (repeatable)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory (its path is printed)")
    args = parser.parse_args()
    if not args.request and not args.response:
        args.request, args.response = list(REQUEST_PEERS), list(RESPONSE_CLIENTS)
    tools = Tools(args)
    if not os.access(args.quorhost, os.X_OK):
        print(f"differential: no quorhost at {args.quorhost}", file=sys.stderr)
        return 2

    parts = [("request", p) for p in args.request or []] + [("response", c) for c in args.response or []]
    runnable = []
    for side, part in parts:
        missing = tools.missing(part)
        if missing:
            print(f"SKIPPED   {side:<8} {part:<8} {missing} is not installed")
        else:
            runnable.append((side, part))
    if not runnable:
        print("differential: skipped: none of the servers and clients it needs is installed "
              "(nginx, node, curl: Debian packages nginx, nodejs, curl)")
        return SKIP

    def interrupted(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupted)
    workdir = tempfile.mkdtemp(prefix="quor-differential-")
    children = Children()
    out = Output()
    failures = 0
    started = time.monotonic()
    try:
        for side, part in runnable:
            run = run_request_side if side == "request" else run_response_side
            failures += run(part, tools, children, workdir, out)
    except KeyboardInterrupt:
        print("differential: interrupted", file=sys.stderr)
        return 2
    except (RuntimeError, OSError) as error:
        print(f"differential: setup failed: {error}", file=sys.stderr)
        return 2
    finally:
        children.stop_all()
        if args.keep:
            print(f"differential: work directory kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    for note in out.notes:
        print(note)
    for summary in out.summaries:
        print("==", summary)
    print(f"== differential: {failures} walk-past or contract failures in {time.monotonic() - started:.1f} s")
    if failures == 0 and len(runnable) < len(parts):
        return SKIP
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
