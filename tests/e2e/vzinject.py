"""A minimal RTPS participant that announces itself and two writers to the
local router and then sends the router samples addressed (INFO_DST) to one
remote participant, two writers at a fixed pace, for a bounded time.

    python3 vzinject.py ROUTER_ADDR DEST_PREFIX_HEX SECONDS RATE TOPIC:SIZE TOPIC:SIZE

Cyclone DDS addresses no sample to a participant (it sends one datagram to a
locator, or multicast), so its samples go to a peer's unaddressed queue; the
router's priority levels apply to addressed samples, which this sends. Each
writer's datagrams have their own size, so a capture can tell them apart.
"""
import os
import socket
import struct
import sys
import time

PREFIX = b"\x01\x0f" + os.urandom(10)
VENDOR = b"\x01\x0f"
GROUP = "239.255.0.1"
SPDP_WRITER, SPDP_READER = 0x000100C2, 0x000100C7
SEDP_PUB_WRITER, SEDP_PUB_READER = 0x000003C2, 0x000003C7


def header():
    return b"RTPS\x02\x02" + VENDOR + PREFIX


def param(pid, value):
    value += b"\0" * (-len(value) % 4)
    return struct.pack("<HH", pid, len(value)) + value


def locator(addr, port):
    return struct.pack("<iI", 1, port) + b"\0" * 12 + socket.inet_aton(addr)


def cdr_string(text):
    b = text.encode() + b"\0"
    return struct.pack("<I", len(b)) + b


def data(reader, writer, sn, payload):
    body = struct.pack("<HH", 0, 16) + struct.pack(">II", reader, writer) + struct.pack("<iI", 0, sn) + payload
    return struct.pack("<BBH", 0x15, 0x05, len(body)) + body  # flags: little-endian, data present


def pl(*params):
    return b"\x00\x03\x00\x00" + b"".join(params) + struct.pack("<HH", 1, 0)  # PL_CDR_LE ... sentinel


def main():
    router, dest, seconds, rate = sys.argv[1], bytes.fromhex(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    writers = []
    for i, spec in enumerate(sys.argv[5:]):
        topic, size = spec.rsplit(":", 1)
        writers.append((0x00000102 + (i << 8), topic, int(size)))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    me = s.getsockname()[1]
    addr = socket.inet_ntoa(socket.inet_aton(os.environ.get("VZ_INJECT_ADDR", "0.0.0.0")))
    spdp = header() + data(SPDP_READER, SPDP_WRITER, 1, pl(
        param(0x0050, PREFIX + struct.pack(">I", 0x000001C1)),
        param(0x0033, locator(GROUP, 7400)), param(0x0032, locator(addr, me)),
        param(0x0031, locator(addr, me)), param(0x0002, struct.pack("<iI", 30, 0))))
    for _ in range(3):  # multicast, as a participant announces itself
        s.sendto(spdp, (GROUP, 7400))
        time.sleep(0.1)
    for sn, (wid, topic, _) in enumerate(writers, 1):
        sedp = header() + data(SEDP_PUB_READER, SEDP_PUB_WRITER, sn, pl(
            param(0x005A, PREFIX + struct.pack(">I", wid)), param(0x0005, cdr_string(topic)),
            param(0x0007, cdr_string("Opaque"))))
        s.sendto(sedp, (GROUP, 7400))
    time.sleep(0.5)
    info_dst = struct.pack("<BBH", 0x0E, 0x01, 12) + dest
    sent = [0] * len(writers)
    start = time.monotonic()
    n = 0
    while True:
        due = start + n / rate
        now = time.monotonic()
        if now - start >= seconds:
            break
        if due > now:
            time.sleep(due - now)
        n += 1
        for i, (wid, _, size) in enumerate(writers):
            msg = header() + info_dst
            msg += data(0, wid, n, b"\0" * (size - len(msg) - 24))
            s.sendto(msg, (router, 7300))
            sent[i] += 1
    print("sent", *sent, flush=True)


if __name__ == "__main__":
    main()
