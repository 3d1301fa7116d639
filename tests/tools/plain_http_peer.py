#!/usr/bin/env python3
"""An independent web server for the legacy HTTP test, on nothing but
Python's http.server: GET serves the files below --root (which the test
writes), with keep-alive; POST reads the body and answers "size=<bytes
read>". Every request is appended to --log as one JSON line:

  {"method": "GET", "path": "/kestrun/random4000x4000.jpg", "status": 200,
   "sent": <body bytes written>, "received": <body bytes read>}

Prints "listening on HOST:PORT" once ready; SIGTERM and SIGINT end it after
the requests in progress.
"""
import argparse
import functools
import json
import signal
import sys
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


class Handler(SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30  # a silent client is dropped, so every thread ends

    def __init__(self, *args, log_path=None, **kwargs):
        self.log_path = log_path
        super().__init__(*args, **kwargs)

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def record(self, status, sent, received):
        if not self.log_path:
            return
        entry = {"method": self.command, "path": self.path, "status": status, "sent": sent,
                 "received": received}
        with LOG_LOCK, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def send_response(self, code, message=None):
        self.status = code
        super().send_response(code, message)

    def copyfile(self, source, outputfile):
        # Straight to the socket, counting what each send took, so the log
        # holds exactly the body bytes that went out, also when the client
        # leaves in the middle.
        while True:
            chunk = source.read(64 * 1024)
            if not chunk:
                return
            view = memoryview(chunk)
            while view:
                n = self.connection.send(view)
                self.sent += n
                view = view[n:]

    def do_GET(self):
        self.status, self.sent = 0, 0
        try:
            super().do_GET()
        except OSError:  # the client left before the end of the body
            self.close_connection = True
        finally:
            self.record(self.status, self.sent, 0)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        received = len(self.rfile.read(length)) if length > 0 else 0
        body = ("size=%d" % received).encode("ascii")
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.record(200, len(body), received)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log")
    args = parser.parse_args()

    handler = functools.partial(Handler, directory=args.root, log_path=args.log)
    server = ThreadingHTTPServer((args.host, args.port), handler)
    server.daemon_threads = False  # server_close waits for the requests in progress

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    host, port = server.server_address[:2]
    print("listening on %s:%d" % (host, port), flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
