"""Datagrams with forged source addresses at a fixed rate, for a bounded
time: what a router's secure port gets from anyone on the path who writes
other hosts' addresses. Run inside a lab namespace (it needs a raw socket).

    python3 vzjunk.py DEST_ADDR DEST_PORT RATE SECONDS

Every datagram comes from another address of 10.200.0.0/16 and another
port, and is one of: a single byte, a ClientHello without a cookie, one with
a made-up cookie, 100 bytes that look like an encrypted record. It prints
"flooding" once it sends, and when the time is up or at SIGTERM "sent N in
T s".
"""
import signal
import socket
import struct
import sys
import time

stopping = False


def stop(*_):
    global stopping
    stopping = True


def client_hello(cookie):
    body = b"\xfe\xfd" + b"\x07" * 32 + b"\x00" + bytes([len(cookie)]) + cookie + b"\x00\x02\x00\xa8\x01\x00"
    n = len(body)
    handshake = bytes([1, 0, 0, n, 0, 0, 0, 0, 0, 0, 0, n]) + body
    return bytes([22, 0xFE, 0xFD]) + b"\x00" * 8 + struct.pack(">H", len(handshake)) + handshake


def payload(n):
    kind = n % 4
    if kind == 0:
        return b"\x42"
    if kind == 1:
        return client_hello(b"")
    if kind == 2:
        return client_hello(bytes([n & 0xFF]) * 16)
    return bytes([23, 0xFE, 0xFD, 0, 1]) + bytes([n & 0xFF]) * 95


def packet(src, sport, dst, dport, data):
    udp = struct.pack(">HHHH", sport, dport, 8 + len(data), 0) + data  # no checksum: allowed over IPv4
    # Total length and checksum: the kernel fills them in.
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return ip + udp


def main():
    dst, dport, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    signal.signal(signal.SIGTERM, stop)
    start = time.monotonic()
    sent = n = 0
    print("flooding", flush=True)
    tick = 0.01
    per_tick = max(1, int(rate * tick))
    next_at = start
    while not stopping and time.monotonic() - start < seconds:
        for _ in range(per_tick):
            src = f"10.200.{(n >> 8) & 0xFF}.{n & 0xFF}"
            try:
                s.sendto(packet(src, 1024 + n % 60000, dst, dport, payload(n)), (dst, 0))
                sent += 1
            except OSError:
                pass
            n += 1
        next_at += tick
        delay = next_at - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    print(f"sent {sent} in {time.monotonic() - start:.1f} s", flush=True)


if __name__ == "__main__":
    main()
