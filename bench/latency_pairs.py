"""The latency two or more router builds add, measured in alternating rounds
on one host, so that a busy host's drift falls on each build alike.

Each round measures ddsperf ping/pong at 1 KiB and 16 KiB on one LAN
(direct) and across the WAN without routers (zero-cost), then through two
routers of each build in turn (plain channel, as routers_bench.py runs
them), the order reversed every other round. The figure is the p50 added
per router, (through the routers - reference) / 2, and for each pair of
builds the per-round difference: median, quartiles and range, and in how
many rounds the later build was worse. Pinned as routers_bench.py pins;
needs root (network namespaces). Not part of `make bench`: it judges no
goal, it compares builds.

    python3 bench/latency_pairs.py BINARY,BINARY[,...] [ROUNDS] [SECONDS]
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_args  # noqa: E402

BINARIES, (ROUNDS, SECONDS) = build_args.parse("python3 bench/latency_pairs.py BINARY,BINARY[,...] [ROUNDS] [SECONDS]",
                                               (8, 6))
import routers_bench as rb  # noqa: E402
import vzharness  # noqa: E402
import vzlan  # noqa: E402

SIZES = (1024, 16384)


def name(binary):
    """The build's name: the path's first part that tells the builds apart."""
    parts = [p.split(os.sep) for p in BINARIES]
    mine = binary.split(os.sep)
    for i, part in enumerate(mine):
        if any(len(p) <= i or p[i] != part for p in parts):
            return part
    return binary


def spread(values):
    v = sorted(values)
    n = len(v)
    return (f"median {statistics.median(v):+.1f} us (quartiles {v[n // 4]:+.1f} {v[(3 * n) // 4]:+.1f}, "
            f"range {v[0]:+.1f} {v[-1]:+.1f})")


def main():
    if os.geteuid() != 0:
        print("latency_pairs: needs root to make network namespaces")
        return 1
    through = {b: {s: [] for s in SIZES} for b in BINARIES}
    direct = {s: [] for s in SIZES}
    zero = {s: [] for s in SIZES}
    with vzlan.Lab(lans="ab", sweep=False) as lab:
        for i in range(ROUNDS):
            for s in SIZES:
                direct[s].append(rb.latency(lab, "a-app1", "a-app2", s, SECONDS)["p50"])
            with vzlan.DirectWan(lab):
                env = vzlan.direct_wan_env(vzlan.host_ip("b", "app1"))
                for s in SIZES:
                    zero[s].append(rb.latency(lab, "a-app1", "b-app1", s, SECONDS, env=env)["p50"])
            for b in BINARIES if i % 2 == 0 else BINARIES[::-1]:
                vzharness.BINARY = b
                with rb.Routers(lab, rb.plain_pair()):
                    for s in SIZES:
                        through[b][s].append(rb.latency(lab, "a-app1", "b-app1", s, SECONDS)["p50"])
            print(f"round {i + 1} of {ROUNDS}, p50 us at {' and '.join(rb.size_name(s) for s in SIZES)}: direct "
                  f"{' '.join(f'{direct[s][-1]:.1f}' for s in SIZES)}, zero-cost "
                  f"{' '.join(f'{zero[s][-1]:.1f}' for s in SIZES)}, " +
                  ", ".join(f"{name(b)} {' '.join(f'{through[b][s][-1]:.1f}' for s in SIZES)}" for b in BINARIES),
                  flush=True)
    for s in SIZES:
        print(f"\n== {rb.size_name(s)}: added per router")
        for b in BINARIES:
            print(f"{name(b)} against direct: {spread([rb.added(x, d) for x, d in zip(through[b][s], direct[s])])}")
            print(f"{name(b)} against zero-cost: {spread([rb.added(x, z) for x, z in zip(through[b][s], zero[s])])}")
        for j, b in enumerate(BINARIES):
            for a in BINARIES[:j]:
                d = [rb.added(x, y) for x, y in zip(through[b][s], through[a][s])]
                print(f"{name(b)} - {name(a)}, per round: {spread(d)}; worse in {sum(x > 0 for x in d)} of {len(d)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
