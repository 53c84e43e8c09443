"""Networks of three sites (vzlan.py with LANs a, b and c), routed end to end:
a full mesh, a hub (b) with two spokes, and two routers beside a configured
third peer that is down. A publisher on LAN A and subscribers on the other
LANs keep running while each router restarts in turn, in order and then
killed, over the plain and the secure channel: the samples flow again
within ten seconds each time. In the full mesh, once the applications have
left, the routers exchange hellos only and use next to no processor time.
Two routers that name each other as bridges carry every sample of a
reliable stream in each of several fresh starts.

    python3 mesh_restart_test.py [TestClass]
"""
import itertools
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import crossing_test  # noqa: E402
import secure_test  # noqa: E402
import vzharness  # noqa: E402
import vzlan  # noqa: E402
from crossing_test import CAPTURE, MATCH_WAIT, rtr  # noqa: E402

BACK_WITHIN = 10.0  # seconds from a restart to samples arriving again
STARTED = "Main  Starting OrvikDDS Routing Service"
SECURE = {"key": secure_test.KEY, "passphrases": [secure_test.PASS]}
BRIDGE = {"key": secure_test.KEY, "passphrase": secure_test.PASS}
QUIET_AFTER = 10  # seconds after the applications have left
QUIET_WINDOW = 5  # seconds measured
# Hellos and their answers: two a second for each peer. A disposal that went
# round a triangle made some 60,000 a second per router.
DATAGRAMS_PER_PEER = 10
BUSY_SHARE = 0.25  # of one core: going round took a whole one
# Of a reliable stream's samples, the share a reader counts: all but the
# first, which may precede its match of the writer.
EVERY_SAMPLE = 11 / 12

# For each LAN with a router, the LANs its bridges name.
FULL_MESH = {"a": "bc", "b": "ac", "c": "ab"}
FULL_MESH_ONCE = {"a": "bc", "b": "c", "c": ""}  # each pair named by one side
HUB = {"a": "b", "b": "", "c": "b"}
BESIDE_A_DOWN_PEER = {"a": "bc", "b": "a"}  # no router on LAN C


def cpu_seconds(r):
    with open(f"/proc/{r.proc.pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class SitesLab(crossing_test.LabTest):
    """One lab of three LANs for the class; each test starts its routers."""
    LANS = "abc"
    ROUTERS = False

    def setUp(self):
        self.routers = {}
        self.topology = {}
        self.secure = False

    def tearDown(self):
        self.stop_all()

    def stop_all(self):
        routers, self.routers = self.routers, {}
        for r in routers.values():
            self.assertEqual(r.stop(), 0, r.failure_text())

    def start(self, lan):
        name = f"router-{lan}"
        # secure: True for every bridge and the secure channel alone; a
        # string names the LANs whose bridges are secure, both channels on.
        mixed = isinstance(self.secure, str)
        sec = BRIDGE if (lan in self.secure if mixed else self.secure) else None
        bridges = [(rtr(other), sec) for other in self.topology[lan]]
        config = vzlan.router_config(name, None, domains=[0], bridges=bridges,
                                     secure=SECURE if self.secure else None, plain_too=mixed)
        r = self.lab.router(lan, config)
        self.assertTrue(r.wait_for(STARTED, 15), r.output)
        self.routers[lan] = r
        return r

    def start_all(self, topology, secure):
        self.topology, self.secure = topology, secure
        self.APP_ENV = secure_test.SMALL_MESSAGES if secure else None
        for lan in topology:
            self.start(lan)

    def received(self, sub):
        return vzlan.sub_counts(vzlan.output(sub))[0]

    def wait_for_samples(self, subs, more_than, timeout):
        """Seconds until every subscriber has more than its `more_than`, or None."""
        t0 = time.time()
        while time.time() - t0 < timeout:
            if all(self.received(s) > n for s, n in zip(subs, more_than)):
                return time.time() - t0
            time.sleep(0.05)
        return None

    def shown(self, subs, took):
        text = f"{took}\n" + "\n".join(vzlan.output(s)[-800:] for s in subs)
        for lan, r in self.routers.items():
            text += f"\n--- router {lan} ---\n{r.failure_text()}"
        return text

    def flows_back_after_each_restart(self, way=""):
        """A publisher on LAN A, a subscriber on each other LAN with a router;
        each router restarted in order, then killed and started again."""
        env = self.APP_ENV
        sub_lans = [lan for lan in self.topology if lan != "a"]
        subs = [self.lab.spawn(f"{lan}-app1", ["ddsperf", "-D", "600", "sub"], env=env) for lan in sub_lans]
        for s in subs:
            self.assertTrue(self._wait_output(s, "new (self)"), vzlan.output(s))
        pub = self.lab.spawn("a-app1", ["ddsperf", f"-Qminmatch:{len(subs)}", f"-Qinitwait:{MATCH_WAIT}", "-D",
                                        "600", "pub", "100Hz", "size", "256"], env=env)
        self.assertIsNotNone(self.wait_for_samples(subs, [100] * len(subs), MATCH_WAIT + 20),
                             self.shown(subs, []))
        took = []
        for how in ("restart", "kill"):
            for lan in self.topology:
                with self.subTest(router=lan, how=how):
                    took.append(vzharness.restart_until_samples(
                        self, self.routers.pop(lan), how, lambda: self.start(lan),
                        lambda: [self.received(s) for s in subs], 50, BACK_WITHIN + 20))
                    self.assertIsNotNone(took[-1], self.shown(subs, took))
                    self.assertLessEqual(took[-1], BACK_WITHIN, self.shown(subs, took))
        print(f"\nseconds to flow again ({self.id().rsplit('.', 1)[-1]}{way}): {took}", file=sys.stderr)
        self.lab.stop(pub)
        for s in subs:
            self.lab.stop(s)

    def flows_back_each_way(self, ways):
        """ways: rows of (name, topology, secure), each on routers of its own."""
        for name, topology, secure in ways:
            with self.subTest(way=name):
                self.start_all(topology, secure)
                try:
                    self.flows_back_after_each_restart(f", {name}")
                finally:
                    self.stop_all()


def assert_quiet(test, lab, routers, lans):
    """Applications have left: QUIET_AFTER seconds later the routers of
    `lans` pass each other hellos only and are nearly idle."""
    time.sleep(QUIET_AFTER)
    caps = {lan: lab.spawn("wan", ["python3", CAPTURE, f"lan-{lan}", str(QUIET_WINDOW)]) for lan in lans}
    for cap in caps.values():
        test.assertTrue(test._wait_output(cap, "capturing"), vzlan.output(cap))
    cpu0 = {lan: cpu_seconds(routers[lan]) for lan in lans}
    t0 = time.time()
    for cap in caps.values():
        cap.wait(timeout=QUIET_WINDOW + 30)
    busy = {lan: round((cpu_seconds(routers[lan]) - cpu0[lan]) / (time.time() - t0), 3) for lan in lans}
    rates = {}
    for lan, cap in caps.items():
        flows = json.loads(vzlan.output(cap).splitlines()[-1])
        rates[lan] = sum(sum(flows.get(f"{rtr(lan)}>{rtr(other)}", {}).get("packets", []))
                         for other in lans if other != lan) / QUIET_WINDOW
    print(f"\nonce the applications left, datagrams/s to the other routers {rates}, share of a core {busy}",
          file=sys.stderr)
    shown = f"{rates} {busy}\n" + "\n".join(f"--- router {lan} ---\n{routers[lan].failure_text()}" for lan in lans)
    for lan in lans:
        test.assertLessEqual(rates[lan], DATAGRAMS_PER_PEER * (len(lans) - 1), shown)
        test.assertLessEqual(busy[lan], BUSY_SHARE, shown)


class FullMeshTest(SitesLab):
    def test_plain_quiet_once_applications_leave_and_flows_back_after_restarts(self):
        self.start_all(FULL_MESH, secure=False)
        # Pairs on two LANs come and go.
        for pub, subs in (("a-app1", ["b-app1", "c-app1"]), ("b-app1", ["c-app1"])):
            rc, counts, _ = self.publish(pub, subs, seconds=3)
            self.assertEqual(rc, 0, self.pub_out[-1500:])
        assert_quiet(self, self.lab, self.routers, "abc")
        self.flows_back_after_each_restart()

    def test_secure(self):
        self.start_all(FULL_MESH_ONCE, secure=True)
        self.flows_back_after_each_restart()


class HubTest(SitesLab):
    def test_flows_back_after_restarts(self):
        self.flows_back_each_way((("plain", HUB, False), ("secure", HUB, True)))


class BesideADownPeerTest(SitesLab):
    def test_flows_back_after_restarts(self):
        self.flows_back_each_way((("plain", BESIDE_A_DOWN_PEER, False), ("secure", {"a": "bc", "b": ""}, True)))


class NamingEachOtherTest(SitesLab):
    """Each router names the other as its bridge: two links between them
    when secure or mixed. Every sample of a reliable stream crosses, start
    after start."""
    STARTS = 3
    # The secure argument of start_all: mixed is router A's plain bridge
    # beside router B's secure one.
    WAYS = (("plain both ways", False), ("secure both ways", True), ("mixed", "b"))

    def test_every_sample_in_each_start(self):
        for (way, secure), n in itertools.product(self.WAYS, range(self.STARTS)):
            with self.subTest(way=way, start=n):
                self.start_all({"a": "b", "b": "a"}, secure=secure)
                try:
                    rc, counts, _ = self.publish("a-app1", ["b-app1"], rate=200, seconds=3)
                    self.assertEqual(rc, 0, self.pub_out[-1500:])
                    got, lost = counts[0]
                    shown = f"{counts} of {self.written}\n{self.sub_out[0][-2000:]}\n" + self.shown([], [])
                    print(f"\n{way}, start {n}: {got} samples of {self.written} written, {lost} lost",
                          file=sys.stderr)
                    # Nothing lost once the reader has the writer; the first
                    # samples may precede the reader's match on a busy host.
                    # Of what the writer wrote: a busy one writes fewer than
                    # it was asked.
                    self.assertEqual(lost, 0, shown)
                    self.assertGreaterEqual(got, self.written * EVERY_SAMPLE, shown)
                finally:
                    self.stop_all()


if __name__ == "__main__":
    unittest.main(verbosity=2)
