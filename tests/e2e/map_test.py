"""Routers joined in rings, chains, grids and meshes (vzlan.py, routes_test.py)
with reliable keep-all Cyclone DDS flows, one domain for each writing site so
that each reader counts one writer's samples by sequence number:

- RingCutTest: a ring of five with a flow from every site to every other,
  its links all plain (MixedRingCutTest: secure and plain in turn, the cut
  one secure); one link is cut for less than the applications' lease and
  healed, while two applications talk directly across the WAN through a
  cut at the same moments. Every flow carries again within WITHIN seconds
  of the cut and goes on after the heal, loses no more than the direct
  ones, takes the shortest path before the cut and again within WITHIN
  seconds of the heal (counted by where the samples' datagrams go), and the
  ring falls quiet once the applications leave.
- GridCutTest: a 2x3 grid, one rung cut and healed, the same way.
- ReaderInTheMiddleTest: a chain of three with a writer at one end and its
  only reader at the middle router: the far link carries none of its
  samples, and the reader gets every one.
- OneSidedMeshCutTest: a mesh of three named from one side (A names B and
  C, B names C); the link A-B is cut and healed: within WITHIN seconds of
  the heal every flow carries again, and none stands still after that.
- LearntTheLongWayTest: the same mesh, A-B cut while the routers start, so
  that B learns A's reader through C; once the link is back and B's map
  holds A, a writer that only then starts at B reaches that reader.

    python3 map_test.py [TestClass]
"""
import collections
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import routes_test  # noqa: E402
import vzlan  # noqa: E402
from crossing_test import CAPTURE, MATCH_WAIT, rtr  # noqa: E402
from routes_test import SAMPLE  # noqa: E402
from wan_cut_test import STAMPED  # noqa: E402

RATE = 20  # samples a second in each flow
WITHIN = 5.0  # seconds from a cut or a heal to every flow on its new path
# Shorter than Cyclone's 10 s lease: the direct applications lose nothing,
# and neither may the routed ones.
CUT = 9.0
WINDOW = 3  # seconds of datagrams each path check counts
AFTER_HEAL = 10  # seconds watched after a heal
STARTED_WITHIN = 3 * MATCH_WAIT + 20  # seconds for every flow to carry samples
QUIET_PER_LINK = 6  # inter-router datagrams a second, both ways, once the applications left
QUIET_WINDOW = 5
QUIET_WITHIN = 40
DIRECT_DOMAIN = 9  # not served by the routers
ONE_SIDED_CUT = 6.0  # seconds: long enough for a mesh named from one side to lose a way after the heal


def links(bridges):
    """The undirected links of a bridges table (routes_test.chain's form)."""
    return {frozenset((lan, other)) for lan, named in bridges.items() for other, _ in named}


def neighbours(edges):
    out = collections.defaultdict(set)
    for e in edges:
        x, y = tuple(e)
        out[x].add(y)
        out[y].add(x)
    return out


def distances(edges, source):
    near, dist, todo = neighbours(edges), {source: 0}, [source]
    for lan in todo:
        for other in sorted(near[lan]):
            if other not in dist:
                dist[other] = dist[lan] + 1
                todo.append(other)
    return dist


def allowed(edges, flows):
    """For each directed link, the writing sites whose samples may cross it
    on a shortest path toward one of their readers; flows: {writer: [reader
    sites]}."""
    out = collections.defaultdict(set)
    for w, readers in flows.items():
        dw = distances(edges, w)
        for e in edges:
            for u, v in (tuple(e), tuple(e)[::-1]):
                dv = distances(edges, v)
                if any(dw.get(u, 99) + 1 + dv.get(r, 99) == dw.get(r, -1) for r in readers):
                    out[u, v].add(w)
    return out


def samples_per_second(caps, u, v):
    """Datagrams of a sample's size router u sent router v in each second of
    the capture on u's side of the WAN."""
    per = caps[u].get(f"{rtr(u)}>{rtr(v)}", {}).get("udp_sizes_per_second", [])
    return [sum(n for size, n in sec.items() if int(size) >= SAMPLE) for sec in per]


def on_shortest_paths(counts, edges, flows, seconds, written=None):
    """None when the samples of `seconds` seconds, counted per directed link
    (counts), crossed only links on shortest paths toward their readers, and
    reached each reading site about once; else why not. written: what each
    writer was seen to send in those seconds, where more than its rate (a
    writer that fell behind on a busy host catches up)."""
    may = allowed(edges, flows)
    full = RATE * seconds
    wrong = {}
    for link, n in counts.items():
        # A link may carry each writer it lies on the way of once.
        if n > sum(max(full, (written or {}).get(w, 0)) for w in may.get(link, ())) * 1.25 + 5:
            wrong[link] = (n, sorted(may.get(link, ())))
    need = sum(len(readers) for readers in flows.values()) * full
    got = sum(counts.values())
    # Writers on a busy host fall behind their rate: at least half of it.
    if wrong or got < 0.5 * need:
        return f"off the shortest paths: {wrong}; {got} sample datagrams against {need} needed"
    return None


class MapLab(routes_test.RoutesLab):
    """Routers on LANS, one flow from each writing site to its readers."""

    def setUp(self):
        super().setUp()
        self.tref = time.time()
        self.flows = {}
        self.direct = {}

    def start_flows(self, flows):
        """flows: {writing site: [reading sites]}; domain i for the i-th of
        LANS. Returns once every reader has its first samples."""
        for w, readers in flows.items():
            d = self.LANS.index(w)
            for r in readers:
                self.flows[w, r] = self.lab.spawn(f"{r}-app1", [
                    "ddsperf", "-R", str(int(self.tref * 1e9)), "-i", str(d), "-k", "all", "-D", "900", "sub"],
                    env=self.APP_ENV)
                self.apps.append(self.flows[w, r])
        for s in self.flows.values():
            self.assertTrue(self._wait_output(s, "new (self)"), vzlan.output(s))
        for w, readers in flows.items():
            self.apps.append(self.lab.spawn(f"{w}-app1", [
                "ddsperf", "-i", str(self.LANS.index(w)), "-k", "all", f"-Qminmatch:{len(readers)}",
                f"-Qinitwait:{STARTED_WITHIN}", "-D", "900", "pub", f"{RATE}Hz", "size", "1k"], env=self.APP_ENV))
        subs = list(self.flows.values())
        self.assertIsNotNone(self.wait_for_samples(subs, [2 * RATE] * len(subs), STARTED_WITHIN),
                             self.shown_flows())

    def start_direct(self, x, y):
        """The reference: the same applications on app2 of LANs x and y
        talking directly across the WAN (vzlan.DirectWan), both ways."""
        for lan, other in ((x, y), (y, x)):
            self.direct[other, lan] = self.lab.spawn(f"{lan}-app2", [
                "ddsperf", "-R", str(int(self.tref * 1e9)), "-i", str(DIRECT_DOMAIN), "-k", "all", "-D", "900",
                "pub", f"{RATE}Hz", "size", "1k", "sub"], env=vzlan.direct_wan_env(vzlan.host_ip(other, "app2")))
            self.apps.append(self.direct[other, lan])
        subs = list(self.direct.values())
        self.assertIsNotNone(self.wait_for_samples(subs, [2 * RATE] * len(subs), STARTED_WITHIN),
                             self.shown_flows())

    def shown_flows(self):
        text = ""
        for key, s in self.all_flows().items():
            text += f"--- {key} ---\n{vzlan.output(s)[-400:]}\n"
        return text + self.routers_shown()

    def routers_shown(self):
        return "".join(f"\n--- router {lan} ---\n{r.failure_text(1500)}" for lan, r in self.routers.items())

    def capture(self, seconds):
        """vzcapture's result on each LAN's side of the WAN, taken at once."""
        caps = {lan: self.lab.spawn("wan", ["python3", CAPTURE, f"lan-{lan}", str(seconds)])
                for lan in self.routers}
        for cap in caps.values():
            self.assertTrue(self._wait_output(cap, "capturing"), vzlan.output(cap))
        # About when the captures' first second began.
        self.captured_at = time.time()
        for cap in caps.values():
            cap.wait(timeout=seconds + 30)
        return {lan: json.loads(vzlan.output(cap).splitlines()[-1]) for lan, cap in caps.items()}

    def first_on_shortest_paths(self, caps, edges, flows, seconds):
        """(The first second of the capture from which every WINDOW seconds
        crossed shortest paths only, or None; what was wrong otherwise)."""
        directed = [(u, v) for e in edges for u, v in (tuple(e), tuple(e)[::-1])]
        per = {link: samples_per_second(caps, *link) for link in directed}
        # Each reader's per-second lines: when it got how many.
        got = {key: [(self.tref + float(m.group(1)), int(m.group(4))) for m in STAMPED.finditer(vzlan.output(s))]
               for key, s in self.flows.items()}
        why = None
        first = None
        for start in range(0, seconds - WINDOW + 1):
            counts = {link: sum(series[start:start + WINDOW]) for link, series in per.items()}
            # What each writer's readers got over the window and the second
            # after it (a line counts the second before it), the most of any.
            t0 = self.captured_at + start
            written = {w: max((sum(n for t, n in got.get((w, r), ()) if t0 < t <= t0 + WINDOW + 1) for r in readers),
                              default=0)
                       for w, readers in flows.items()}
            why_now = on_shortest_paths(counts, edges, flows, WINDOW, written)
            if why_now is None:
                first = start if first is None else first
            else:
                first, why = None, f"second {start}: {why_now}"
        return first, why

    def all_flows(self):
        return {**self.flows, **{("direct", k): v for k, v in self.direct.items()}}

    def stalls(self, since):
        """For each flow, the longest time from `since` to now in which it
        carried nothing, at least: from `since` to the second before the
        first of its reader's per-second lines that counts only samples come
        after `since`, and between two such lines less the second the later
        one counts."""
        now = time.time()
        out = {}
        for key, s in self.all_flows().items():
            lines = [self.tref + float(m.group(1)) for m in STAMPED.finditer(vzlan.output(s)) if int(m.group(4)) > 0]
            times = [since] + [t for t in lines if t - 1.0 >= since] + [now]
            out[key] = round(max(max(b - 1.0 - a for a, b in zip(times, times[1:])), 0.0), 1)
        return out

    def lost(self):
        return {key: vzlan.sub_counts(vzlan.output(s))[1] for key, s in self.flows.items()}

    def cut_and_heal(self, x, y, edges, flows, cut=CUT, detour=True):
        """Cuts link x-y for `cut` seconds (and the direct applications' path,
        if any, at the same moments), then heals it. Checks, each as a
        subtest: the flows' stalls from the cut (unless not detour) and from
        the heal to AFTER_HEAL seconds after it, their losses against the
        direct ones, and (given edges) their paths before the cut and after
        the heal."""
        if edges is not None:
            caps = self.capture(WINDOW + 1)
            first, why = self.first_on_shortest_paths(caps, edges, flows, WINDOW + 1)
            with self.subTest(check="shortest paths before the cut"):
                self.assertEqual(first, 0, f"{why}\n{self.routers_shown()}")
        direct = bool(self.direct)
        self.lab.cut(x, y)
        if direct:
            self.lab.cut(x, y, "app2")
        cut_at = time.time()
        try:
            # How long the cut lasts is what the test sets, not what it checks.
            time.sleep(max(0.0, cut_at + cut - time.time()))
        finally:
            self.lab.heal(x, y)
            if direct:
                self.lab.heal(x, y, "app2")
        healed_at = time.time()
        caps = self.capture(AFTER_HEAL)
        stalls = self.stalls(cut_at)
        after = self.stalls(healed_at)
        lost = self.lost()
        direct_lost = [vzlan.sub_counts(vzlan.output(s))[1] for s in self.direct.values()]
        print(f"\n{self.id().rsplit('.', 1)[-1]}: cut {x}-{y} for {healed_at - cut_at:.1f} s; longest stall of each "
              f"flow from the cut on: {stalls}, from the heal on: {after}; lost: {lost}, direct {direct_lost}",
              file=sys.stderr)
        checks = (("every flow carries again within seconds of the cut", stalls),) if detour else ()
        for check, seen in checks + (("every flow carries within seconds of the heal, and goes on", after),):
            with self.subTest(check=check):
                slow = {k: v for k, v in seen.items() if k[0] != "direct" and v > WITHIN}
                self.assertEqual(slow, {}, self.shown_flows())
        with self.subTest(check="no more lost than directly across the WAN"):
            more = {k: n for k, n in lost.items() if n > max(direct_lost, default=0)}
            self.assertEqual(more, {}, self.shown_flows())
        if edges is not None:
            first, why = self.first_on_shortest_paths(caps, edges, flows, AFTER_HEAL)
            print(f"back on the shortest paths {first} s after the heal", file=sys.stderr)
            with self.subTest(check="back on the shortest paths after the heal"):
                self.assertIsNotNone(first, f"{why}\n{self.routers_shown()}")
                self.assertLessEqual(first, WITHIN, f"{why}\n{self.routers_shown()}")

    def assert_quiet(self, edges):
        """The applications have left: within QUIET_WITHIN seconds each link
        carries no more than QUIET_PER_LINK datagrams a second, both ways."""
        t0 = time.time()
        while True:
            caps = self.capture(QUIET_WINDOW)
            rates = {}
            for e in edges:
                x, y = sorted(e)
                rates[x + y] = sum(sum(caps[u].get(f"{rtr(u)}>{rtr(v)}", {}).get("packets", []))
                                   for u, v in ((x, y), (y, x))) / QUIET_WINDOW
            if max(rates.values()) <= QUIET_PER_LINK:
                break
            if time.time() - t0 > QUIET_WITHIN:
                break
        print(f"\nonce the applications left, datagrams/s on each link {rates} after {time.time() - t0:.0f} s",
              file=sys.stderr)
        with self.subTest(check="quiet once the applications leave"):
            self.assertLessEqual(max(rates.values()), QUIET_PER_LINK, f"{rates}\n{self.routers_shown()}")


def every_pair(lans, writers=None):
    return {w: [r for r in lans if r != w] for w in writers or lans}


class RingCutTest(MapLab):
    LANS = "abcde"
    # A flow between every two corners, both ways: twenty reliable flows of
    # 20 samples a second, five writers.
    ROWS = (("plain", lambda i: False),)

    def test_every_pair_goes_round_a_cut_link_and_back(self):
        for name, secure in self.ROWS:
            with self.subTest(way=name):
                self.flows, self.direct = {}, {}
                bridges = routes_test.ring(self.LANS, secure)
                self.start_all(bridges, domains=range(len(self.LANS)))
                flows = every_pair(self.LANS)
                try:
                    with vzlan.DirectWan(self.lab, "app2", "ab"):
                        self.start_direct("a", "b")
                        self.start_flows(flows)
                        self.cut_and_heal("a", "b", links(bridges), flows)
                    self.leave()
                    self.assert_quiet(links(bridges))
                finally:
                    self.leave()
                    self.stop_all()


class MixedRingCutTest(RingCutTest):
    """Secure and plain links in turn, the cut one secure."""
    ROWS = (("mixed", lambda i: i % 2 == 0),)


class GridCutTest(MapLab):
    """A 2x3 grid, its middle rung b-e cut:

        a - b - c
        |   |   |
        d - e - f

    Writers at both ends of the rung and at d (whose shortest paths to b and
    c tie), each read at every other site: fifteen flows."""
    LANS = "abcdef"
    WRITERS = "bed"

    def test_a_cut_rung_is_gone_round_and_back(self):
        plain = lambda i: False  # noqa: E731
        bridges = routes_test.chain("abc", plain)
        for lan, named in routes_test.chain("def", plain).items():
            bridges[lan] = named
        for x, y in ("ad", "be", "cf"):
            bridges[x].append((y, False))
            bridges[y].append((x, False))
        self.start_all(bridges, domains=range(len(self.LANS)))
        flows = every_pair(self.LANS, self.WRITERS)
        with vzlan.DirectWan(self.lab, "app2", "be"):
            self.start_direct("b", "e")
            self.start_flows(flows)
            self.cut_and_heal("b", "e", links(bridges), flows)


class ReaderInTheMiddleTest(MapLab):
    """A chain a - b - c; a writer at A, its only reader at B, and at C a
    participant of the same domain reading another topic."""
    LANS = "abc"
    SECONDS = 5

    def test_no_sample_goes_past_its_last_reader(self):
        bridges = routes_test.chain(self.LANS, lambda i: False)
        self.start_all(bridges, domains=[0])
        other = self.lab.spawn("c-app1", ["ddsperf", "-T", "OU", "-D", "900", "sub"])
        self.apps.append(other)
        self.assertTrue(self._wait_output(other, "new (self)"), vzlan.output(other))
        # A reader beside the writer counts what it wrote.
        beside = self.lab.spawn("a-app2", ["ddsperf", "-k", "all", "-D", "900", "sub"])
        self.apps.append(beside)
        self.assertTrue(self._wait_output(beside, "new (self)"), vzlan.output(beside))
        flows = {"a": ["b"]}
        self.start_flows(flows)
        caps = self.capture(self.SECONDS)
        first, why = self.first_on_shortest_paths(caps, links(bridges), flows, self.SECONDS)
        past = sum(samples_per_second(caps, "b", "c"))
        sizes = {f"{u}>{v}": {n: c for n, c in caps[u].get(f"{rtr(u)}>{rtr(v)}", {}).get("udp_sizes", {}).items()
                              if int(n) >= SAMPLE} for u, v in ("ab", "bc")}
        print(f"\nsample datagrams a>b {sum(samples_per_second(caps, 'a', 'b'))}, b>c {past} in {self.SECONDS} s "
              f"(sizes {sizes})", file=sys.stderr)
        with self.subTest(check="only toward the reader"):
            self.assertEqual(first, 0, f"{why}\n{self.routers_shown()}")
        # The writer leaves; then each reader has had all it will get.
        self.lab.stop(self.apps[-1])
        sub = self.flows["a", "b"]
        counts = None
        for _ in range(40):
            time.sleep(0.5)
            now = (vzlan.sub_counts(vzlan.output(sub)), vzlan.sub_counts(vzlan.output(beside)))
            if now == counts:
                break
            counts = now
        (got, lost), (written, _) = counts
        print(f"reader at B (received, lost) {(got, lost)}, beside the writer {written}", file=sys.stderr)
        with self.subTest(check="the reader gets every sample"):
            self.assertEqual(lost, 0, self.shown_flows())
            # The two readers may have matched the writer a second apart.
            self.assertGreaterEqual(got, written - RATE, self.shown_flows())


class OneSidedMeshCutTest(MapLab):
    """A names B and C, B names C: flows between A and B both ways; A-B cut
    and healed. C need not learn a way round from A, which it does not
    name; once the link is back, every flow must be."""
    LANS = "abc"

    def test_no_flow_is_left_without_a_path(self):
        bridges = {"a": [("b", False), ("c", False)], "b": [("c", False)], "c": []}
        self.start_all(bridges, domains=range(len(self.LANS)))
        flows = {"a": ["b"], "b": ["a"]}
        self.start_flows(flows)
        self.cut_and_heal("a", "b", None, flows, cut=ONE_SIDED_CUT, detour=False)


class LearntTheLongWayTest(MapLab):
    """A names B and C, B names C. B learns A's reader through C while A-B
    is cut; after the heal A's own announcements of it reach B by B's tree,
    over a link B learns no map from, and must still reach B's network:
    a writer that starts there only then finds the reader."""
    LANS = "abc"

    def wait_log(self, lan, pattern, timeout):
        r = self.routers[lan]
        deadline = time.time() + timeout
        while not re.search(pattern, r.output):
            self.assertLess(time.time(), deadline, f"no {pattern!r} at router {lan}\n{self.routers_shown()}")
            time.sleep(0.1)
            r.wait_for("", 0)

    def test_a_participant_learnt_the_long_way_is_heard_first_hand_after_the_heal(self):
        bridges = {"a": [("b", False), ("c", False)], "b": [("c", False)], "c": []}
        self.lab.cut("a", "b")
        try:
            self.start_all(bridges, domains=range(len(self.LANS)))
            d = str(self.LANS.index("b"))
            sub = self.lab.spawn("a-app1", [
                "ddsperf", "-R", str(int(self.tref * 1e9)), "-i", d, "-k", "all", "-D", "900", "sub"])
            self.flows["b", "a"] = sub
            self.apps.append(sub)
            self.assertTrue(self._wait_output(sub, "new (self)"), vzlan.output(sub))
            # C's address: the reader reached B the long way round.
            self.wait_log("b", rf"Participant is created\(DOMAIN\[{d}\] \S+ ADDR\[{re.escape(rtr('c'))}\]",
                          3 * MATCH_WAIT)
        finally:
            self.lab.heal("a", "b")
        # B names A again in its map: A's copies come by B's tree, C's no more.
        self.assertTrue(self.routers["b"].wait_for("Live links to other routers: 2", 3 * MATCH_WAIT),
                        self.routers_shown())
        self.apps.append(self.lab.spawn("b-app1", [
            "ddsperf", "-i", d, "-k", "all", "-Qminmatch:1", f"-Qinitwait:{STARTED_WITHIN}", "-D", "900", "pub",
            f"{RATE}Hz", "size", "1k"]))
        self.assertIsNotNone(self.wait_for_samples([sub], [2 * RATE], STARTED_WITHIN), self.shown_flows())


if __name__ == "__main__":
    unittest.main(verbosity=2)
