#!/usr/bin/env python3
"""A small HTTPS web service for tests: the configuration and result-saving
services of the end-to-end tests and the peer of the HTTP client's tests.

Routes come from a JSON scenario file, re-read on every request so a test can
change the answers while the service runs:

  {"routes": {"/api/cli/config": {"status": 200, "body": "...",
                                   "content_type": "application/json",
                                   "delay_ms": 0, "body_file": "..."}}}

A route's "headers" are sent with its answer, and every "{uuid}" in its body
becomes a fresh random UUID per request (a new result id for each save).

Built-in paths for client tests: /size/<n> (n bytes of 'x'), /status/<code>,
/slow/<ms>, /redirect/<code> (to /echo), /redirect/<code>/<n> (a chain of n
more redirects before /echo), /loop/<code> (a redirect to itself, for ever),
/echo (method, query and body back as JSON). Every request is appended to the log file as one JSON line: method,
path, host, port, scheme, the peer's address, user agent, content type, the
Content-Length header, and the body both as text and exactly as received
(base64). Prints
"listening on HOST:PORT" once every port is ready (after "plain http on
HOST:PORT" with --plain-port); SIGTERM ends it.

--plain-port PORT serves the same routes over plain HTTP as well, for
services that clients reach without TLS. Without --port no TLS port is opened
(--cert and --key are then not needed).
"""
import argparse
import base64
import json
import signal
import ssl
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

ARGS = None
LOG_LOCK = threading.Lock()


def load_routes():
    if not ARGS.scenario:
        return {}
    try:
        with open(ARGS.scenario, encoding="utf-8") as f:
            return json.load(f).get("routes", {})
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def record(self, body):
        if not ARGS.log:
            return
        entry = {"method": self.command, "path": self.path, "host": self.headers.get("Host", ""),
                 "port": self.server.server_address[1], "scheme": self.server.scheme,
                 "peer": self.client_address[0],
                 "user_agent": self.headers.get("User-Agent", ""),
                 "content_type": self.headers.get("Content-Type", ""),
                 "content_length": self.headers.get("Content-Length", ""),
                 "body": body.decode("utf-8", "replace"),
                 "body_base64": base64.b64encode(body).decode("ascii")}
        with LOG_LOCK, open(ARGS.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, status, body, content_type="text/plain", headers=None):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.record(body)
        path = urlsplit(self.path).path
        route = load_routes().get(path)
        if route is not None:
            time.sleep(route.get("delay_ms", 0) / 1000.0)
            payload = route.get("body", "")
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    payload = f.read()
            if isinstance(payload, str) and "{uuid}" in payload:
                payload = payload.replace("{uuid}", str(uuid.uuid4()))
            return self.answer(route.get("status", 200), payload, route.get("content_type", "application/json"),
                               route.get("headers"))
        parts = path.strip("/").split("/")
        if parts[0] == "size" and len(parts) == 2:
            return self.answer(200, b"x" * int(parts[1]))
        if parts[0] == "status" and len(parts) == 2:
            return self.answer(int(parts[1]), "status body")
        if parts[0] == "slow" and len(parts) == 2:
            time.sleep(int(parts[1]) / 1000.0)
            return self.answer(200, "slow")
        if parts[0] == "redirect" and len(parts) == 2:
            return self.answer(int(parts[1]), "", headers={"Location": "/echo"})
        if parts[0] == "redirect" and len(parts) == 3:
            left = int(parts[2])
            target = "/redirect/%s/%d" % (parts[1], left - 1) if left > 0 else "/echo"
            return self.answer(int(parts[1]), "", headers={"Location": target})
        if parts[0] == "loop" and len(parts) == 2:
            return self.answer(int(parts[1]), "", headers={"Location": path})
        if parts[0] == "echo":
            doc = {"method": self.command, "path": self.path, "body": body.decode("utf-8", "replace"),
                   "content_type": self.headers.get("Content-Type", "")}
            return self.answer(200, json.dumps(doc), "application/json; charset=utf-8")
        return self.answer(404, "not found")

    do_GET = handle_any
    do_POST = handle_any
    do_HEAD = handle_any


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, help="TLS port (0: any free port)")
    p.add_argument("--plain-port", type=int, help="plain HTTP port serving the same routes")
    p.add_argument("--plain-host", help="address of the plain HTTP port (default: --host)")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--scenario")
    p.add_argument("--log")
    ARGS = p.parse_args()
    if ARGS.port is None and ARGS.plain_port is None:
        ARGS.port = 0
    if ARGS.port is not None and not (ARGS.cert and ARGS.key):
        p.error("--cert and --key are needed for the TLS port")

    servers = []
    if ARGS.plain_port is not None:
        plain = ThreadingHTTPServer((ARGS.plain_host or ARGS.host, ARGS.plain_port), Handler)
        plain.daemon_threads = True
        plain.scheme = "http"
        servers.append(plain)
    if ARGS.port is not None:
        tls = ThreadingHTTPServer((ARGS.host, ARGS.port), Handler)
        tls.daemon_threads = True
        tls.scheme = "https"
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.key)
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        servers.append(tls)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    for server in servers:
        serve(server)
    # Both sockets listen from their construction on; the "listening on" line,
    # which callers wait for, comes last.
    for server in servers:
        prefix = "plain http on" if server.scheme == "http" and len(servers) > 1 else "listening on"
        print("%s %s:%d" % (prefix, server.server_address[0], server.server_address[1]), flush=True)
    while not done.wait(0.5):
        pass
    for server in servers:
        server.shutdown()


if __name__ == "__main__":
    sys.exit(main())
