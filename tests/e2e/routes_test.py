"""Routers joined in chains, rings and meshes, each naming its neighbours and
routing end to end (vzlan.py): a chain of five carries both ends' flows both
ways over plain, secure and mixed links; a ring of four carries flows
between opposite corners and falls quiet once the applications leave; in a
full mesh of three each sample crosses the WAN once per site, and when one
link is cut the two routers' flows take the third within ten seconds and
come back to their own link once it heals.

    python3 routes_test.py [TestClass]
"""
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import crossing_test  # noqa: E402
import mesh_restart_test  # noqa: E402
import vzlan  # noqa: E402
from crossing_test import CAPTURE, MATCH_WAIT, rtr  # noqa: E402
from mesh_restart_test import BRIDGE, SECURE, STARTED  # noqa: E402

DETOUR_WITHIN = 10.0  # seconds from a cut to samples arriving again
SAMPLES = 50  # that many more samples at each reader: the flow runs
# A sample of "size 1k" makes a datagram at least this long.
SAMPLE = 1024


def chain(lans, secure):
    """Each router names its neighbours; secure(i) tells whether the link
    between the i-th and the next is secure."""
    bridges = {lan: [] for lan in lans}
    for i, (x, y) in enumerate(zip(lans, lans[1:])):
        bridges[x].append((y, secure(i)))
        bridges[y].append((x, secure(i)))
    return bridges


def ring(lans, secure=lambda i: False):
    """A chain closed from its last router to its first, the closing link
    the len(lans)-1-th."""
    bridges = chain(lans, secure)
    bridges[lans[0]].append((lans[-1], secure(len(lans) - 1)))
    bridges[lans[-1]].append((lans[0], secure(len(lans) - 1)))
    return bridges


def sample_datagrams(flows, src, dsts):
    """Samples' worth (their bytes over SAMPLE) of the datagrams of at least
    a sample's size from router src to the routers of dsts: a busy writer
    packs several samples into one datagram."""
    return sum(int(size) * count for dst in dsts for size, count in flows.get(f"{rtr(src)}>{rtr(dst)}", {}).get(
        "udp_sizes", {}).items() if int(size) >= SAMPLE) // SAMPLE


class RoutesLab(crossing_test.LabTest):
    """One lab for the class; each test starts its routers."""
    ROUTERS = False

    def setUp(self):
        self.routers = {}
        self.apps = []
        # What the lab starts from here on is this test's: shown if it fails.
        self.first_proc = len(self.lab.procs)
        self.failed_before = self.failures_so_far()

    def tearDown(self):
        for p in self.apps:
            self.lab.stop(p)
        try:
            self.stop_all()
        finally:
            # Subtests stop their routers as they go, and a failure a busy
            # host shows once in many runs must be read from this report.
            if self.failures_so_far() > self.failed_before:
                print(self.everything_shown(), file=sys.stderr)

    def failures_so_far(self):
        result = self._outcome.result
        return len(result.failures) + len(result.errors)

    def everything_shown(self, tail=40000):
        """Every router's log (its sanitizer report first) and every
        application's output tail the test started, stopped ones too."""
        text = f"\n===== {self.id()} failed: what it started =====\n"
        for p in self.lab.procs[self.first_proc:]:
            if isinstance(p, vzlan.LanRouter):
                text += f"\n--- router {p.netns} (pid {p.proc.pid}) ---\n{p.failure_text(tail)}\n"
            else:
                text += f"\n--- {' '.join(map(str, p.args))[:200]} ---\n{vzlan.output(p)[-3000:]}\n"
        return text

    def stop_all(self):
        routers, self.routers = self.routers, {}
        for r in routers.values():
            self.assertEqual(r.stop(), 0, r.failure_text())

    def start_all(self, bridges, domains=(0, 1)):
        """bridges: for each LAN, [(LAN it names, secure)...]."""
        kinds = {sec for named in bridges.values() for _, sec in named}
        self.APP_ENV = mesh_restart_test.secure_test.SMALL_MESSAGES if True in kinds else None
        for lan, named in bridges.items():
            config = vzlan.router_config(f"router-{lan}", None, domains=list(domains),
                                         bridges=[(rtr(other), BRIDGE if sec else None) for other, sec in named],
                                         secure=SECURE if True in kinds else None, plain_too=False in kinds)
            self.routers[lan] = self.lab.router(lan, config)
        for r in self.routers.values():
            self.assertTrue(r.wait_for(STARTED, 15), r.output)

    def received(self, sub):
        return vzlan.sub_counts(vzlan.output(sub))[0]

    def wait_for_samples(self, subs, more_than, timeout):
        """Seconds until every subscriber has more than its `more_than`, or None."""
        t0 = time.time()
        while time.time() - t0 < timeout:
            if all(self.received(s) > n for s, n in zip(subs, more_than)):
                return round(time.time() - t0, 1)
            time.sleep(0.05)
        return None

    def shown(self, subs):
        text = "\n".join(vzlan.output(s)[-600:] for s in subs)
        for lan, r in self.routers.items():
            text += f"\n--- router {lan} ---\n{r.failure_text()}"
        return text

    def flows_both_ways(self, x, y, settle=None):
        """A reliable flow from LAN x to LAN y (domain 0) and one back (domain
        1), 100 samples a second each; returns their subscribers once both
        carry samples. settle() runs once the applications are started."""
        ways = ((x, y, 0), (y, x, 1))
        subs = [self.lab.spawn(f"{dst}-app{d + 1}", ["ddsperf", "-i", str(d), "-D", "600", "sub"], env=self.APP_ENV)
                for _, dst, d in ways]
        self.apps += subs
        for s in subs:
            self.assertTrue(self._wait_output(s, "new (self)"), vzlan.output(s))
        self.pubs = [self.lab.spawn(f"{src}-app{d + 1}", [
            "ddsperf", "-i", str(d), "-Qminmatch:1", f"-Qinitwait:{3 * MATCH_WAIT}", "-D", "600", "pub", "100Hz",
            "size", "1k"], env=self.APP_ENV) for src, _, d in ways]
        self.apps += self.pubs
        if settle is not None:
            settle()
        took = self.wait_for_samples(subs, [SAMPLES, SAMPLES], 3 * MATCH_WAIT + 20)
        self.assertIsNotNone(took, self.shown(subs))
        return subs

    def leave(self):
        apps, self.apps = self.apps, []
        for p in apps:
            self.lab.stop(p)


class ChainTest(RoutesLab):
    LANS = "abcde"
    WAYS = (("plain", lambda i: False), ("secure", lambda i: True), ("mixed", lambda i: i % 2 == 0))

    def test_both_ends_flows_cross_both_ways(self):
        for name, secure in self.WAYS:
            with self.subTest(way=name):
                self.start_all(chain(self.LANS, secure))
                try:
                    self.flows_both_ways("a", "e")
                finally:
                    self.leave()
                    self.stop_all()


class RingTest(RoutesLab):
    LANS = "abcd"

    def live_links(self, lan):
        """The count router `lan` last logged of its live links, or None."""
        r = self.routers[lan]
        r.wait_for("", 0)
        counts = re.findall(r"Live links to other routers: (\d+)", r.output)
        return int(counts[-1]) if counts else None

    def test_opposite_corners_and_quiet_once_the_applications_leave(self):
        self.start_all(ring(self.LANS))
        # While A's datagrams to B and C's to D are dropped, B and D hear
        # one neighbour each: a link heard one way only carries nothing,
        # and once both ways heal, flows between opposite corners cross
        # both ways and the routers fall quiet after the applications.
        ways = (("a", "b"), ("c", "d"))
        for x, y in ways:
            self.lab.block(x, y)
        blocked_at = time.time()

        def settle():
            deadline = time.time() + 3 * MATCH_WAIT
            # A link counts as silent after 3.5 s: wait past that at least.
            while not (time.time() - blocked_at > 5 and self.live_links("b") == 1 and self.live_links("d") == 1):
                self.assertLess(time.time(), deadline, self.shown([]))
                time.sleep(0.1)
            for x, y in ways:
                self.lab.unblock(x, y)

        self.flows_both_ways("a", "c", settle)
        self.leave()
        mesh_restart_test.assert_quiet(self, self.lab, self.routers, self.LANS)


class MeshCutTest(RoutesLab):
    LANS = "abc"

    def capture(self, lan, seconds):
        cap = self.lab.spawn("wan", ["python3", CAPTURE, f"lan-{lan}", str(seconds)])
        self.assertTrue(self._wait_output(cap, "capturing"), vzlan.output(cap))
        cap.wait(timeout=seconds + 30)
        return json.loads(vzlan.output(cap).splitlines()[-1])

    def passed_on_by_c(self, seconds=2):
        """Samples router C passed between A and B in that many seconds."""
        flows = self.capture("c", seconds)
        return sample_datagrams(flows, "c", "ab")

    def wait_for_stall(self, subs, timeout):
        """Waits until some reader's count stood still for two of its
        reports; False when none did within timeout."""
        t0 = time.time()
        last = [(self.received(s), time.time()) for s in subs]
        while time.time() - t0 < timeout:
            for i, s in enumerate(subs):
                n = self.received(s)
                if n != last[i][0]:
                    last[i] = (n, time.time())
                elif time.time() - last[i][1] > 1.5:
                    return True
            time.sleep(0.05)
        return False

    def test_a_cut_link_is_gone_round_and_comes_back(self):
        for name, secure in (("plain", False), ("secure", True)):
            with self.subTest(way=name):
                # Three in a ring: a full mesh.
                self.start_all({lan: [(other, secure) for other in self.LANS if other != lan] for lan in self.LANS})
                try:
                    self.goes_round_a_cut_link()
                finally:
                    self.leave()
                    self.stop_all()

    def goes_round_a_cut_link(self):
        subs = self.flows_both_ways("a", "b")
        # A and B hear each other: C passes none of their samples on.
        self.assertLessEqual(self.passed_on_by_c(), 10, self.shown(subs))
        self.lab.cut("a", "b")
        t0 = time.time()
        try:
            # The readers print their counts once a second: what they count
            # first after the cut may have come before it.
            stalled = self.wait_for_stall(subs, DETOUR_WITHIN)
            before = [self.received(s) for s in subs]
            took = self.wait_for_samples(subs, [n + SAMPLES for n in before], DETOUR_WITHIN + 20)
            took = None if took is None else round(time.time() - t0, 1)
            print(f"\nseconds to go round a cut link: {took} (stalled: {stalled})", file=sys.stderr)
            self.assertIsNotNone(took, self.shown(subs))
            self.assertLessEqual(took, DETOUR_WITHIN, self.shown(subs))
            # A quarter of what the writers write (100 Hz each, fewer on a
            # busy host; the readers' counts jump as the detour delivers
            # what waited) in the capture's two seconds, and more than the
            # few C may pass on while A and B hear each other.
            least = max(10, 2 * sum(vzlan.pub_rate(vzlan.output(p)) for p in self.pubs) / 4)
            self.assertGreater(self.passed_on_by_c(), least, self.shown(subs))
        finally:
            self.lab.heal("a", "b")
        # Healed: the flows go on, and back over their own link once each
        # writer's router announces it again.
        before = [self.received(s) for s in subs]
        self.assertIsNotNone(self.wait_for_samples(subs, [n + SAMPLES for n in before], DETOUR_WITHIN + 20),
                             self.shown(subs))
        t0 = time.time()
        while self.passed_on_by_c() > 10:
            self.assertLess(time.time() - t0, 40, self.shown(subs))
        print(f"\nseconds to come back to the healed link: {round(time.time() - t0, 1)}", file=sys.stderr)
        before = [self.received(s) for s in subs]
        self.assertIsNotNone(self.wait_for_samples(subs, [n + SAMPLES for n in before], 20), self.shown(subs))
        print(f"\n(received, lost) by the readers: {[vzlan.sub_counts(vzlan.output(s)) for s in subs]}",
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
