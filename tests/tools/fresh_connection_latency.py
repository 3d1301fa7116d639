#!/usr/bin/env python3
"""A reference for a client's HTTP latency, on nothing but Python's
http.client: GETs of a URL, each over a connection of its own, each timed
from the request going out on the connected connection to the answer's
status line and header, as a client that keeps no connection measures the
server's round trip. Prints one JSON line:

  {"requests": N, "samplesMs": [...], "medianMs": M}

Usage: fresh_connection_latency.py --url URL [--requests N]
"""
import argparse
import http.client
import json
import statistics
import sys
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True)
    parser.add_argument("--requests", type=int, default=10)
    args = parser.parse_args()

    url = urllib.parse.urlsplit(args.url)
    samples = []
    for _ in range(args.requests):
        connection = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=30)
        connection.connect()
        start = time.perf_counter()
        connection.request("GET", url.path or "/")
        answer = connection.getresponse()
        samples.append((time.perf_counter() - start) * 1000.0)
        answer.read()
        connection.close()
    print(json.dumps({"requests": len(samples), "samplesMs": samples, "medianMs": statistics.median(samples)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
