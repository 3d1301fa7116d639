#!/usr/bin/env python3
"""A hostile neighbour of the packet-loss test, for worlds of their own
(it needs CAP_NET_RAW): it watches the "LOSS" datagrams that go to UDP
--port on the loopback device and answers each with forged "RECV" echoes
to the port they came from, none of them an echo of that datagram. From
each of three places: the server's own address and port (a raw socket
writes the source), another port of 127.0.0.1, and
127.0.0.3:PORT (another address), it sends

  unknown-id    another registration's id, with the datagram's time
  before-stage  the datagram's id, with a time long before the datagram's
  after-now     the same, with a time a minute after the datagram's
  between       the same, with a time one microsecond after the datagram's

all at once, ahead of the server's echo, and --flood more unknown-id ones
from the other port. When the server's own echo of the datagram comes by,
it sends copies of it --copy-delay-ms later (late-copy), from the other
port and the other address: a datagram echoed twice, late, from elsewhere.

What it never sends is an early copy of the datagram's id and time from
elsewhere: that is what a server that answers from another of its
addresses or ports sends, and a client takes it as the datagram's echo.

Each forgery sent is a JSON line of --log: {"kind": ..., "from": ...,
"id": ..., "time": ...}. Prints "listening on lo:PORT" once it watches;
SIGTERM ends it.
"""
import argparse
import heapq
import json
import select
import signal
import socket
import struct
import sys
import time

ETH_P_IP = 0x0800
PACKET_HOST = 0
# Datagrams seen whose echo has not come by yet; older ones are forgotten.
MAX_AWAITED = 65536


def udp_packet(src, sport, dst, dport, payload):
    """An IPv4 packet with a UDP datagram; the kernel fills the IP checksum,
    and a UDP checksum of 0 means none."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return ip + udp


def echo(ident, when):
    return ("RECV %d %d [1 0 0]" % (ident, when)).encode("ascii")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--server", default="127.0.0.1")
    parser.add_argument("--flood", type=int, default=20)
    parser.add_argument("--copy-delay-ms", type=int, default=100)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    sniffer = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    sniffer.bind(("lo", ETH_P_IP))
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    other_port = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_port.bind(("127.0.0.1", 0))
    other_address = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other_address.bind(("127.0.0.3", args.port))
    log = open(args.log, "a", encoding="utf-8")
    print("listening on lo:%d" % args.port, flush=True)

    awaited = {}  # (id, time) of a datagram seen -> the client's address
    copies = []   # heap of (due, order, payload, client)
    order = 0

    def sent(kind, source, ident, when):
        log.write(json.dumps({"kind": kind, "from": source, "id": ident, "time": when}) + "\n")

    while True:
        wait = None
        if copies:
            wait = max(0.0, copies[0][0] - time.monotonic())
        readable, _, _ = select.select([sniffer], [], [], wait)
        now = time.monotonic()
        while copies and copies[0][0] <= now:
            _, _, payload, client = heapq.heappop(copies)
            fields = payload.split()
            for source, sock in (("other-port", other_port), ("other-address", other_address)):
                sock.sendto(payload, client)
                sent("late-copy", source, int(fields[1]), int(fields[2]))
            log.flush()
        if not readable:
            continue
        packet, where = sniffer.recvfrom(65535)
        if where[2] != PACKET_HOST or len(packet) < 28 or packet[9] != socket.IPPROTO_UDP:
            continue
        header = (packet[0] & 0x0F) * 4
        sport, dport = struct.unpack("!HH", packet[header:header + 4])
        payload = packet[header + 8:]
        source = socket.inet_ntoa(packet[12:16])
        fields = payload.split()
        if sport == args.port and source == args.server and payload.startswith(b"RECV ") and len(fields) >= 3:
            # The server's own echo (the forgeries from here never carry a
            # datagram's id and time): copied late, from elsewhere.
            try:
                key = (int(fields[1]), int(fields[2]))
            except ValueError:
                continue
            client = awaited.pop(key, None)
            if client is not None:
                order += 1
                heapq.heappush(copies, (now + args.copy_delay_ms / 1000.0, order, payload, client))
            continue
        if dport != args.port or not payload.startswith(b"LOSS ") or len(fields) < 4:
            continue
        try:
            ident, when = int(fields[1]), int(fields[-1])
        except ValueError:
            continue
        client = (source, sport)
        if len(awaited) >= MAX_AWAITED:
            awaited.clear()
        awaited[(ident, when)] = client

        made_up = [("unknown-id", ident + 1, when), ("before-stage", ident, when // 2),
                   ("after-now", ident, when + 60000000), ("between", ident, when + 1)]
        for kind, i, t in made_up:
            raw.sendto(udp_packet(args.server, args.port, client[0], client[1], echo(i, t)), (client[0], 0))
            sent(kind, "server", i, t)
            for place, sock in (("other-port", other_port), ("other-address", other_address)):
                sock.sendto(echo(i, t), client)
                sent(kind, place, i, t)
        for _ in range(args.flood):
            other_port.sendto(echo(ident + 1, when), client)
        log.flush()


if __name__ == "__main__":
    sys.exit(main())
