"""Discovery at sites of many participants: the time until every reader has
matched every writer, with tests/apps/vzmatch (Cyclone DDS processes of up
to 25 participants, each participant with one reliable writer and one
reader of one topic) at 25, 50, 100 and 200 participants per site:

- two sites through two routers, against the same applications across the
  WAN without routers (unicast peers, multicast off: the direct WAN);
- four sites through a full mesh of four routers.

Goals: two sites through routers no later than max(2 x direct, direct +
10 s) up to 100 per site; four sites of 50 all matched within 40 s. Beside
each time, the routers' receive-buffer errors (the kernel's UDP counters of
their namespaces, where the router is the only process) and the lines on
messages the queues toward peers refused ("Queue is full"), both goal
none; after a case, the refusals by data space and, when a buffer
overflowed, each router socket's drops as ss shows them (with what the
filters of the router's own multicast output refused) and the seconds
the errors came in. A case that does not finish within the ceiling shows how far it got
(the mean of each reader's matched writers over the writers expected).
Needs root (network namespaces). MATCH_BENCH_LEVEL sets the routers' log
level (default warn); MATCH_BENCH_KEEP names a folder that keeps the
routers' logs and the applications' output of a case that did not finish;
MATCH_BENCH_PCAP names one for captures (tcpdump) at every router and
application host of such a case (MATCH_BENCH_PCAP_HOSTS: which hosts of a
site, default "rtr,app1,app2").

    python3 bench/match_bench.py BINARY [CEILING-SECONDS] [CASES]

CASES picks some, e.g. "routers2:100,mesh4:50" (kinds direct2, routers2,
mesh4); the default runs every size of every kind, mesh4 up to 100 per site:
about 2 minutes when everything matches at once, 10 when every routed case
runs to the default ceiling of 60 s.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
BINARY = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
os.environ["VZ_BINARY"] = BINARY
import vzlan  # noqa: E402
from vzlan import DirectWan, host_ip  # noqa: E402

# The router binary is <build>/router/viderezedu; the application is built beside it.
MATCH = os.path.join(os.path.dirname(os.path.dirname(BINARY)), "tests", "apps", "vzmatch")
PER_PROCESS = 25
SIZES = (25, 50, 100, 200)
DEFAULT_CASES = [(k, n) for n in SIZES for k in ("direct2", "routers2")] + [("mesh4", n) for n in SIZES[:3]]
MATCHED = re.compile(r"^matched (\d+)/(\d+) after", re.M)
ALL = re.compile(r"^all matched after ([\d.]+) s", re.M)
QUEUE_FULL = re.compile(r"GDS\((.*?)\) Queue is full: messages are dropped \((\d+) in all\)")


def refused_by_queue(log):
    """Messages each data space's queues refused: its latest count."""
    last = {}
    for name, count in QUEUE_FULL.findall(log):
        last[name] = max(last.get(name, 0), int(count))
    return last


def refused(log):
    return sum(refused_by_queue(log).values())


SKMEM_DROPS = re.compile(r"^\S+\s+\d+\s+\d+\s+(\S+)\s+\S+.*?\n?\s*skmem:\([^)]*\brb(\d+)[^)]*\bd(\d+)\)", re.M)


def socket_drops(lab, host):
    """Datagrams each UDP socket of a host dropped (ss's skmem d: full buffers,
    and what a socket's filter refused), by local address and buffer size."""
    out = subprocess.run(["ip", "netns", "exec", lab.ns(host), "ss", "-uamn"], capture_output=True, text=True).stdout
    return [f"{addr} (buffer {int(rb) >> 10} KiB) {d}" for addr, rb, d in SKMEM_DROPS.findall(out) if int(d) > 0]


def udp_counters(lab, host):
    out = subprocess.run(["ip", "netns", "exec", lab.ns(host), "cat", "/proc/net/snmp"], capture_output=True,
                         text=True).stdout
    rows = [line.split() for line in out.splitlines() if line.startswith("Udp:")]
    return dict(zip(rows[0][1:], (int(v) for v in rows[1][1:]))) if len(rows) == 2 else {}


def udp_errors(lab, host):
    return udp_counters(lab, host).get("RcvbufErrors", 0)


ENDPOINT_FILL = re.compile(r"skmem:\(r(\d+),rb(\d+)")


def router_load(lab, host):
    """(datagrams the host's sockets took so far, bytes waiting in the
    router's endpoint socket, that socket's buffer)."""
    out = subprocess.run(["ip", "netns", "exec", lab.ns(host), "ss", "-uamn", "sport = :7300"], capture_output=True,
                         text=True).stdout
    m = ENDPOINT_FILL.search(out)
    return udp_counters(lab, host).get("InDatagrams", 0), int(m.group(1)) if m else 0, int(m.group(2)) if m else 0


def processes(n):
    """Participants of each process for n per site."""
    return [min(PER_PROCESS, n - i) for i in range(0, n, PER_PROCESS)]


def direct_env(hosts, per_host):
    """The direct WAN's discovery: unicast to the sites' app1 hosts, the far
    one and this one, multicast off. Each participant takes a participant
    index of its own, whose ports the peers probe: room for all of a host's."""
    peers = "".join(f'<Peer Address="{h}"/>' for h in hosts)
    return {"CYCLONEDDS_URI": "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface name=\"eth0\"/>"
                              "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
                              f"<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>{per_host + 9}"
                              f"</MaxAutoParticipantIndex><Peers>{peers}</Peers></Discovery></Domain></CycloneDDS>"}


def start_apps(lab, lans, n, env_of, hosts):
    """Every site's processes, taking turns on the hosts given."""
    total = len(lans) * n
    apps = []
    sites = []
    for lan in lans:
        for i, k in enumerate(processes(n)):
            sites.append(f"{lan}{i + 1}")
            apps.append(lab.spawn(f"{lan}-{hosts[i % len(hosts)]}", [MATCH, "0", str(k), str(total)],
                                  env=env_of(lan)))
    return apps, total, sites


PARTICIPANT = re.compile(r"^participant ([0-9a-f]{24})$", re.M)
SHORT = re.compile(r"^short ([0-9a-f]{24}) \d+:(.*)$", re.M)


def missed_pairs(apps, sites):
    """For a case that did not finish: which reader missed which writer, each
    named by its participant's site and process ("b2" is site b's second
    process), grouped by those places, with a few prefixes of each group."""
    where = {}
    for p, site in zip(apps, sites):
        for prefix in PARTICIPANT.findall(vzlan.output(p)):
            where[prefix] = site
    groups = {}
    for p in apps:
        for reader, matched in SHORT.findall(vzlan.output(p)):
            have = set(matched.split())
            for writer in where:
                if writer not in have:
                    groups.setdefault((where.get(reader, "?"), where[writer]), []).append((reader, writer))
    return "; ".join(f"{r} misses {w}: {len(v)} ({', '.join(f'{a[:24]}<-{b[:24]}' for a, b in v[:3])})"
                     for (r, w), v in sorted(groups.items()))


def wait_matched(apps, total, ceiling, errors=None, timeline=None, load=None, busiest=None):
    """(seconds until every process printed "all matched", or None; mean
    matched writers per reader at the end). With errors (a function giving
    each router's receive-buffer errors so far), each second's new errors
    are appended to timeline as (second, router, count). With load (a
    function giving each router's router_load), busiest keeps per router the
    most datagrams a second its host's sockets took and the endpoint
    socket's fullest (bytes, buffer), as seen once a second."""
    t0 = time.monotonic()
    readers = total
    seen = errors() if errors else {}
    loaded = load() if load else {}
    looked = t0
    while True:
        if errors and time.monotonic() - looked >= 1.0:
            took_at = looked
            looked = time.monotonic()
            now = errors()
            for lan, n in now.items():
                if n > seen.get(lan, 0):
                    timeline.append((int(looked - t0), lan, n - seen.get(lan, 0)))
            seen = now
            if load:
                now_load = load()
                for lan, (arrived, fill, room) in now_load.items():
                    rate, most, _ = busiest.get(lan, (0, 0, room))
                    rate = max(rate, int((arrived - loaded.get(lan, (arrived,))[0]) / (looked - took_at)))
                    busiest[lan] = (rate, max(most, fill), room)
                loaded = now_load
        texts = [vzlan.output(p) for p in apps]
        done = all(ALL.search(t) for t in texts)
        elapsed = time.monotonic() - t0
        if done or elapsed > ceiling or any(p.poll() is not None for p in apps):
            matched = 0
            for t in texts:
                counts = MATCHED.findall(t)
                matched += int(counts[-1][0]) if counts else 0
            return (elapsed if done else None), matched / readers
        time.sleep(0.1)


def mesh_configs(lans):
    return [(lan, vzlan.router_config(f"match-{lan}", [host_ip(o, "rtr") for o in lans if o != lan], domains=[0],
                                      level=os.environ.get("MATCH_BENCH_LEVEL", "warn")))
            for lan in lans]


def run_case(lab, kind, n, ceiling):
    lans = "ab" if kind != "mesh4" else "abcd"
    routers = []
    took = None
    errors0 = {lan: udp_errors(lab, f"{lan}-rtr") for lan in lans}
    wan = None
    pcap = os.environ.get("MATCH_BENCH_PCAP")
    dumps = []
    if pcap and shutil.which("tcpdump") is None:
        print("match_bench: MATCH_BENCH_PCAP needs tcpdump (apt-get install tcpdump); capturing nothing", flush=True)
        pcap = None
    if pcap:
        os.makedirs(pcap, exist_ok=True)
        for lan in lans:
            for host in os.environ.get("MATCH_BENCH_PCAP_HOSTS", "rtr,app1,app2").split(","):
                path = os.path.join(pcap, f"{kind}-{n}-{lan}-{host}.pcap")
                dumps.append((path, lab.spawn(f"{lan}-{host}", ["tcpdump", "-q", "-i", "eth0", "-B", "262144", "-s",
                                                                 "0", "-w", path, "udp"])))
        time.sleep(1.0)
    try:
        if kind == "direct2":
            wan = DirectWan(lab).__enter__()
            env_of = lambda lan: direct_env([host_ip(x, "app1") for x in lans], n)  # noqa: E731
        else:
            routers = [lab.router(lan, text) for lan, text in mesh_configs(lans)]
            # Up and linked to their peers (hellos a second apart) before the applications start.
            time.sleep(3.0)
            env_of = lambda lan: None  # noqa: E731
        # Through routers on both hosts of a site, so that the far site's
        # participants, all at one router's address, get datagrams packed for
        # participants of two hosts; across the direct WAN on app1, the host it joins.
        apps, total, sites = start_apps(lab, lans, n, env_of, ["app1"] if kind == "direct2" else ["app1", "app2"])
        timeline = []
        busiest = {}
        took, mean = wait_matched(apps, total, ceiling,
                                  (lambda: {lan: udp_errors(lab, f"{lan}-rtr") for lan in lans}) if routers else None,
                                  timeline,
                                  (lambda: {lan: router_load(lab, f"{lan}-rtr") for lan in lans}) if routers else None,
                                  busiest)
        found = sum(udp_errors(lab, f"{lan}-rtr") - errors0[lan] for lan in lans)
        where = {lan: socket_drops(lab, f"{lan}-rtr") for lan in lans}
        for r in routers:
            r._read()
        refused_found = sum(refused(r.output) for r in routers)
        queues = {lan: refused_by_queue(r.output) for lan, r in zip(lans, routers)}
        missed = ""
        if took is None:
            # Listed before any process stops: a stop takes its writers from the others' readers.
            for p in apps:
                if p.poll() is None:
                    os.kill(p.pid, signal.SIGUSR1)
            t0 = time.monotonic()
            while time.monotonic() - t0 < 20 and not all("shorts listed" in vzlan.output(p) for p in apps):
                time.sleep(0.2)
            missed = missed_pairs(apps, sites)
        for p in apps:
            lab.stop(p)
        lab.procs = [p for p in lab.procs if p not in apps]
        keep = os.environ.get("MATCH_BENCH_KEEP")
        if keep and took is None:
            os.makedirs(keep, exist_ok=True)
            for lan, r in zip(lans, routers):
                with open(os.path.join(keep, f"{kind}-{n}-{lan}-rtr.log"), "w") as f:
                    f.write(r.output)
            for p, site in zip(apps, sites):
                with open(os.path.join(keep, f"{kind}-{n}-{site}.out"), "w") as f:
                    f.write(vzlan.output(p))
        # The applications' leaving is traffic too; a router's own stop,
        # which stops reading before it closes its sockets, is not.
        time.sleep(1.0)
        left = sum(udp_errors(lab, f"{lan}-rtr") - errors0[lan] for lan in lans) - found
    finally:
        for path, d in dumps:
            lab.stop(d, signal.SIGINT)
            if took is not None:
                os.unlink(path)
        lab.procs = [p for p in lab.procs if p not in [d for _, d in dumps]]
        if wan is not None:
            wan.__exit__(None, None, None)
        full = 0
        for r in routers:
            r.stop()
            full += refused(r.output)
        lab.procs = [p for p in lab.procs if p not in routers]
    return {"s": took, "mean": mean, "total": total, "rcvbuf": found, "rcvbuf_leave": left, "full": refused_found,
            "full_leave": full - refused_found, "where": where if routers else {}, "queues": queues if routers else {},
            "missed": missed, "timeline": timeline, "busiest": busiest}


def describe(kind, n, r):
    where = {"direct2": "two sites, direct WAN", "routers2": "two sites, routers", "mesh4": "four sites, mesh"}[kind]
    got = (f"all {r['total']} matched in {r['s']:.1f} s" if r["s"] is not None
           else f"not all matched: {r['mean']:.1f}/{r['total']} per reader")
    extra = "" if kind == "direct2" else (f"; lost at the routers while matching: {r['rcvbuf']} receive-buffer "
                                          f"errors, {r['full']} messages the queues refused; as the applications "
                                          f"left: {r['rcvbuf_leave']} and {r['full_leave']}")
    drops = "; ".join(f"{lan}: {d}" for lan, d in r.get("where", {}).items() if d)
    queues = "; ".join(f"{lan}: {q}" for lan, q in r.get("queues", {}).items() if q)
    if drops and r["rcvbuf"]:
        extra += (f"\n    dropped per router socket (ss -uamn; the router's own multicast output its filters "
                  f"refused counts too): {drops}")
    if r.get("timeline"):
        extra += ("\n    receive-buffer errors by second after the applications started: " +
                  ", ".join(f"{lan} +{n} at {t} s" for t, lan, n in r["timeline"]))
    if r.get("busiest"):
        extra += ("\n    busiest second per router (datagrams its host's sockets took; the endpoint socket's "
                  "fullest of its buffer, MiB): " +
                  ", ".join(f"{lan} {rate}/s, {most / 1048576:.1f} of {room / 1048576:.0f}"
                            for lan, (rate, most, room) in sorted(r["busiest"].items())))
    if queues:
        extra += f"\n    refused per data space: {queues}"
    if r.get("missed"):
        extra += f"\n    missed (reader's participant <- writer's): {r['missed']}"
    return f"{where}, {n} per site: {got}{extra}"


def verdicts(results, ceiling):
    lines = []
    for (kind, n), r in sorted(results.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        if kind == "routers2" and n <= 100 and ("direct2", n) in results:
            d = results["direct2", n]["s"]
            if d is not None:
                goal = max(2 * d, d + 10)
                ok = r["s"] is not None and r["s"] <= goal
                lines.append((f"two sites, {n} per site: routers / direct", f"{r['s'] or float('nan'):.1f} s",
                              f"<= {goal:.1f} s", "met" if ok else "missed"))
        if kind == "mesh4" and n == 50:
            ok = r["s"] is not None and r["s"] <= 40
            lines.append(("four sites of 50, mesh", f"{r['s'] or float('nan'):.1f} s", "<= 40 s",
                          "met" if ok else "missed"))
        if kind != "direct2":
            lines.append((f"{describe(kind, n, r).split(':')[0]}: receive-buffer errors while matching",
                          str(r["rcvbuf"]), "none", "met" if r["rcvbuf"] == 0 else "missed"))
            lines.append((f"{describe(kind, n, r).split(':')[0]}: messages the queues refused while matching",
                          str(r["full"]), "none",
                          "met" if r["full"] == 0 else "missed"))
    print(f"\n== match times (ceiling {ceiling:.0f} s), their goals, met or missed")
    for name, value, goal, verdict in lines:
        print(f"{name:<66} {value:>8}  {goal:<12} {verdict}")
    return sum(1 for line in lines if line[3] == "missed")


def main():
    ceiling = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    cases = DEFAULT_CASES
    if len(sys.argv) > 3:
        cases = [(k, int(n)) for k, n in (c.split(":") for c in sys.argv[3].split(","))]
    if os.geteuid() != 0:
        print("match_bench: skipped, needs root to make network namespaces")
        return 0
    if not os.access(MATCH, os.X_OK):
        print(f"match_bench: {MATCH} is not built")
        return 1
    start = time.monotonic()
    print(f"vzmatch processes of up to {PER_PROCESS} participants per site (on app1 and app2, on app1 only across the direct WAN); every reader must match "
          f"every writer of the domain; ceiling {ceiling:.0f} s a case", flush=True)
    results = {}
    with vzlan.Lab(lans="abcd", sweep=False) as lab:
        for kind, n in cases:
            results[kind, n] = r = run_case(lab, kind, n, ceiling)
            print(f"[{time.monotonic() - start:5.0f} s] {describe(kind, n, r)}", flush=True)
    missed = verdicts(results, ceiling)
    print(f"\nmatch_bench: {(time.monotonic() - start) / 60:.1f} min")
    # 3: ran, and a judged figure missed its goal (make bench's verdict)
    return 3 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
