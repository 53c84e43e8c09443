"""Cyclone DDS `ddsperf` through two routers against the same directly on one
LAN, in one run: throughput at 64 B, 1 KiB and 16 KiB (reliable, as fast as
the publisher goes) and ping/pong latency, and their ratios. Speed is only
ever compared within one run; the run is repeated and the medians of the
per-run ratios are the result. Routers and applications are pinned to cores
of their own (router A, router B, publisher or ping, subscriber or pong) when
the machine has six or more. Needs root (network namespaces).

    python3 bench/routers_bench.py BINARY [SECONDS] [REPETITIONS]
"""
import os
import re
import statistics
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
os.environ["VZ_BINARY"] = os.path.abspath(sys.argv[1])
import vzlan  # noqa: E402
from vzlan import host_ip  # noqa: E402

SIZES = (64, 1024, 16384)
PATHS = (("direct", "a-app1", "a-app2"), ("routers", "a-app1", "b-app1"))
THR = re.compile(r"size \d+ total (\d+) lost (\d+) delta (\d+)")
LAT = re.compile(r"size \d+ mean ([\d.]+)us min [\d.]+us 50% ([\d.]+)us 90% ([\d.]+)us 99% ([\d.]+)us")


def steady(values):
    """Per-second figures without the first and last (partial) seconds."""
    return values[1:-1] if len(values) > 2 else values


# Cores for router A, router B, the publishing and the subscribing application:
# four of those this process may use (`taskset -c 4-7 python3 ...` keeps the
# run off other cores), or none pinned when fewer are allowed.
ALLOWED = sorted(os.sched_getaffinity(0))
CPUS = tuple(str(c) for c in ALLOWED[-4:]) if len(ALLOWED) >= 4 else None


def pinned(argv, role):
    return ["taskset", "-c", CPUS[role], *argv] if CPUS else argv


def pin_router(router, role):
    """Every thread of a running router, and those it starts later."""
    if CPUS:
        subprocess.run(["taskset", "-a", "-p", "-c", CPUS[role], str(router.proc.pid)], check=False,
                       stdout=subprocess.DEVNULL)


def udp_counters(lab, host):
    """The kernel's UDP counters of one lab host (its network namespace): exact,
    where a capture of this rate would itself drop packets and take cores."""
    out = subprocess.run(["ip", "netns", "exec", lab.ns(host), "cat", "/proc/net/snmp"], capture_output=True,
                         text=True).stdout
    rows = [line.split() for line in out.splitlines() if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], (int(v) for v in rows[1][1:]))) if len(rows) == 2 else {}


COUNTED = (("pub", "a-app1", "OutDatagrams"), ("in", "a-rtr", "InDatagrams"), ("out", "a-rtr", "OutDatagrams"),
           ("rcvbuf", "a-rtr", "RcvbufErrors"), ("rcvbuf_b", "b-rtr", "RcvbufErrors"))


def throughput(lab, pub, sub, size, seconds, routed):
    """ddsperf's figures; through the routers also the datagrams the
    publisher sent, those router A received and sent, and the datagrams the
    routers' full receive buffers dropped."""
    s = lab.spawn(sub, pinned(["ddsperf", "-D", str(seconds + 40), "sub"], 3))
    before = {host: udp_counters(lab, host) for _, host, _ in COUNTED} if routed else {}
    rc, _ = lab.run(pub, pinned(["ddsperf", "-Qminmatch:1", "-Qinitwait:20", "-D", str(seconds), "pub", "size",
                                 str(size)], 2), timeout=seconds + 60)
    time.sleep(1.0)
    lab.stop(s)
    rows = [tuple(int(x) for x in m.groups()) for m in THR.finditer(vzlan.output(s))]
    rate = statistics.mean(steady([r[2] for r in rows])) if rows else 0.0
    result = {"rc": rc, "kS/s": rate / 1000, "received": rows[-1][0] if rows else 0,
              "lost": rows[-1][1] if rows else 0}
    after = {host: udp_counters(lab, host) for _, host, _ in COUNTED} if routed else {}
    for name, host, key in COUNTED:
        result[name] = after[host].get(key, 0) - before[host].get(key, 0) if routed else 0
    return result


def latency(lab, ping, pong, size, seconds):
    p = lab.spawn(pong, pinned(["ddsperf", "-D", str(seconds + 40), "pong"], 3))
    rc, out = lab.run(ping, pinned(["ddsperf", "-Qminmatch:1", "-Qinitwait:20", "-D", str(seconds), "ping", "size",
                                    str(size)], 2), timeout=seconds + 60)
    lab.stop(p)
    rows = [tuple(float(x) for x in m.groups()) for m in LAT.finditer(out)]
    rows = rows[1:] if len(rows) > 1 else rows
    med = (lambda i: statistics.median(r[i] for r in rows)) if rows else (lambda i: float("nan"))
    return {"rc": rc, "mean": med(0), "p50": med(1), "p90": med(2), "p99": med(3)}


def one_run(lab, seconds):
    thr, lat = {}, {}
    for size in SIZES:
        for path, pub, sub in PATHS:
            thr[path, size] = throughput(lab, pub, sub, size, seconds, path == "routers")
            time.sleep(1.0)  # queues drain between runs
    for size in SIZES:
        for path, pub, sub in PATHS:
            lat[path, size] = latency(lab, pub, sub, size, seconds)
    return thr, lat


def report(thr, lat, title):
    print(f"\n== {title}")
    print("throughput (reliable, publisher as fast as it goes): kS/s of the steady seconds, samples lost as\n"
          "ddsperf counts them; through the routers also the UDP datagrams the publisher sent, those router A\n"
          "received (the publisher's and router B's) and sent (to router B and the LAN), and those the routers'\n"
          "full receive buffers dropped (A, B), from the kernel's counters")
    print(f"{'size':>6} | {'direct kS/s':>11} {'lost':>5} | {'routers kS/s':>12} {'lost':>5} {'pub out':>8} "
          f"{'A in':>8} {'A out':>8} {'rcvbuf A,B':>11} | {'ratio':>6}")
    for size in SIZES:
        d, r = thr["direct", size], thr["routers", size]
        print(f"{size:>6} | {d['kS/s']:>11.2f} {d['lost']:>5} | {r['kS/s']:>12.3f} {r['lost']:>5} {r['pub']:>8} "
              f"{r['in']:>8} {r['out']:>8} {str(r['rcvbuf']) + ',' + str(r['rcvbuf_b']):>11} | "
              f"{ratio(thr, size):>6.3f}" + ("" if r["rc"] == 0 else f"  (pub exit {r['rc']})"))
    print("latency: half the round trip as ddsperf prints it, median of the per-second figures, in us")
    print(f"{'size':>6} | {'direct p50':>10} {'p90':>8} | {'routers p50':>11} {'p90':>8} {'p99':>8} | "
          f"{'added per router p50':>20}")
    for size in SIZES:
        d, r = lat["direct", size], lat["routers", size]
        print(f"{size:>6} | {d['p50']:>10.1f} {d['p90']:>8.1f} | {r['p50']:>11.1f} {r['p90']:>8.1f} "
              f"{r['p99']:>8.1f} | {added(lat, size):>20.1f}" + ("" if r["rc"] == 0 else f"  (ping exit {r['rc']})"))


def ratio(thr, size):
    d, r = thr["direct", size], thr["routers", size]
    return r["kS/s"] / d["kS/s"] if d["kS/s"] else float("nan")


def added(lat, size):
    """Half round trip through the routers over direct, per router."""
    return (lat["routers", size]["p50"] - lat["direct", size]["p50"]) / 2


def main():
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    if os.geteuid() != 0:
        print("routers_bench: skipped, needs root to make network namespaces")
        return 0
    runs = []
    with vzlan.Lab() as lab:
        routers = [lab.router(lan, vzlan.router_config(f"bench-{lan}", host_ip(other, "rtr"), level="warn"))
                   for lan, other in (("a", "b"), ("b", "a"))]
        time.sleep(1.0)
        for role, r in enumerate(routers):
            pin_router(r, role)
        for _ in range(repetitions):
            runs.append(one_run(lab, seconds))
        for r in routers:
            rc = r.stop()
            if rc != 0:
                print(f"router exit status {rc}:\n{r.output[-3000:]}")
                return 1

    print(f"ddsperf through two routers (a-app1 -> router A -> WAN -> router B -> b-app1) against direct "
          f"(a-app1 -> a-app2), {seconds} s per measurement, tx_limit 0, cores "
          f"{', '.join(CPUS) + ' (router A, router B, publisher, subscriber)' if CPUS else 'not pinned'}")
    for i, (thr, lat) in enumerate(runs):
        report(thr, lat, f"run {i + 1} of {len(runs)}")
    print(f"\n== medians of {len(runs)} runs")
    print(f"{'size':>6} | {'throughput ratio':>16} | {'added half round trip per router p50, us':>40}")
    for size in SIZES:
        print(f"{size:>6} | {statistics.median(ratio(t, size) for t, _ in runs):>16.3f} | "
              f"{statistics.median(added(l, size) for _, l in runs):>40.1f}")
    print("targets: throughput ratio >= 0.8 at 64 B, >= 0.9 at 1 KiB, >= 0.7 at 16 KiB; added <= 20 us per router")
    return 0


if __name__ == "__main__":
    sys.exit(main())
