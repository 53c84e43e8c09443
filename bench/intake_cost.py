"""Instructions per message a router's receiving thread spends on the intake
and the routing decision, counted by valgrind's callgrind: the same on a
busy host as on an idle one, where a latency of a few microseconds drowns in
the host's noise.

For each build in turn: two routers under callgrind (counting only inside
rs_process_rtps_via), ddsperf ping/pong through them at SIZE bytes; the
counts are cleared once the pair runs steadily and taken a few seconds
later. It prints per message (a call of rs_process_rtps_via) the
instructions in all, those of the transmit that the receiving thread may do
inline (gds_tx_kick), and the rest: the intake and the routing decision.
Needs root (network namespaces) and valgrind. Not part of `make bench`.

    python3 bench/intake_cost.py BINARY[,BINARY...] [SIZE] [SECONDS]
"""
import glob
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_args  # noqa: E402

BINARIES, (SIZE, SECONDS) = build_args.parse("python3 bench/intake_cost.py BINARY[,BINARY...] [SIZE] [SECONDS]",
                                             (1024, 12))
import routers_bench as rb  # noqa: E402
import vzharness  # noqa: E402
import vzlan  # noqa: E402

ENTRY = "rs_process_rtps_via"
TRANSMIT = "gds_tx_kick"


def wrapper(binary, out_dir):
    """A script that runs the router under callgrind, as the harness starts it."""
    path = os.path.join(out_dir, "router.sh")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file={out_dir}/cg.%p.out "
                f"--toggle-collect='{ENTRY}*' {binary} \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def inclusive(path):
    """Each function's inclusive count in one dump (the largest of its entries:
    inlined code shows under the header it came from too)."""
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", path], capture_output=True,
                         text=True).stdout
    counts = {}
    for line in out.splitlines():
        m = re.match(r"\s*([\d,]+) \([\s\d.]+%\)\s+\S*?:(?:.*::)?([A-Za-z_]\w*)\(", line)
        if m:
            counts[m.group(2)] = max(counts.get(m.group(2), 0), int(m.group(1).replace(",", "")))
    return counts


def calls(path):
    text = open(path).read()
    ids = set(re.findall(rf"\((\d+)\) {ENTRY}\(", text))
    return sum(int(m.group(2)) for m in re.finditer(r"^cfn=\((\d+)\).*\ncalls=(\d+)", text, re.M)
               if m.group(1) in ids)


def measure(lab, binary):
    with tempfile.TemporaryDirectory(prefix="intake_cost.") as d:
        vzharness.BINARY = wrapper(binary, d)
        with rb.Routers(lab, rb.plain_pair(), settle=3.0) as routers:
            pids = [str(r.proc.pid) for _, r in routers.routers]

            def window():
                time.sleep(8)
                for p in pids:
                    subprocess.run(["callgrind_control", "-z", p], capture_output=True)
                time.sleep(SECONDS)
                for p in pids:
                    subprocess.run(["callgrind_control", "-d", p], capture_output=True)

            t = threading.Thread(target=window)
            t.start()
            lat = rb.latency(lab, "a-app1", "b-app1", SIZE, SECONDS + 10)
            t.join()
        n = total = transmit = 0
        for dump in glob.glob(os.path.join(d, "cg.*.out.*")):
            c = inclusive(dump)
            n += calls(dump)
            total += c.get(ENTRY, 0)
            transmit += c.get(TRANSMIT, 0)
    return n, total, transmit, lat["p50"]


def main():
    if os.geteuid() != 0:
        print("intake_cost: needs root to make network namespaces")
        return 1
    if subprocess.run(["which", "valgrind"], capture_output=True).returncode != 0:
        print("intake_cost: needs valgrind")
        return 1
    with vzlan.Lab(lans="ab", sweep=False) as lab:
        for b in BINARIES:
            n, total, transmit, p50 = measure(lab, b)
            if n == 0:
                print(f"{b}: no message counted (ddsperf p50 {p50:.1f} us under callgrind)")
                continue
            print(f"{b}: {n} messages at {SIZE} B, instructions per message: {total / n:.0f} in all, "
                  f"{transmit / n:.0f} transmitting inline, {(total - transmit) / n:.0f} intake and routing decision",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
