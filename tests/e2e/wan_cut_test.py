"""A WAN cut longer than the applications' lease, with reliable Cyclone DDS
`ddsperf` flows both ways across it twice at once: through the two routers
(app1 of each LAN, domain 0) and directly across the WAN without routers
(app2 of each LAN, domain 1, vzlan.DirectWan). Once the WAN is back, the
flows through the routers resume no later, and miss no more samples, than
the direct ones (vzlan.py, crossing_test.py)."""
import contextlib
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import crossing_test  # noqa: E402
import vzlan  # noqa: E402
from crossing_test import MATCH_WAIT  # noqa: E402
from vzlan import host_ip  # noqa: E402

RATE = 100  # samples a second, each way
# Cyclone's participant lease, and the period of its announcements under it.
LEASE = 10.0
PERIOD = 8.0
# What the routers may lag behind the direct flows on a busy host: seconds,
# and as many seconds' samples.
SLACK = 1.5
# The WAN comes back this long after the routed applications announced
# themselves, and half a period later the direct ones.
AFTER_ANNOUNCEMENT = 1.0
STAMPED = re.compile(r"^\[\d+\] ([\d.]+) +size \d+ total (\d+) lost (\d+) delta (\d+)", re.M)


def stamped(text):
    """(seconds since the output's reference, total, lost, delta) of each
    per-second line of `ddsperf sub`."""
    return [(float(m.group(1)), *(int(g) for g in m.groups()[1:])) for m in STAMPED.finditer(text)]


@contextlib.contextmanager
def wan_cut(lab):
    """Every datagram between the LANs is dropped in the WAN, silently, as
    on a broken line: the LANs' own links stay up."""
    rule = ["pref", "10", "blackhole"]
    subprocess.run(["ip", "-n", lab.ns("wan"), "rule", "add", *rule], check=True, capture_output=True)
    try:
        yield
    finally:
        subprocess.run(["ip", "-n", lab.ns("wan"), "rule", "del", *rule], check=True, capture_output=True)


class WanCutTest(crossing_test.LabTest):
    CONFIG_A = CONFIG_B = {"domains": [0]}

    def start_flows(self, host, domain, env, t0):
        """On `host` of each LAN a ddsperf that publishes to and subscribes
        from the other; returns ({"a->b": subscriber...}, when both
        participants were made), lines stamped from t0."""
        procs = {f"{other}->{lan}": self.lab.spawn(
            f"{lan}-{host}", ["ddsperf", "-R", str(int(t0 * 1e9)), "-i", str(domain), "-D", "300", "pub",
                              f"{RATE}Hz", "size", "256", "sub"], env=env(other)) for lan, other in (("a", "b"), ("b", "a"))}
        for p in procs.values():
            self.assertTrue(self._wait_output(p, "new (self)"), vzlan.output(p))
        return procs, time.time()

    def resumed(self, p, t0, up, lost_before):
        """(seconds from the WAN's return to the first sample after it,
        samples missed across the cut), or None while none has come."""
        for at, _, lost, delta in stamped(vzlan.output(p)):
            if t0 + at > up and delta > 0:
                # The line counts the second before it; the samples came at the rate since the first.
                first = max(t0 + at - delta / RATE, t0 + at - 1.0, up)
                return round(first - up, 2), lost - lost_before
        return None

    @staticmethod
    def rate_before(p, t0, down):
        """Samples a second flow p carried in its last reports before the
        cut: what its writer managed, which a busy host keeps below RATE."""
        deltas = [delta for at, _, _, delta in stamped(vzlan.output(p)) if t0 + at < down and delta > 0][-3:]
        return sorted(deltas)[len(deltas) // 2] if deltas else RATE

    def test_flows_through_the_routers_resume_no_later_than_direct_ones(self):
        with vzlan.DirectWan(self.lab, "app2"):
            t0 = time.time()
            routed, made = self.start_flows("app1", 0, lambda other: None, t0)
            # The applications announce themselves every period from when they
            # were made: the direct pair half a period after the routed one.
            time.sleep(max(0.0, made + PERIOD / 2 - time.time()))
            direct, _ = self.start_flows("app2", 1, lambda other: vzlan.direct_wan_env(host_ip(other, "app2")), t0)
            flows = {**{("routers", k): p for k, p in routed.items()},
                     **{("direct", k): p for k, p in direct.items()}}
            deadline = time.time() + MATCH_WAIT + 20
            while time.time() < deadline and min(vzlan.sub_counts(vzlan.output(p))[0] for p in flows.values()) < 50:
                time.sleep(0.1)
            shown = lambda: "\n".join(f"--- {k} ---\n{vzlan.output(p)[-1500:]}" for k, p in flows.items())  # noqa: E731
            self.assertGreaterEqual(min(vzlan.sub_counts(vzlan.output(p))[0] for p in flows.values()), 50, shown())
            # Longer than the lease, and back just after the routed applications
            # announced themselves: their next announcement is most of a period
            # away, the direct ones' half a period nearer.
            periods = -(-(time.time() + LEASE + 2 - made - AFTER_ANNOUNCEMENT) // PERIOD)
            up = made + periods * PERIOD + AFTER_ANNOUNCEMENT
            lost_before = {k: vzlan.sub_counts(vzlan.output(p))[1] for k, p in flows.items()}
            with wan_cut(self.lab):
                down = time.time()
                time.sleep(max(0.0, up - down))
            up = time.time()
            rates = {k: self.rate_before(p, t0, down) for k, p in flows.items()}
            got = {}
            deadline = up + PERIOD * 2 + 20
            while time.time() < deadline and len(got) < len(flows):
                for k, p in flows.items():
                    if k not in got and (r := self.resumed(p, t0, up, lost_before[k])) is not None:
                        got[k] = r
                time.sleep(0.1)
        report = (f"WAN cut of {up - down:.1f} s; seconds to resume and samples missed: "
                  + ", ".join(f"{k[0]} {k[1]} {v}" for k, v in sorted(got.items()))
                  + f"; samples a second before the cut: {rates}")
        print("\n" + report, file=sys.stderr)
        failure = (f"{report}\n{shown()}\n--- router A ---\n{self.ra.failure_text()}\n--- router B ---\n"
                   f"{self.rb.failure_text()}")
        self.assertEqual(len(got), len(flows), failure)
        for way in ("a->b", "b->a"):
            (routers_took, routers_missed), (direct_took, direct_missed) = got["routers", way], got["direct", way]
            # The cut must have cost the direct flows the whole of it, at
            # the rate their writer managed.
            self.assertGreaterEqual(direct_missed, 0.9 * rates["direct", way] * (up - down - 1), failure)
            self.assertLessEqual(routers_took, direct_took + SLACK, failure)
            self.assertLessEqual(routers_missed, direct_missed + RATE * SLACK, failure)


if __name__ == "__main__":
    unittest.main(verbosity=2)
