"""Counts the IPv4 traffic on one interface of the namespace it runs in, by
an AF_PACKET socket (no capture tool needed), for a bounded time.

    python3 vzcapture.py IFACE SECONDS [NEEDLE...]

Stops early on SIGTERM. Prints one JSON object: for each (source, destination) address pair the IP
bytes and packets per whole second since the start, and, for UDP datagrams
(first fragments), how many begin with each magic the routers use, how
many there are of each payload size (in all and in each second), and how
many packets hold each NEEDLE
(bytes anywhere in the IP packet; "hex:0a1b..." gives them in hex).
"""
import json
import select
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
ETH_P_IP = 0x0800
MAGICS = (b"ZRTPS", b"RTPS", b"KELDRA")


def main():
    iface, seconds = sys.argv[1], float(sys.argv[2])
    needles = [(n, bytes.fromhex(n[4:]) if n.startswith("hex:") else n.encode()) for n in sys.argv[3:]]
    # ETH_P_ALL: a socket bound to one protocol does not see outgoing packets.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((iface, ETH_P_ALL))
    # Ready once the socket is bound: the caller starts its traffic after this line.
    print("capturing", flush=True)
    flows = {}
    start = time.monotonic()
    end = [start + seconds]
    signal.signal(signal.SIGTERM, lambda *_: end.__setitem__(0, 0))
    while True:
        left = end[0] - time.monotonic()
        if left <= 0:
            break
        try:
            if not select.select([s], [], [], min(left, 0.1))[0]:
                continue
        except InterruptedError:
            continue
        pkt, addr = s.recvfrom(65536)
        if addr[1] != ETH_P_IP or len(pkt) < 20:
            continue
        ihl = (pkt[0] & 0x0F) * 4
        total = struct.unpack("!H", pkt[2:4])[0]
        frag = struct.unpack("!H", pkt[6:8])[0] & 0x1FFF
        proto = pkt[9]
        key = socket.inet_ntoa(pkt[12:16]) + ">" + socket.inet_ntoa(pkt[16:20])
        f = flows.setdefault(key, {"bytes": [], "packets": [], "magic": {m.decode(): 0 for m in MAGICS},
                                   "udp_sizes": {}, "udp_sizes_per_second": [],
                                   "needles": {n: 0 for n, _ in needles}})
        for n, b in needles:
            if b in pkt:
                f["needles"][n] += 1
        sec = int(time.monotonic() - start)
        for series, zero in ((f["bytes"], int), (f["packets"], int), (f["udp_sizes_per_second"], dict)):
            while len(series) <= sec:
                series.append(zero())
        f["bytes"][sec] += total
        f["packets"][sec] += 1
        if proto == 17 and frag == 0:
            size = str(struct.unpack("!H", pkt[ihl + 4:ihl + 6])[0] - 8)
            f["udp_sizes"][size] = f["udp_sizes"].get(size, 0) + 1
            f["udp_sizes_per_second"][sec][size] = f["udp_sizes_per_second"][sec].get(size, 0) + 1
            payload = pkt[ihl + 8:ihl + 8 + 6]
            for m in MAGICS:
                if payload.startswith(m):
                    f["magic"][m.decode()] += 1
                    break
    print(json.dumps(flows), flush=True)


if __name__ == "__main__":
    main()
