"""Cyclone DDS `ddsperf` through two routers, each figure a ratio against a
reference measured in the same run:

- throughput at 64 B, 1 KiB and 16 KiB (reliable, as fast as the publisher
  goes) and ping/pong latency, against the same applications directly on
  one LAN and against applications talking directly across the WAN through
  the kernel's forwarding (unicast peers, multicast off: a router that costs
  nothing);
- under a transmit limit of 10 Mb/s, 100 Mb/s and 1 Gb/s: the share of the
  limit a stream that offers more gets on the wire (the WAN's byte counter),
  and the latency of a stream below it (pings at 500 Hz) against the routers
  without a limit;
- two priority levels (rates 80 and 20) under a 10 Mb/s limit: each level's
  share of the samples when both offer more than their share, and when the
  second offers less;
- the secure channel (DTLS) against the plain one at 1 KiB, both with
  Cyclone's datagrams below 1400 bytes;
- 1, 4 and 16 concurrent pairs of applications (a domain each) at 1 KiB,
  with the datagrams the routers' full receive buffers dropped.

The run is repeated and the medians of the per-run ratios are the result.
Routers and applications are pinned to cores of their own (router A, router
B, publisher or ping, subscriber or pong) when four are allowed. Needs root
(network namespaces).

    python3 bench/routers_bench.py BINARY [SECONDS] [REPETITIONS]
"""
import os
import re
import statistics
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
os.environ["VZ_BINARY"] = os.path.abspath(sys.argv[1])
import vzlan  # noqa: E402
from vzlan import host_ip  # noqa: E402

SIZES = (64, 1024, 16384)
LIMITS = (10_000_000, 100_000_000, 1_000_000_000)
PAIRS = (1, 4, 16)
# Pings at 500 Hz: 1 KiB of them each way is about 4.4 Mb/s, below every limit.
PACED = "500Hz"
PRIO_LIMIT = 10_000_000
PRIO_LEVELS = [(80, ["DDSPerfRDataKS"]), (20, ["*"])]
KEY = "psk-bench-Qv7Lr2"
PASS = "pass-bench-Wm3Xk9"
THR = re.compile(r"size \d+ total (\d+) lost (\d+) delta (\d+)")
LAT = re.compile(r"size \d+ mean ([\d.]+)us min [\d.]+us 50% ([\d.]+)us 90% ([\d.]+)us 99% ([\d.]+)us")

# Datagrams below 1400 bytes: a DTLS record carries at most 2048.
SMALL = {"CYCLONEDDS_URI": "file://" + vzlan.CYCLONE_XML + ",<CycloneDDS><Domain Id=\"any\"><General>"
                           "<MaxMessageSize>1400B</MaxMessageSize></General></Domain></CycloneDDS>"}


def direct_wan_env(peer):
    """Cyclone across the WAN without routers: unicast discovery of the peer
    application, no multicast."""
    return {"CYCLONEDDS_URI": "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface name=\"eth0\"/>"
                              "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
                              "<ParticipantIndex>auto</ParticipantIndex><Peers><Peer Address=\"" + peer +
                              "\"/></Peers></Discovery></Domain></CycloneDDS>"}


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


def wan_tx_bytes(lab):
    """Bytes the WAN has put on LAN B's link: router A's traffic to router B,
    Ethernet headers included."""
    out = subprocess.run(["ip", "netns", "exec", lab.ns("wan"), "cat", "/proc/net/dev"], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        name, _, counters = line.partition(":")
        if name.strip() == "lan-b":
            return int(counters.split()[8])
    return 0


class WanMeter:
    """The WAN's bytes a second toward LAN B, about every second, while a
    measurement runs."""

    def __init__(self, lab):
        self.lab, self.series, self._stop = lab, [], threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        # Each reading takes a while on a busy host: rates by the time between
        # readings, not by the nominal second.
        last, at = wan_tx_bytes(self.lab), time.monotonic()
        while not self._stop.wait(1.0):
            now, t = wan_tx_bytes(self.lab), time.monotonic()
            self.series.append((now - last) / (t - at))
            last, at = now, t

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def bits_per_second(self):
        """The mean over the busy seconds, the first and last of them left out."""
        peak = max(self.series, default=0)
        busy = [i for i, b in enumerate(self.series) if b > peak / 4]
        if len(busy) < 3:
            return 0.0
        return 8 * statistics.mean(self.series[busy[0] + 1:busy[-1]])


COUNTED = (("rcvbuf", "a-rtr", "RcvbufErrors"), ("rcvbuf_b", "b-rtr", "RcvbufErrors"))


def throughput(lab, pub, sub, size, seconds, env=None, pairs=1, topics=None):
    """ddsperf's figures summed over the pairs (each in a domain of its own),
    and the datagrams the routers' full receive buffers dropped. With topics,
    one publisher and one subscriber per (topic, size, rate) in domain 0 and
    the rate of each."""
    streams = [(0, *t) for t in topics] if topics else [(i, "KS", size, "") for i in range(pairs)]
    before = {host: udp_counters(lab, host) for _, host, _ in COUNTED}
    subs = [lab.spawn(sub, pinned(["ddsperf", "-i", str(d), "-T", topic, "-D", str(seconds + 40), "sub"], 3), env=env)
            for d, topic, _, _ in streams]
    pubs = [lab.spawn(pub, pinned(["ddsperf", "-i", str(d), "-T", topic, "-Qminmatch:1", "-Qinitwait:20", "-D",
                                   str(seconds), "pub", *([rate] if rate else []),
                                   *(["size", str(n)] if topic == "KS" else [])], 2), env=env)
            for d, topic, n, rate in streams]
    with WanMeter(lab) as wan:
        rcs = []
        for p in pubs:
            try:
                p.wait(timeout=seconds + 60)
            except subprocess.TimeoutExpired:
                lab.stop(p)
            rcs.append(p.returncode)
        time.sleep(1.0)
    for s in subs:
        lab.stop(s)
    rates = []
    for s in subs:
        rows = [tuple(int(x) for x in m.groups()) for m in THR.finditer(vzlan.output(s))]
        rates.append(statistics.mean(steady([r[2] for r in rows])) / 1000 if rows else 0.0)
    after = {host: udp_counters(lab, host) for _, host, _ in COUNTED}
    result = {"rc": max(rcs), "kS/s": sum(rates), "rates": rates, "wan": wan.bits_per_second()}
    for name, host, key in COUNTED:
        result[name] = after[host].get(key, 0) - before[host].get(key, 0)
    return result


def latency(lab, ping, pong, size, seconds, env=None, rate=None):
    p = lab.spawn(pong, pinned(["ddsperf", "-D", str(seconds + 40), "pong"], 3), env=env)
    rc, out = lab.run(ping, pinned(["ddsperf", "-Qminmatch:1", "-Qinitwait:20", "-D", str(seconds), "ping",
                                    *([rate] if rate else []), "size", str(size)], 2), timeout=seconds + 60, env=env)
    lab.stop(p)
    rows = [tuple(float(x) for x in m.groups()) for m in LAT.finditer(out)]
    rows = rows[1:] if len(rows) > 1 else rows
    med = (lambda i: statistics.median(r[i] for r in rows)) if rows else (lambda i: float("nan"))
    return {"rc": rc, "mean": med(0), "p50": med(1), "p90": med(2), "p99": med(3)}


class Routers:
    """Router A and router B for one set of measurements, pinned."""

    def __init__(self, lab, tx_limit=0, levels=None, secure=False):
        self.lab, self.routers = lab, []
        for lan, other in (("b", "a"), ("a", "b")):
            kw = {"tx_limit": tx_limit, "levels": levels, "level": "warn"}
            if secure:
                kw.update(domains=[0], secure={"key": KEY, "passphrases": [PASS]},
                          bridge={"key": KEY, "passphrase": PASS} if lan == "a" else None)
            self.routers.append(lab.router(lan, vzlan.router_config(f"bench-{lan}", host_ip(other, "rtr"), **kw)))
        time.sleep(1.0)
        for r, role in zip(self.routers, (1, 0)):
            pin_router(r, role)
        if secure:
            time.sleep(3.0)  # the handshake and the passphrase

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for r in self.routers:
            rc = r.stop()
            if rc != 0:
                raise RuntimeError(f"router exit status {rc}:\n{r.output[-3000:]}")


class DirectWan:
    """Lets a-app1 and b-app1 reach each other across the WAN (routes and WAN
    rules), for the applications that talk without routers; taken back at
    the end so that nothing else crosses but through the routers."""

    def __init__(self, lab):
        self.lab = lab

    def _apply(self, verb):
        for lan, other, pref in (("a", "b", 50), ("b", "a", 51)):
            self.lab_ip("-n", self.lab.ns(f"{lan}-app1"), "route", verb, f"10.{vzlan.LANS[other]}.0.0/24", "via",
                        vzlan.gw_ip(lan))
            self.lab_ip("-n", self.lab.ns("wan"), "rule", verb, "pref", str(pref), "iif", f"lan-{lan}", "from",
                        host_ip(lan, "app1"), "to", host_ip(other, "app1"), "lookup", "main")

    @staticmethod
    def lab_ip(*argv):
        subprocess.run(["ip", *argv], check=True, capture_output=True)

    def __enter__(self):
        self._apply("add")
        return self

    def __exit__(self, *exc):
        self._apply("del")


def one_run(lab, seconds):
    thr, lat, lim, prio, pairs = {}, {}, {}, {}, {}
    paths = (("direct", "a-app1", "a-app2", None), ("routers", "a-app1", "b-app1", None),
             ("zero-cost", "a-app1", "b-app1", "wan"))

    def measure(pub, sub, size, env):
        return throughput(lab, pub, sub, size, seconds, env=env), latency(lab, pub, sub, size, seconds, env=env)

    with Routers(lab):
        for size in SIZES:
            for path, pub, sub, kind in paths:
                if kind == "wan":
                    with DirectWan(lab):
                        thr[path, size], lat[path, size] = measure(pub, sub, size, direct_wan_env(host_ip("b", "app1")))
                else:
                    thr[path, size], lat[path, size] = measure(pub, sub, size, None)
                time.sleep(1.0)  # queues drain between runs
        thr["plain", 1024], lat["plain", 1024] = measure("a-app1", "b-app1", 1024, SMALL)
        lat["paced", 1024] = latency(lab, "a-app1", "b-app1", 1024, seconds, rate=PACED)
        for n in PAIRS:
            pairs[n] = throughput(lab, "a-app1", "b-app1", 1024, seconds, pairs=n)
            time.sleep(1.0)
    with Routers(lab, secure=True):
        thr["dtls", 1024], lat["dtls", 1024] = measure("a-app1", "b-app1", 1024, SMALL)
    for limit in LIMITS:
        with Routers(lab, tx_limit=limit):
            lim[limit] = (throughput(lab, "a-app1", "b-app1", 1024, seconds),
                          latency(lab, "a-app1", "b-app1", 1024, seconds, rate=PACED))
    with Routers(lab, tx_limit=PRIO_LIMIT, levels=PRIO_LEVELS):
        # Both offer more than their share; then the second offers about
        # 0.6 Mb/s, less than its 2 Mb/s.
        for case, rate in (("both loaded", ""), ("second below its share", "250Hz")):
            prio[case] = throughput(lab, "a-app1", "b-app1", 256, seconds,
                                    topics=(("KS", 256, ""), ("K256", 256, rate)))
            time.sleep(3.0)  # what the limit held back drains
    return thr, lat, lim, prio, pairs


def ratio(a, b):
    return a / b if b else float("nan")


def report(run, title):
    thr, lat, lim, prio, pairs = run
    print(f"\n== {title}")
    print("throughput (reliable, publisher as fast as it goes), kS/s of the steady seconds, and the datagrams the\n"
          "routers' full receive buffers dropped (A, B)")
    print(f"{'size':>6} | {'direct':>8} {'zero-cost':>9} {'routers':>8} {'rcvbuf A,B':>11} | "
          f"{'vs direct':>9} {'vs zero-cost':>12}")
    for size in SIZES:
        d, z, r = thr["direct", size], thr["zero-cost", size], thr["routers", size]
        print(f"{size:>6} | {d['kS/s']:>8.2f} {z['kS/s']:>9.2f} {r['kS/s']:>8.2f} "
              f"{str(r['rcvbuf']) + ',' + str(r['rcvbuf_b']):>11} | {ratio(r['kS/s'], d['kS/s']):>9.3f} "
              f"{ratio(r['kS/s'], z['kS/s']):>12.3f}")
    print("latency: half the round trip as ddsperf prints it, p50, median of the per-second figures, in us; added\n"
          "per router against each reference")
    print(f"{'size':>6} | {'direct':>8} {'zero-cost':>9} {'routers':>8} | {'vs direct':>9} {'vs zero-cost':>12}")
    for size in SIZES:
        d, z, r = lat["direct", size]["p50"], lat["zero-cost", size]["p50"], lat["routers", size]["p50"]
        print(f"{size:>6} | {d:>8.1f} {z:>9.1f} {r:>8.1f} | {(r - d) / 2:>9.1f} {(r - z) / 2:>12.1f}")
    p, s = thr["plain", 1024], thr["dtls", 1024]
    print(f"DTLS against plain, 1 KiB, datagrams below 1400 B: {s['kS/s']:.2f} against {p['kS/s']:.2f} kS/s "
          f"({ratio(s['kS/s'], p['kS/s']):.3f}); latency p50 {lat['dtls', 1024]['p50']:.1f} against "
          f"{lat['plain', 1024]['p50']:.1f} us ({(lat['dtls', 1024]['p50'] - lat['plain', 1024]['p50']) / 2:+.1f} "
          f"per router)")
    print(f"transmit limit, 1 KiB: the WAN's rate over the limit; latency p50 of pings at {PACED} against the routers\n"
          "without a limit")
    for limit, (t, la) in lim.items():
        print(f"  {limit / 1e6:>6.0f} Mb/s: {ratio(t['wan'], limit):.3f} of the limit ({t['kS/s']:.2f} kS/s), "
              f"latency {la['p50']:.1f} us, {ratio(la['p50'], lat['paced', 1024]['p50']):.2f} x unlimited")
    print(f"priority levels 80/20 under {PRIO_LIMIT / 1e6:.0f} Mb/s, 256 B samples: shares of the samples, "
          "the WAN's rate over the limit")
    for case, t in prio.items():
        total = sum(t["rates"])
        shares = " ".join(f"{ratio(x, total):.3f}" for x in t["rates"])
        print(f"  {case}: {shares} ({' '.join(f'{x:.2f}' for x in t['rates'])} kS/s), link "
              f"{ratio(t['wan'], PRIO_LIMIT):.3f}")
    print("concurrent pairs, 1 KiB, a domain each: kS/s summed, datagrams dropped by full receive buffers (A, B)")
    for n, t in pairs.items():
        print(f"  {n:>2}: {t['kS/s']:.2f} kS/s, rcvbuf {t['rcvbuf']},{t['rcvbuf_b']}")


def medians(runs):
    def med(f):
        return statistics.median(f(r) for r in runs)

    print(f"\n== medians of {len(runs)} runs")
    print(f"{'size':>6} | {'thr vs direct':>13} {'thr vs zero-cost':>16} | {'added/router vs direct':>22} "
          f"{'vs zero-cost':>12}")
    for size in SIZES:
        print(f"{size:>6} | {med(lambda r: ratio(r[0]['routers', size]['kS/s'], r[0]['direct', size]['kS/s'])):>13.3f} "
              f"{med(lambda r: ratio(r[0]['routers', size]['kS/s'], r[0]['zero-cost', size]['kS/s'])):>16.3f} | "
              f"{med(lambda r: (r[1]['routers', size]['p50'] - r[1]['direct', size]['p50']) / 2):>22.1f} "
              f"{med(lambda r: (r[1]['routers', size]['p50'] - r[1]['zero-cost', size]['p50']) / 2):>12.1f}")
    print(f"DTLS/plain throughput {med(lambda r: ratio(r[0]['dtls', 1024]['kS/s'], r[0]['plain', 1024]['kS/s'])):.3f}, "
          f"added per router {med(lambda r: (r[1]['dtls', 1024]['p50'] - r[1]['plain', 1024]['p50']) / 2):+.1f} us")
    for limit in LIMITS:
        print(f"limit {limit / 1e6:.0f} Mb/s: {med(lambda r: ratio(r[2][limit][0]['wan'], limit)):.3f} of it, "
              f"latency {med(lambda r: ratio(r[2][limit][1]['p50'], r[1]['paced', 1024]['p50'])):.2f} x unlimited")
    for case in runs[0][3]:
        shares = [med(lambda r, i=i: ratio(r[3][case]['rates'][i], sum(r[3][case]['rates']))) for i in range(2)]
        print(f"priority, {case}: shares {shares[0]:.3f} {shares[1]:.3f}, "
              f"link {med(lambda r: ratio(r[3][case]['wan'], PRIO_LIMIT)):.3f} of the limit")
    for n in PAIRS:
        print(f"{n:>2} pairs: {med(lambda r: r[4][n]['kS/s']):.2f} kS/s, rcvbuf drops A "
              f"{med(lambda r: r[4][n]['rcvbuf']):.0f}, B {med(lambda r: r[4][n]['rcvbuf_b']):.0f}")
    print("targets: against zero-cost >= 0.95 at 64 B and 1 KiB, >= 0.8 at 16 KiB, <= +10 us per router (+25 at 16 KiB);"
          "\n  DTLS >= 0.7 of plain, <= +20 us per router; limit 0.9 to 1.02 of it, latency <= 2 x; each loaded level"
          "\n  its share within 10 %, link >= 0.9; no receive-buffer drop")


def main():
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    if os.geteuid() != 0:
        print("routers_bench: skipped, needs root to make network namespaces")
        return 0
    runs = []
    with vzlan.Lab() as lab:
        for _ in range(repetitions):
            runs.append(one_run(lab, seconds))
    print(f"ddsperf through two routers (a-app1 -> router A -> WAN -> router B -> b-app1) against a-app1 -> a-app2 "
          f"on one LAN (direct) and a-app1 -> b-app1 across the WAN without routers (zero-cost), {seconds} s per "
          f"measurement, cores "
          f"{', '.join(CPUS) + ' (router A, router B, publisher, subscriber)' if CPUS else 'not pinned'}")
    for i, run in enumerate(runs):
        report(run, f"run {i + 1} of {len(runs)}")
    medians(runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
