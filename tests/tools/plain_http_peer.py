#!/usr/bin/env python3
"""An independent web server for the legacy HTTP test, on nothing but
Python's http.server: GET serves the files below --root (which the test
writes), with keep-alive; POST reads the body and answers "size=<bytes
read>". Every request is appended to --log as one JSON line:

  {"method": "GET", "path": "/kestrun/random4000x4000.jpg", "status": 200,
   "sent": <body bytes written>, "received": <body bytes read>,
   "client": "<address>:<port>"}

--tcp-log names a file to which each connection, when it ends, appends one
JSON line of what the kernel counted on it (TCP_INFO), the handshake and
the end of the stream left out:

  {"client": "<address>:<port>", "requests": ["POST /kestrun/upload"],
   "bytes_received": <data bytes arrived>,
   "bytes_acked": <data bytes the client acknowledged>}

("requests": the methods and paths of those that began on it, also of one
whose body never came whole.)

--answers names a JSON file of hostile answers by path, which replace the
file or the "size=" answer (a POST's body is read first). Three are no 200:

  {"silent": true}               nothing at all, until the client leaves
  {"reset": true}                the connection is reset, unanswered
  {"status": S}                  status S with a short text

The others are each a 200:

  {"length": N}                  N bytes with their Content-Length
  {"length": N, "stall_after": M} the same, but silence after M bytes, until
                                 the client leaves
  {"endless": true}              no Content-Length; bytes until the client
                                 leaves
  {"chunked_endless": true}      chunked; chunks until the client leaves
  {"length": N, "close_after": M} the same, but the connection is closed
                                 after M bytes
  {"read_rate": R}               (a POST) its body read at R bytes a second,
                                 with a 4 KiB receive buffer, then answered
  {"delay_ms": D}                (a POST) its body read, then answered D ms
                                 later, as a server busy with each upload

Two more are no 200 either:

  {"redirect": S}                status S (301, 302, 303, 307 or 308) with
                                 a Location of the request's own path, as a
                                 server that sends a request round in a loop

  {"endless_header": true}       a status line, then a header line that
                                 never ends, until the client leaves
  {"endless_header": "lines"}    the same with header lines of 100 bytes

Any of them with "after": N is given only from the N+1st request for its
path on: the first N are answered as usual.

Two entries that are no path change every connection instead, each as an
HTTP server whose idle connections time out does, without saying so in a
"Connection:" header: with "close_kept": {"every": N, "delay_ms": D} the
peer closes a kept connection D ms after every Nth answer on it, whatever
the client sends meanwhile (a request that came is unanswered, and reset);
with "idle_timeout_ms": T it closes a kept connection on which no further
request began within T ms of an answer.

Prints "listening on HOST:PORT" once ready; SIGTERM and SIGINT end it after
the requests in progress (endless and silent answers end then too).
"""
import argparse
import functools
import json
import select
import signal
import socket
import struct
import sys
import threading
import time
import weakref
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()
# struct tcp_info: tcpi_state is its first byte; tcpi_bytes_acked and
# tcpi_bytes_received are the 64-bit counts at these offsets.
TCPI_BYTES_ACKED = 120
TCPI_BYTES_RECEIVED = 128
# States in which the client's FIN arrived, which the kernel counts as one
# byte received; and in which ours was acknowledged, one byte acked.
PEER_FINISHED = {6, 8, 9, 11}  # TIME_WAIT, CLOSE_WAIT, LAST_ACK, CLOSING
OWN_FIN_ACKED = {5, 6}  # FIN_WAIT2, TIME_WAIT
SEEN_LOCK = threading.Lock()
SEEN = {}  # requests so far by path
STOPPING = threading.Event()
CHUNK = bytes(range(256)) * 256  # 64 KiB
RESETS = weakref.WeakSet()  # connections to end with a reset


class PeerServer(ThreadingHTTPServer):
    def shutdown_request(self, request):
        if request in RESETS:
            self.close_request(request)
        else:
            super().shutdown_request(request)


class Handler(SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # an answer's header and body go out at once, as a real server's do
    timeout = 30  # a silent client is dropped, so every thread ends

    def __init__(self, *args, log_path=None, answers=None, tcp_log_path=None, **kwargs):
        self.log_path = log_path
        self.answers = answers or {}
        self.tcp_log_path = tcp_log_path
        self.requests = set()
        super().__init__(*args, **kwargs)

    def handle(self):
        try:
            super().handle()
        except OSError:  # the client reset the connection
            self.close_connection = True
        finally:
            self.record_connection()

    def record_connection(self):
        """The kernel's counts of the connection, as it ends."""
        if not self.tcp_log_path:
            return
        try:
            info = self.connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
        except OSError:
            return
        if len(info) < TCPI_BYTES_RECEIVED + 8:
            return
        state = info[0]
        acked, received = struct.unpack_from("=QQ", info, TCPI_BYTES_ACKED)
        acked -= 1 if acked > 0 else 0  # the SYN
        acked -= 1 if state in OWN_FIN_ACKED and acked > 0 else 0
        received -= 1 if state in PEER_FINISHED and received > 0 else 0
        entry = {"client": "%s:%d" % self.client_address[:2], "requests": sorted(self.requests),
                 "bytes_received": received, "bytes_acked": acked}
        with LOG_LOCK, open(self.tcp_log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def handle_one_request(self):
        super().handle_one_request()
        idle = self.answers.get("idle_timeout_ms")
        if idle is not None and not self.close_connection:
            # The client under test never sends a request before it has the
            # answer to the one before, so nothing of the next one waits in
            # the read buffer: the socket shows whether it began.
            readable, _, _ = select.select([self.connection], [], [], float(idle) / 1000.0)
            if not readable:
                self.close_connection = True
                return
        policy = self.answers.get("close_kept")
        if not policy or self.close_connection:
            return
        self.answered = getattr(self, "answered", 0) + 1
        if self.answered % int(policy.get("every", 1)) == 0:
            time.sleep(float(policy.get("delay_ms", 5)) / 1000.0)
            self.close_connection = True

    def hostile_answer(self):
        """The hostile answer for this request, or None."""
        answer = self.answers.get(self.path)
        if answer is None or "after" not in answer:
            return answer
        with SEEN_LOCK:
            SEEN[self.path] = SEEN.get(self.path, 0) + 1
            seen = SEEN[self.path]
        return answer if seen > int(answer["after"]) else None

    def record(self, status, sent, received):
        if not self.log_path:
            return
        entry = {"method": self.command, "path": self.path, "status": status, "sent": sent,
                 "received": received, "client": "%s:%d" % self.client_address[:2]}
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

    def send_counted(self, data):
        view = memoryview(data)
        while view:
            n = self.connection.send(view)
            self.sent += n
            view = view[n:]

    def wait_for_client_to_leave(self):
        while not STOPPING.is_set():
            readable, _, _ = select.select([self.connection], [], [], 0.2)
            if readable and not self.connection.recv(4096):
                return

    def client_stays(self, seconds):
        """Waits that long; False as soon as the client leaves (it sends
        nothing else before it has the answer)."""
        deadline = time.monotonic() + seconds
        while not STOPPING.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            readable, _, _ = select.select([self.connection], [], [], min(left, 0.05))
            if readable:
                try:
                    return bool(self.connection.recv(4096, socket.MSG_PEEK))
                except OSError:
                    return False
        return False

    def send_hostile(self, answer):
        """The answer --answers gives for this request's path."""
        if answer.get("silent"):
            self.wait_for_client_to_leave()
            self.close_connection = True
            return
        if answer.get("reset"):
            # Closed with no lingering and without the FIN of a shutdown
            # first (PeerServer), the connection ends in a reset.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            RESETS.add(self.connection)
            self.close_connection = True
            return
        if answer.get("endless_header"):
            self.send_response(200)
            self.flush_headers()
            if answer["endless_header"] == "lines":
                line = b"X-Filler: " + b"a" * 88 + b"\r\n"
                while not STOPPING.is_set():
                    self.send_counted(line * 40)
                return
            self.send_counted(b"X-Endless: ")
            while not STOPPING.is_set():
                self.send_counted(b"a" * 4096)
            return
        if "redirect" in answer:
            self.send_response(int(answer["redirect"]))
            self.send_header("Location", self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            self.sent = 0
            return
        if "status" in answer:
            body = b"refused\n"
            self.send_response(int(answer["status"]))
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.sent = 0
            self.send_counted(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if answer.get("chunked_endless"):
            self.send_header("Transfer-Encoding", "chunked")
        elif answer.get("endless"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(answer["length"]))
        self.end_headers()
        self.sent = 0
        if answer.get("chunked_endless"):
            chunk = b"%x\r\n" % len(CHUNK) + CHUNK + b"\r\n"
            while not STOPPING.is_set():
                self.send_counted(chunk)
        elif answer.get("endless"):
            while not STOPPING.is_set():
                self.send_counted(CHUNK)
        else:
            left = answer.get("stall_after", answer.get("close_after", answer["length"]))
            while left > 0:
                part = CHUNK[:min(left, len(CHUNK))]
                self.send_counted(part)
                left -= len(part)
            if "close_after" in answer:
                self.close_connection = True
            if "stall_after" in answer:
                self.wait_for_client_to_leave()
                self.close_connection = True

    def do_GET(self):
        self.requests.add("GET " + self.path)
        self.status, self.sent = 0, 0
        answer = self.hostile_answer()
        try:
            if answer is not None:
                self.send_hostile(answer)
            else:
                super().do_GET()
        except OSError:  # the client left before the end of the body
            self.close_connection = True
        finally:
            self.record(self.status, self.sent, 0)

    def read_slowly(self, length, rate):
        """Reads a body of length bytes at rate bytes a second, with little
        room for it in the kernel, so that the client's side fills too."""
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        received, start = 0, time.monotonic()
        while received < length and not STOPPING.is_set():
            chunk = self.connection.recv(min(4096, length - received))
            if not chunk:
                break
            received += len(chunk)
            time.sleep(max(0.0, start + received / float(rate) - time.monotonic()))
        return received

    def do_POST(self):
        self.requests.add("POST " + self.path)
        length = int(self.headers.get("Content-Length", "0") or 0)
        answer = self.hostile_answer()
        if answer is not None and "read_rate" in answer:
            # What the header's reader took in already is the body's first bytes.
            early = self.rfile.peek(0)[:length] if hasattr(self.rfile, "peek") else b""
            self.rfile.read(len(early))
            received = len(early) + self.read_slowly(length - len(early), answer["read_rate"])
            answer = None
        else:
            received = len(self.rfile.read(length)) if length > 0 else 0
        if answer is not None and "delay_ms" in answer:
            if not self.client_stays(float(answer["delay_ms"]) / 1000.0):
                self.close_connection = True
                self.record(0, 0, received)
                return
            answer = None
        if answer is not None:
            self.status, self.sent = 0, 0
            try:
                self.send_hostile(answer)
            except OSError:
                self.close_connection = True
            finally:
                self.record(self.status, self.sent, received)
            return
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
    parser.add_argument("--answers", help="JSON file of hostile answers by path")
    parser.add_argument("--tcp-log", help="JSON lines of the kernel's counts of each connection")
    args = parser.parse_args()

    answers = None
    if args.answers:
        with open(args.answers, encoding="utf-8") as f:
            answers = json.load(f)
    handler = functools.partial(Handler, directory=args.root, log_path=args.log, answers=answers,
                                tcp_log_path=args.tcp_log)
    server = PeerServer((args.host, args.port), handler)
    server.daemon_threads = False  # server_close waits for the requests in progress

    def stop(signum, frame):
        STOPPING.set()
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
