#!/usr/bin/env python3
"""Cuts fixture datagrams out of capture.sh's pcaps: for each capture, the
first datagram of each kind below, written as <capture>-<kind>.bin with the
source address and port noted in sources.txt. Usage: select.py PCAPDIR OUTDIR"""
import os, struct, sys

def datagrams(path):
    with open(path, 'rb') as f:
        data = f.read()
    off = 24
    while off + 16 <= len(data):
        incl = struct.unpack_from('<I', data, off + 8)[0]
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if len(frame) < 42 or frame[12:14] != b'\x08\x00':
            continue
        ihl = (frame[14] & 0x0f) * 4
        ip = frame[14:]
        if ip[9] != 17:
            continue
        src = '.'.join(str(b) for b in ip[12:16])
        dst = '.'.join(str(b) for b in ip[16:20])
        sport, dport = struct.unpack_from('>HH', ip, ihl)
        payload = ip[ihl + 8:]
        if payload[:4] == b'RTPS':
            yield src, sport, dst, dport, payload

def submessages(m):
    off = 20
    while off + 4 <= len(m):
        sid, flags = m[off], m[off + 1]
        n = struct.unpack_from('<H' if flags & 1 else '>H', m, off + 2)[0]
        yield sid, flags, m[off + 4:off + 4 + n]
        off += 4 + n

def kinds(m):
    out = set()
    for sid, flags, body in submessages(m):
        if sid == 0x15 and len(body) >= 12:
            w = body[8:12].hex()
            if w == '000100c2':
                # the inline QoS carries PID_STATUS_INFO only in a disposal
                out.add('spdp-dispose' if flags & 2 and b'\x71\x00\x04\x00' in body[20:60] else 'spdp')
            elif w == '000003c2':
                out.add('sedp-pub')
            elif w == '000004c2':
                out.add('sedp-sub')
            elif w[-2:] in ('02', '03'):
                out.add('user-data')
        elif sid == 0x16:
            out.add('data-frag')
        elif sid == 0x07:
            out.add('heartbeat')
        elif sid == 0x06:
            out.add('acknack')
        elif sid == 0x08:
            out.add('gap')
        elif sid == 0x12:
            out.add('nack-frag')
        elif sid == 0x13:
            out.add('heartbeat-frag')
    return out

WANTED = ['spdp', 'spdp-dispose', 'sedp-pub', 'sedp-sub', 'user-data', 'data-frag', 'heartbeat', 'acknack', 'gap',
          'nack-frag', 'heartbeat-frag']

def main(pcapdir, outdir):
    notes = []
    for cap in ('cyclone', 'cyclone-small', 'fastdds', 'fastdds-small'):
        seen = set()
        for src, sport, dst, dport, m in datagrams(os.path.join(pcapdir, cap + '.pcap')):
            for k in sorted(kinds(m)):
                if k in WANTED and k not in seen and len(m) <= 1500:
                    seen.add(k)
                    name = f'{cap}-{k}.bin'
                    with open(os.path.join(outdir, name), 'wb') as f:
                        f.write(m)
                    notes.append(f'{name} {src}:{sport} -> {dst}:{dport} {len(m)} bytes')
                    break
    for n in notes:
        print(n)

if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
