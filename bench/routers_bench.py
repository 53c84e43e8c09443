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
  Cyclone's datagrams below 1400 bytes, through the same router B, which
  runs both channels: plain from router A, DTLS from router C, in
  alternating rounds a few seconds apart;
- 1, 4 and 16 concurrent pairs of applications (a domain each) at 1 KiB,
  with the datagrams the routers' full receive buffers dropped.

The run is repeated and the medians of the per-run ratios are the result,
each printed beside its goal with met or missed, then a verdict line; the
exit status is 3 when a judged figure missed its goal (1 when the bench
itself failed). A share of the limit is not judged when the routers'
unlimited stream did not reach the limit itself. A line as each measurement
ends shows the progress. Routers and applications are pinned to the last
four of the cores this process may use (router A and C, router B, publisher
or ping, subscriber or pong; `taskset -c 0-3 ...` picks others), and not
pinned when fewer are allowed; the first line names them. Needs root
(network namespaces); it removes only the namespaces it made.

    python3 bench/routers_bench.py BINARY [SECONDS] [REPETITIONS]
"""
import math
import os
import re
import signal
import statistics
import subprocess
import sys
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
os.environ["VZ_BINARY"] = os.path.abspath(sys.argv[1])
import vzlan  # noqa: E402
from vzlan import DirectWan, direct_wan_env, host_ip  # noqa: E402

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
    """The routers of one set of measurements, each pinned: those on LAN B to
    router B's core, the others to router A's (only one of those carries the
    traffic being measured at a time)."""

    def __init__(self, lab, configs, settle=0.0):
        self.routers = [(lan, lab.router(lan, text)) for lan, text in configs]
        time.sleep(1.0)
        for lan, r in self.routers:
            pin_router(r, 1 if lan == "b" else 0)
        time.sleep(settle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for _, r in self.routers:
            rc = r.stop()
            if rc != 0:
                raise RuntimeError(f"router exit status {rc}:\n{r.output[-3000:]}")


def plain_pair(tx_limit=0, levels=None):
    """Router A and router B, each naming the other as a plain bridge."""
    return [(lan, vzlan.router_config(f"bench-{lan}", host_ip(other, "rtr"), tx_limit=tx_limit, levels=levels,
                                      level="warn"))
            for lan, other in (("b", "a"), ("a", "b"))]


def both_channels():
    """Router B with the plain and the secure channel on; router A bridged to
    it plainly and router C over DTLS. The same router B takes both streams,
    so the two are measured a few seconds apart through the same process."""
    secure = {"key": KEY, "passphrases": [PASS]}
    b_rtr = host_ip("b", "rtr")
    return [("b", vzlan.router_config("bench-b", None, domains=[0], bridges=[], secure=secure, plain_too=True,
                                      level="warn")),
            ("a", vzlan.router_config("bench-a", None, domains=[0], bridges=[(b_rtr, None)], level="warn")),
            ("c", vzlan.router_config("bench-c", None, domains=[0], secure=secure, level="warn",
                                      bridges=[(b_rtr, {"key": KEY, "passphrase": PASS})]))]


# The channel each publishing (or pinging) host reaches router B through.
CHANNEL_HOST = {"plain": "a-app1", "dtls": "c-app1"}
PATHS = (("direct", "a-app1", "a-app2"), ("routers", "a-app1", "b-app1"), ("zero-cost", "a-app1", "b-app1"))


def steps_per_run():
    return 2 * len(SIZES) * len(PATHS) + 1 + len(PAIRS) + 2 * len(CHANNEL_HOST) + 2 * len(LIMITS) + 2


class Progress:
    """One line per measurement as it ends, written at once."""

    def __init__(self, total):
        self.total, self.done, self.t0 = total, 0, time.monotonic()

    def elapsed(self):
        return time.monotonic() - self.t0

    def note(self, text):
        print(f"-- {text} ({self.elapsed():.0f} s)", flush=True)

    def step(self, what, text, rc=0):
        self.done += 1
        failed = f", ddsperf exit status {rc}" if rc else ""
        print(f"[{self.done}/{self.total}] {what}: {text}{failed} ({self.elapsed():.0f} s)", flush=True)


def one_run(lab, seconds, index, progress):
    thr, lat, lim, prio, pairs = {}, {}, {}, {}, {}
    run = f"run {index + 1}"

    def thr_step(what, result):
        progress.step(f"{run}, {what}", f"throughput {result['kS/s']:.2f} kS/s", result["rc"])
        return result

    def lat_step(what, result):
        progress.step(f"{run}, {what}", f"latency p50 {result['p50']:.1f} us", result["rc"])
        return result

    progress.note(f"{run}: routers A and B, plain channel")
    with Routers(lab, plain_pair()):
        for size in SIZES:
            for path, pub, sub in PATHS:
                what = f"{size} B {path}"
                if path == "zero-cost":
                    with DirectWan(lab):
                        env = direct_wan_env(host_ip("b", "app1"))
                        thr[path, size] = thr_step(what, throughput(lab, pub, sub, size, seconds, env=env))
                        lat[path, size] = lat_step(what, latency(lab, pub, sub, size, seconds, env=env))
                else:
                    thr[path, size] = thr_step(what, throughput(lab, pub, sub, size, seconds))
                    lat[path, size] = lat_step(what, latency(lab, pub, sub, size, seconds))
                time.sleep(1.0)  # queues drain between runs
        lat["paced", 1024] = lat_step(f"1024 B routers, pings at {PACED}",
                                      latency(lab, "a-app1", "b-app1", 1024, seconds, rate=PACED))
        for n in PAIRS:
            t = throughput(lab, "a-app1", "b-app1", 1024, seconds, pairs=n)
            progress.step(f"{run}, {n} pair{'s' if n > 1 else ''} of 1024 B",
                          f"{t['kS/s']:.2f} kS/s, receive-buffer drops {t['rcvbuf']},{t['rcvbuf_b']}", t["rc"])
            pairs[n] = t
            time.sleep(1.0)
    progress.note(f"{run}: router B with both channels, router A plain, router C DTLS")
    # Rounds alternate, and the first channel changes from run to run, so
    # neither gets the other's drift.
    order = tuple(CHANNEL_HOST) if index % 2 == 0 else tuple(reversed(CHANNEL_HOST))
    with Routers(lab, both_channels(), settle=3.0):  # the handshake and the passphrase
        for channel in order:
            thr[channel, 1024] = thr_step(f"1024 B {channel}, datagrams below 1400 B",
                                          throughput(lab, CHANNEL_HOST[channel], "b-app1", 1024, seconds, env=SMALL))
            time.sleep(1.0)
        for channel in reversed(order):
            lat[channel, 1024] = lat_step(f"1024 B {channel}, datagrams below 1400 B",
                                          latency(lab, CHANNEL_HOST[channel], "b-app1", 1024, seconds, env=SMALL))
    for limit in LIMITS:
        progress.note(f"{run}: routers A and B, transmit limit {limit / 1e6:.0f} Mb/s")
        with Routers(lab, plain_pair(tx_limit=limit)):
            t = throughput(lab, "a-app1", "b-app1", 1024, seconds)
            progress.step(f"{run}, 1024 B under {limit / 1e6:.0f} Mb/s",
                          f"{ratio(t['wan'], limit):.3f} of the limit on the WAN", t["rc"])
            lim[limit] = (t, lat_step(f"1024 B under {limit / 1e6:.0f} Mb/s, pings at {PACED}",
                                      latency(lab, "a-app1", "b-app1", 1024, seconds, rate=PACED)))
    progress.note(f"{run}: routers A and B, priority levels under {PRIO_LIMIT / 1e6:.0f} Mb/s")
    with Routers(lab, plain_pair(tx_limit=PRIO_LIMIT, levels=PRIO_LEVELS)):
        # Both offer more than their share; then the second offers about
        # 0.6 Mb/s, less than its 2 Mb/s.
        for case, rate in (("both loaded", ""), ("second below its share", f"{SECOND_BELOW_HZ}Hz")):
            t = throughput(lab, "a-app1", "b-app1", 256, seconds, topics=(("KS", 256, ""), ("K256", 256, rate)))
            # No exit status: each ddsperf ends with 1 here, as the other
            # topic's participants never match its readers and writers.
            progress.step(f"{run}, priority, {case}", "levels " + " ".join(f"{x:.2f}" for x in t["rates"]) +
                          f" kS/s, link {ratio(t['wan'], PRIO_LIMIT):.3f} of the limit")
            prio[case] = t
            time.sleep(3.0)  # what the limit held back drains
    return thr, lat, lim, prio, pairs


def ratio(a, b):
    return a / b if b else float("nan")


def size_name(size):
    return f"{size // 1024} KiB" if size >= 1024 else f"{size} B"


def added(a, b):
    """Added half round trip per router: the round trip crosses each of the two
    routers twice, and ddsperf prints half of it."""
    return (a - b) / 2


def report(run, title):
    thr, lat, lim, prio, pairs = run
    print(f"\n== {title}")
    print("throughput (reliable, publisher as fast as it goes), kS/s of the steady seconds, and the datagrams the\n"
          "routers' full receive buffers dropped (A, B)")
    print(f"{'size B':>6} | {'direct':>8} {'zero-cost':>9} {'routers':>8} {'rcvbuf A,B':>11} | "
          f"{'x direct':>9} {'x zero-cost':>12}")
    for size in SIZES:
        d, z, r = thr["direct", size], thr["zero-cost", size], thr["routers", size]
        print(f"{size:>6} | {d['kS/s']:>8.2f} {z['kS/s']:>9.2f} {r['kS/s']:>8.2f} "
              f"{str(r['rcvbuf']) + ',' + str(r['rcvbuf_b']):>11} | {ratio(r['kS/s'], d['kS/s']):>9.3f} "
              f"{ratio(r['kS/s'], z['kS/s']):>12.3f}")
    print("latency: half the round trip as ddsperf prints it, p50, median of the per-second figures, in us; added\n"
          "per router against each reference, in us")
    print(f"{'size B':>6} | {'direct':>8} {'zero-cost':>9} {'routers':>8} | {'vs direct':>9} {'vs zero-cost':>12}")
    for size in SIZES:
        d, z, r = lat["direct", size]["p50"], lat["zero-cost", size]["p50"], lat["routers", size]["p50"]
        print(f"{size:>6} | {d:>8.1f} {z:>9.1f} {r:>8.1f} | {added(r, d):>9.1f} {added(r, z):>12.1f}")
    p, s = thr["plain", 1024], thr["dtls", 1024]
    lp, ls = lat["plain", 1024]["p50"], lat["dtls", 1024]["p50"]
    print(f"DTLS against plain through the same router B, 1 KiB, datagrams below 1400 B: {s['kS/s']:.2f} against "
          f"{p['kS/s']:.2f} kS/s ({ratio(s['kS/s'], p['kS/s']):.3f} x); latency p50 {ls:.1f} against {lp:.1f} us "
          f"({added(ls, lp):+.1f} us per router)")
    print(f"transmit limit, 1 KiB: the WAN's rate over the limit (and the unlimited stream's); latency p50 of pings\n"
          f"at {PACED} against the routers without a limit")
    for limit, (t, la) in lim.items():
        print(f"  {limit / 1e6:>6.0f} Mb/s: {ratio(t['wan'], limit):.3f} of the limit ({t['kS/s']:.2f} kS/s; "
              f"the unlimited stream {reach(run, limit):.3f} x the limit), latency {la['p50']:.1f} us, "
              f"{ratio(la['p50'], lat['paced', 1024]['p50']):.2f} x unlimited")
    print(f"priority levels 80/20 under {PRIO_LIMIT / 1e6:.0f} Mb/s, 256 B samples: shares of the samples, "
          "the WAN's rate over the limit")
    for case, t in prio.items():
        total = sum(t["rates"])
        shares = " ".join(f"{ratio(x, total):.3f}" for x in t["rates"])
        print(f"  {case}: {shares} of the samples ({' '.join(f'{x:.2f}' for x in t['rates'])} kS/s), link "
              f"{ratio(t['wan'], PRIO_LIMIT):.3f} of the limit")
    print("concurrent pairs, 1 KiB, a domain each: kS/s summed, datagrams dropped by full receive buffers (A, B)")
    for n, t in pairs.items():
        print(f"  {n:>2}: {t['kS/s']:.2f} kS/s, rcvbuf {t['rcvbuf']},{t['rcvbuf_b']} datagrams")
    sys.stdout.flush()


def reach(run, limit):
    """What the routers' unlimited 1 KiB stream put on the WAN, over the limit:
    below 1, the limit was never what held the stream back."""
    return ratio(run[0]["routers", 1024]["wan"], limit)


class Figure:
    """One figure of the summary: its value in one run, how the runs are
    combined, and its goal (lo <= value <= hi), if it has one."""

    def __init__(self, name, value, fmt, goal="", lo=None, hi=None, combine=statistics.median, na=None):
        self.name, self.value, self.fmt, self.goal = name, value, fmt, goal
        self.lo, self.hi, self.combine, self.na = lo, hi, combine, na

    def verdict(self, value, runs):
        if not self.goal:
            return ""
        if math.isnan(value):
            return "n/a: not measured"
        if self.hi is not None and value > self.hi:
            return "missed"
        why = self.na(runs) if self.na else None
        if why:
            return why
        return "met" if self.lo is None or value >= self.lo else "missed"


# Each value with its unit; a ratio's unit names what it is over.
RATIO, MICROS, RATE, COUNT = "{:.3f} x", "{:+.1f} us", "{:.2f} kS/s", "{:.0f} dgrams"
OF_LIMIT, OF_SAMPLES, OF_OFFERED = "{:.3f} of limit", "{:.3f} of samples", "{:.3f} of offered"
THR_GOAL = {64: 0.95, 1024: 0.95, 16384: 0.8}  # routers over zero-cost
ADDED_GOAL = {64: 10, 1024: 10, 16384: 25}  # us per router against zero-cost
SECOND_BELOW_HZ = 250
# The exit status of a run whose judged figures missed a goal (`make bench` tells it from a failure).
MISSED = 3


def figures():
    f = []
    for size in SIZES:
        f.append(Figure(f"throughput {size_name(size)}, routers / zero-cost",
                        lambda r, s=size: ratio(r[0]["routers", s]["kS/s"], r[0]["zero-cost", s]["kS/s"]), RATIO,
                        f">= {THR_GOAL[size]} x", lo=THR_GOAL[size]))
    for size in SIZES:
        f.append(Figure(f"latency {size_name(size)}, added per router against zero-cost",
                        lambda r, s=size: added(r[1]["routers", s]["p50"], r[1]["zero-cost", s]["p50"]), MICROS,
                        f"<= +{ADDED_GOAL[size]} us", hi=ADDED_GOAL[size]))
    for size in SIZES:
        f.append(Figure(f"throughput {size_name(size)}, routers / direct on one LAN",
                        lambda r, s=size: ratio(r[0]["routers", s]["kS/s"], r[0]["direct", s]["kS/s"]), RATIO))
    for size in SIZES:
        f.append(Figure(f"latency {size_name(size)}, added per router against direct",
                        lambda r, s=size: added(r[1]["routers", s]["p50"], r[1]["direct", s]["p50"]), MICROS))
    f.append(Figure("throughput 1 KiB, DTLS / plain", lambda r: ratio(r[0]["dtls", 1024]["kS/s"],
                                                                    r[0]["plain", 1024]["kS/s"]), RATIO, ">= 0.7 x",
                    lo=0.7))
    f.append(Figure("latency 1 KiB, DTLS added per router against plain",
                    lambda r: added(r[1]["dtls", 1024]["p50"], r[1]["plain", 1024]["p50"]), MICROS, "<= +20 us",
                    hi=20))

    def short_of(limit):
        def why(runs):
            got = statistics.median(reach(r, limit) for r in runs)
            return f"n/a: unlimited stream reached only {got:.3f} of the limit" if got < 1.0 else None
        return why

    for limit in LIMITS:
        name = f"{limit / 1e6:.0f} Mb/s"
        f.append(Figure(f"transmit limit {name}: share of the limit on the WAN",
                        lambda r, n=limit: ratio(r[2][n][0]["wan"], n), OF_LIMIT, "0.9 to 1.02", lo=0.9, hi=1.02,
                        na=short_of(limit)))
        f.append(Figure(f"transmit limit {name}: latency under it / unlimited",
                        lambda r, n=limit: ratio(r[2][n][1]["p50"], r[1]["paced", 1024]["p50"]), "{:.2f} x",
                        "<= 2 x", hi=2.0))

    def share(case, i):
        return lambda r: ratio(r[3][case]["rates"][i], sum(r[3][case]["rates"]))

    for i, (rate, _) in enumerate(PRIO_LEVELS):
        want = rate / sum(level[0] for level in PRIO_LEVELS)
        f.append(Figure(f"priority, both loaded: level {rate}'s share", share("both loaded", i), OF_SAMPLES,
                        f"{want:.2f} +- 10 %", lo=want * 0.9, hi=want * 1.1))
    f.append(Figure("priority, both loaded: link / limit", lambda r: ratio(r[3]["both loaded"]["wan"], PRIO_LIMIT),
                    OF_LIMIT, ">= 0.9", lo=0.9))
    f.append(Figure("priority, second below its share: got / offered",
                    lambda r: ratio(r[3]["second below its share"]["rates"][1], SECOND_BELOW_HZ / 1000), OF_OFFERED,
                    ">= 0.95 (all)", lo=0.95))
    f.append(Figure("priority, second below its share: link / limit",
                    lambda r: ratio(r[3]["second below its share"]["wan"], PRIO_LIMIT), OF_LIMIT))
    for n in PAIRS:
        f.append(Figure(f"{n} pair{'s' if n > 1 else ''} of 1 KiB, summed", lambda r, k=n: r[4][k]["kS/s"], RATE))
    for key, host in (("rcvbuf", "A"), ("rcvbuf_b", "B")):
        f.append(Figure(f"receive-buffer drops at router {host}, most in any run",
                        lambda r, k=key: max([r[0]["routers", s][k] for s in SIZES] + [p[k] for p in r[4].values()]),
                        COUNT, "none", hi=0, combine=max))
    return f


def summary(runs):
    """Prints each figure and its verdict; the names of the judged figures
    that missed their goal, and how many were judged."""
    print(f"\n== each figure over {len(runs)} runs (median, or as named), its goal, met or missed")
    print(f"{'figure':<56} {'value':>18}  {'runs':<26} {'goal':<14} verdict")
    missed, judged = [], 0
    for fig in figures():
        values = [fig.value(r) for r in runs]
        value = fig.combine(values)
        each = " ".join(fig.fmt.format(v).split()[0] for v in values)
        verdict = fig.verdict(value, runs)
        print(f"{fig.name:<56} {fig.fmt.format(value):>18}  {'(' + each + ')':<26} {fig.goal or '(none)':<14} "
              f"{verdict}")
        if verdict in ("met", "missed"):
            judged += 1
        if verdict == "missed":
            missed.append(fig.name)
    return missed, judged


def main():
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 6
    repetitions = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    if os.geteuid() != 0:
        print("routers_bench: skipped, needs root to make network namespaces")
        return 0
    if CPUS:
        cores = (f"pinned to the last four cores this process may use: {CPUS[0]} router A and C, {CPUS[1]} router B, "
                 f"{CPUS[2]} publisher or ping, {CPUS[3]} subscriber or pong (taskset -c LIST picks others)")
    else:
        cores = "not pinned (fewer than four cores allowed)"
    print(f"ddsperf through two routers (a-app1 -> router A -> WAN -> router B -> b-app1) against a-app1 -> a-app2 "
          f"on one LAN (direct) and a-app1 -> b-app1 across the WAN without routers (zero-cost); DTLS from c-app1 "
          f"through router C against plain from a-app1 through router A, both into router B; {seconds} s per "
          f"measurement, {repetitions} runs; {cores}", flush=True)
    # A stop by SIGTERM unwinds like Ctrl-C, so the lab's namespaces go too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    progress = Progress(repetitions * steps_per_run())
    runs = []
    # No sweep of other runs' namespaces: on a shared host they may be someone else's.
    with vzlan.Lab(lans="abc", sweep=False) as lab:
        for i in range(repetitions):
            runs.append(one_run(lab, seconds, i, progress))
            report(runs[-1], f"run {i + 1} of {repetitions}")
    missed, judged = summary(runs)
    print(f"\nrouters_bench: {progress.elapsed() / 60:.1f} min")
    if missed:
        print(f"routers_bench: verdict: missed {len(missed)} of {judged} judged goals: {'; '.join(missed)}")
        return MISSED
    print(f"routers_bench: verdict: met all {judged} judged goals")
    return 0


if __name__ == "__main__":
    sys.exit(main())
