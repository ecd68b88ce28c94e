#!/usr/bin/env python3
"""Loopback test servers for the network tests (Python standard library only).

Started and stopped by the C++ fixtures in test_servers.hpp (by process id); usable by hand too:

  tls_test_server.py https --cert leaf.pem --key leaf.key --script script.json \
      --log requests.jsonl --port-file port.txt [--bind 127.0.0.1]
  tls_test_server.py proxy --log connects.jsonl --port-file port.txt

Every server listens on 127.0.0.1 (or another 127.0.0.0/8 address given with --bind) on a free
port, which it writes to --port-file once it accepts connections.

"https": a TLS HTTP/1.1 server (keep-alive) answering from a script, a JSON file re-read whenever
it changes, so a test can rescript a running server by rewriting the file:

  {"routes": {"/v1/builds/3.7.0?project=kavro-agent": [answer, answer, ...],
              "GET /v1/verify/key/abc": [answer],
              "/v1/verify/key/*": [answer]},
   "default": answer}

A route key is "METHOD path?query" or "path?query" (any method); a key ending in "*" matches
every path starting with what precedes the "*". The first exact match wins, then the longest
prefix. The answers of a route are used in turn, the last one repeating. An answer:

  {"status": 200, "headers": [["Retry-After", "2"]], "body": "text", "body_b64": "...",
   "repeat_body": 1, "body_parts": [["[", 1], ["0,", 1000], ["0]", 1]], "chunked": false,
   "delay_ms": 0, "hang": false, "close": false}

"repeat_body" sends the body that many times over; "body_parts" (instead of "body") sends each
text the given number of times, in order, so a test can ask for a large body without writing
it into the script; "chunked" sends the body in chunked transfer coding, without a length.

"hang" keeps the connection open without answering (at most 60 s); "close" closes it without
answering; "delay_ms" waits before answering. "after_requests": N holds the answer until the
server has logged N requests in all (at most "hang_s", else 60 s, then it answers anyway): a
test that needs requests to be in flight together says so by the event instead of by a delay.
Without "default", unscripted paths get 404.
Every request is appended to --log as one JSON line: {"method", "path", "headers", "body",
"sni", "tls_version", "time"}; every accepted TLS connection to --log + ".conn" as
{"sni", "tls_version"}.

"proxy": an HTTP CONNECT proxy that relays bytes; each CONNECT target is logged as {"target"}.

Extending: register a new role in ROLES (a function taking the parsed arguments); reuse
ScriptedTlsServer with another handler class for servers that speak other protocols over TLS
(e.g. DNS-over-HTTPS: subclass ScriptedHandler and override answer()).
"""

import argparse
import base64
import json
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_HANG_S = 60


def append_json_line(path, record):
    if not path:
        return
    line = json.dumps(record) + "\n"
    with open(path, "a", encoding="utf-8") as f:
        f.write(line)
        f.flush()


def body_blocks(parts, block_size=65536):
    """The body given as [(bytes, repeat count)], in blocks of about block_size bytes, so that a
    body of many megabytes is never held whole."""
    for payload, count in parts:
        if not payload or count <= 0:
            continue
        per_block = max(1, block_size // len(payload))
        while count > 0:
            n = min(count, per_block)
            yield payload * n
            count -= n


def write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(port))
    os.replace(tmp, path)


class Script:
    """The scripted answers, re-read when the file changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.mtime = None
        self.data = {"routes": {}}
        self.used = {}

    def _reload(self):
        if not self.path:
            return
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            return
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp != self.mtime:
            with open(self.path, encoding="utf-8") as f:
                self.data = json.load(f)
            self.mtime = stamp
            self.used = {}

    def answer_for(self, method, path):
        with self.lock:
            self._reload()
            routes = self.data.get("routes", {})
            key = None
            for candidate in (method + " " + path, path):
                if candidate in routes:
                    key = candidate
                    break
            if key is None:
                best = -1
                for k in routes:
                    if not k.endswith("*"):
                        continue
                    prefix = k[:-1]
                    target = method + " " + path if " " in prefix else path
                    if target.startswith(prefix) and len(prefix) > best:
                        key, best = k, len(prefix)
            if key is None:
                return self.data.get("default", {"status": 404, "body": ""})
            answers = routes[key]
            if isinstance(answers, dict):
                answers = [answers]
            i = self.used.get(key, 0)
            self.used[key] = i + 1
            return answers[min(i, len(answers) - 1)]


class ScriptedHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kavro-test"
    sys_version = ""

    def log_message(self, fmt, *args):  # quiet
        pass

    def _tls_info(self):
        conn = self.connection
        sni = getattr(conn, "kavro_sni", None)
        version = conn.version() if isinstance(conn, ssl.SSLSocket) else None
        return sni, version

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        sni, version = self._tls_info()
        append_json_line(self.server.log_path, {
            "method": self.command, "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"), "sni": sni, "tls_version": version,
            "time": time.time()})
        self.server.count_request()
        self.answer(self.server.script.answer_for(self.command, self.path), body)

    def answer(self, a, request_body):
        if a.get("after_requests"):
            limit = min(a.get("hang_s", MAX_HANG_S), MAX_HANG_S)
            self.server.wait_for_requests(a["after_requests"], time.time() + limit)
        if a.get("delay_ms"):
            time.sleep(a["delay_ms"] / 1000.0)
        if a.get("hang"):
            self.close_connection = True
            deadline = time.time() + min(a.get("hang_s", MAX_HANG_S), MAX_HANG_S)
            while time.time() < deadline and not self.server.stopping:
                time.sleep(0.05)
            return
        if a.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if "body_parts" in a:
            parts = [(text.encode("utf-8"), count) for text, count in a["body_parts"]]
        elif "body_b64" in a:
            parts = [(base64.b64decode(a["body_b64"]), a.get("repeat_body", 1))]
        else:
            parts = [(a.get("body", "").encode("utf-8"), a.get("repeat_body", 1))]
        chunked = a.get("chunked", False)
        self.send_response_only(a.get("status", 200))
        names = set()
        for k, v in a.get("headers", []):
            self.send_header(k, v)
            names.add(k.lower())
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif "content-length" not in names:
            self.send_header("Content-Length", str(sum(len(p) * n for p, n in parts)))
        if "content-type" not in names:
            self.send_header("Content-Type", "application/json")
        self.end_headers()
        try:
            for block in body_blocks(parts):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block) if chunked else block)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except OSError:
            self.close_connection = True

    do_GET = _handle
    do_POST = _handle
    do_PUT = _handle
    do_DELETE = _handle


class ScriptedTlsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # socketserver's default of 5 drops connection attempts (the client retries a second later)
    # whenever this process is slow to accept, as on a machine short of processors.
    request_queue_size = 128

    def __init__(self, bind, context, script, log_path, handler=ScriptedHandler):
        self.context = context
        self.script = script
        self.log_path = log_path
        self.stopping = False
        self.arrivals = threading.Condition()
        self.request_count = 0
        super().__init__((bind, 0), handler)

    def count_request(self):
        with self.arrivals:
            self.request_count += 1
            self.arrivals.notify_all()

    def wait_for_requests(self, count, deadline):
        with self.arrivals:
            while self.request_count < count and not self.stopping:
                left = deadline - time.time()
                if left <= 0:
                    return
                self.arrivals.wait(min(left, 0.5))

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a client that never completes
        # one cannot stall the others.
        try:
            # Headers and body go out in separate writes: without this, Nagle's algorithm and
            # the client's delayed ACK add 40 ms to every answer.
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            request.settimeout(MAX_HANG_S + 5)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            append_json_line(self.log_path + ".conn", {"sni": None, "tls_version": None, "failed": str(e)})
            return
        tls.kavro_sni = getattr(tls, "kavro_sni", None)
        append_json_line(self.log_path + ".conn", {"sni": tls.kavro_sni, "tls_version": tls.version()})
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def run_https(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.sni_callback = lambda sock, name, _ctx: setattr(sock, "kavro_sni", name)
    server = ScriptedTlsServer(args.bind, ctx, Script(args.script), args.log)
    write_port(args.port_file, server.server_address[1])
    try:
        server.serve_forever(poll_interval=0.05)
    finally:
        server.stopping = True


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data and len(data) < 65536:
            chunk = sock.recv(4096)
            if not chunk:
                return
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        first = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        if len(first) < 2 or first[0] != "CONNECT":
            sock.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        target = first[1]
        append_json_line(self.server.log_path, {"target": target, "time": time.time()})
        host, _, port = target.rpartition(":")
        if not host.startswith("127."):
            sock.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            upstream = socket.create_connection((host, int(port)), timeout=5)
        except OSError:
            sock.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        sock.settimeout(None)
        upstream.settimeout(None)
        pair = [sock, upstream]
        deadline = time.time() + 120
        try:
            while time.time() < deadline:
                readable, _, _ = select.select(pair, [], [], 0.5)
                for s in readable:
                    chunk = s.recv(65536)
                    if not chunk:
                        return
                    (upstream if s is sock else sock).sendall(chunk)
        except OSError:
            return
        finally:
            upstream.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def run_proxy(args):
    server = ProxyServer((args.bind, 0), ProxyHandler)
    server.log_path = args.log
    write_port(args.port_file, server.server_address[1])
    server.serve_forever(poll_interval=0.05)


ROLES = {"https": run_https, "proxy": run_proxy}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("role", choices=sorted(ROLES))
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--script")
    p.add_argument("--log")
    p.add_argument("--port-file", required=True)
    args = p.parse_args()
    if not args.bind.startswith("127."):
        sys.exit("loopback addresses only")
    ROLES[args.role](args)


if __name__ == "__main__":
    main()
