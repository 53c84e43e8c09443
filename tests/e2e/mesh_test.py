"""Four routers in a full mesh, each bridged to the three others, routing end
to end (vzlan.py with LANs a to d): a sample published on one LAN reaches
each other LAN once, nothing goes round the mesh once the writer stops, and
once the applications have left the routers pass each other hellos only."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import crossing_test  # noqa: E402
import mesh_restart_test  # noqa: E402
import vzlan  # noqa: E402
from crossing_test import ARRIVED, CAPTURE, rtr  # noqa: E402

LANS = "abcd"
SAMPLE = 1024  # ddsperf's "1k": a datagram at least this long carries a sample


def sample_datagrams(flows, src, to_lan=None):
    """Samples' worth (their bytes over SAMPLE) of the UDP datagrams of at
    least SAMPLE bytes from src, to hosts of to_lan (its addresses and
    multicast) or, without it, to the other routers. A busy writer packs
    several samples into one datagram: the bytes count them all."""
    n = 0
    for key, flow in flows.items():
        s, d = key.split(">")
        if s != src:
            continue
        if to_lan is not None:
            mine = d.startswith(f"10.{vzlan.LANS[to_lan]}.0.") or d.startswith("239.")
            if not mine or d == vzlan.gw_ip(to_lan):
                continue
        elif d not in {rtr(lan) for lan in LANS}:
            continue
        n += sum(int(size) * count for size, count in flow["udp_sizes"].items() if int(size) >= SAMPLE)
    return n // SAMPLE


class MeshTest(crossing_test.LabTest):
    LANS = LANS
    ROUTERS = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.routers = []
        try:
            for lan in LANS:
                peers = [rtr(other) for other in LANS if other != lan]
                cls.routers.append(cls.lab.router(lan, vzlan.router_config(f"router-{lan}", peers, domains=[0])))
            for r in cls.routers:
                if not r.wait_for("Main  Starting OrvikDDS Routing Service", 15):
                    raise AssertionError("router did not start:\n" + r.output)
        except BaseException:
            cls.lab.down()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            for r in cls.routers:
                rc = r.stop()
                if rc != 0:
                    raise AssertionError(f"router exit status {rc}:\n" + r.failure_text())
        finally:
            cls.lab.down()

    def capture(self, host, iface, seconds=300):
        cap = self.lab.spawn(host, ["python3", CAPTURE, iface, str(seconds)])
        self.assertTrue(self._wait_output(cap, "capturing"), vzlan.output(cap))
        return cap

    def flows(self, cap):
        self.lab.stop(cap)
        return json.loads(vzlan.output(cap).splitlines()[-1])

    def test_each_sample_reaches_each_lan_once_and_stops_with_the_writer(self):
        far = [lan for lan in LANS if lan != "a"]
        lan_caps = {lan: self.capture(f"{lan}-rtr", "eth0") for lan in far}
        rc, counts, _ = self.publish("a-app1", [f"{lan}-app1" for lan in far], rate=100, seconds=3)
        self.assertEqual(rc, 0, "publisher did not match its readers:\n" + self.pub_out[-1500:])
        for got, lost in counts:
            self.assertGreaterEqual(got, self.written * ARRIVED, (counts, self.written))
        # Each far router puts each sample the writer wrote on its LAN once
        # (a few may be repeated for a reader that missed them), never once
        # per path through the mesh.
        for lan in far:
            with self.subTest(lan=lan):
                n = sample_datagrams(self.flows(lan_caps[lan]), rtr(lan), to_lan=lan)
                self.assertGreaterEqual(n, self.written * ARRIVED, self.written)
                self.assertLessEqual(n, self.written * 1.5, self.written)
        # The writer is gone: after the last of its samples has crossed,
        # none goes between the routers any more.
        time.sleep(2)
        wan_caps = {lan: self.capture("wan", f"lan-{lan}") for lan in LANS}
        time.sleep(4)
        for lan in LANS:
            with self.subTest(after_the_writer=lan):
                self.assertLessEqual(sample_datagrams(self.flows(wan_caps[lan]), rtr(lan)), 5)

    def test_quiet_once_the_applications_leave(self):
        # Pairs on two LANs come and go; their participants' disposals are
        # the last thing the routers pass on.
        for pub, subs in (("a-app1", ["b-app1", "c-app1"]), ("d-app1", ["b-app1"])):
            rc, counts, _ = self.publish(pub, subs, seconds=3)
            self.assertEqual(rc, 0, self.pub_out[-1500:])
        mesh_restart_test.assert_quiet(self, self.lab, dict(zip(LANS, self.routers)), LANS)


if __name__ == "__main__":
    unittest.main()
