#!/usr/bin/env python3
"""A hostile neighbour of the packet-loss test, for worlds of their own
(it needs CAP_NET_RAW): it watches the "LOSS" datagrams that go to UDP
--port on the loopback device and answers each with forged "RECV" echoes
to the port they came from, none of them a true echo of that datagram:

  foreign-port     a copy of the true echo, from another port of 127.0.0.1
                   (and --flood more of them)
  foreign-address  a copy of the true echo, from 127.0.0.3:PORT
  unknown-id       from the server's own address and port (a raw socket
                   writes the source), with another registration's id
  before-stage     the same, with a time long before the datagram's
  after-now        the same, with a time a minute after the datagram's
  between          the same, with a time one microsecond after the datagram's

All of them come at once, ahead of the server's echo. Each forgery sent is
a JSON line of --log: {"kind": ..., "id": ..., "time": ...}. Prints
"listening on lo:PORT" once it watches; SIGTERM ends it.
"""
import argparse
import json
import signal
import socket
import struct
import sys

ETH_P_IP = 0x0800
PACKET_HOST = 0


def udp_packet(src, sport, dst, dport, payload):
    """An IPv4 packet with a UDP datagram; the kernel fills the IP checksum,
    and a UDP checksum of 0 means none."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return ip + udp


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--server", default="127.0.0.1")
    parser.add_argument("--flood", type=int, default=20)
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

    while True:
        packet, where = sniffer.recvfrom(65535)
        if where[2] != PACKET_HOST or len(packet) < 28 or packet[9] != socket.IPPROTO_UDP:
            continue
        header = (packet[0] & 0x0F) * 4
        sport, dport = struct.unpack("!HH", packet[header:header + 4])
        payload = packet[header + 8:]
        if dport != args.port or not payload.startswith(b"LOSS "):
            continue
        fields = payload.split()
        if len(fields) < 4:
            continue
        try:
            ident, when = int(fields[1]), int(fields[-1])
        except ValueError:
            continue
        client = (socket.inet_ntoa(packet[12:16]), sport)

        def echo(i, t):
            return ("RECV %d %d [1 0 0]" % (i, t)).encode("ascii")

        forged = [("foreign-port", ident, when)] * (1 + args.flood) + [("foreign-address", ident, when)]
        spoofed = [("unknown-id", ident + 1, when), ("before-stage", ident, when // 2),
                   ("after-now", ident, when + 60000000), ("between", ident, when + 1)]
        for kind, i, t in forged:
            (other_port if kind == "foreign-port" else other_address).sendto(echo(i, t), client)
        for kind, i, t in spoofed:
            raw.sendto(udp_packet(args.server, args.port, client[0], client[1], echo(i, t)), (client[0], 0))
        for kind, i, t in forged[-2:] + spoofed:
            log.write(json.dumps({"kind": kind, "id": i, "time": t}) + "\n")
        log.flush()


if __name__ == "__main__":
    sys.exit(main())
