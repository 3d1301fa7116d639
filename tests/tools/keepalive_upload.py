#!/usr/bin/env python3
"""A keep-alive HTTP client on nothing but Python's http.client, posting
the legacy HTTP test's form body (199 fields "&entry<n>=" of 1000 letters,
200,882 bytes) over a number of connections for a time, each connection
one request after the other, and counting what the server says it got
("size=<n>"). Prints one JSON line:

  {"connections": N, "requests": R, "bytes": B, "seconds": S,
   "bytesPerSecond": B / S}

Usage: keepalive_upload.py --url URL [--connections N] [--seconds S]
"""
import argparse
import http.client
import json
import re
import sys
import threading
import time
import urllib.parse


def form_body():
    letters = "ABCDEFGHIJ" * 100
    text, n = "", 1
    while len(text) <= 200000:
        text += "&entry%d=%s" % (n, letters)
        n += 1
    return text.encode("ascii")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()

    url = urllib.parse.urlsplit(args.url)
    body = form_body()
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    totals = []
    lock = threading.Lock()
    start = time.monotonic()
    deadline = start + args.seconds

    def post_until_deadline():
        connection = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=30)
        got, requests = 0, 0
        while time.monotonic() < deadline:
            connection.request("POST", url.path, body, headers)
            answer = connection.getresponse().read().decode("ascii", "replace")
            match = re.search(r"size=(\d+)", answer)
            got += int(match.group(1)) if match else 0
            requests += 1
        connection.close()
        with lock:
            totals.append((got, requests))

    threads = [threading.Thread(target=post_until_deadline) for _ in range(args.connections)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    seconds = time.monotonic() - start
    got = sum(t[0] for t in totals)
    print(json.dumps({"connections": args.connections, "requests": sum(t[1] for t in totals), "bytes": got,
                      "seconds": seconds, "bytesPerSecond": got / seconds}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
