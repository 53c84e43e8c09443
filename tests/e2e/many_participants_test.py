"""Two sites of 50 Cyclone DDS participants each (tests/apps/vzmatch: two
processes of 25 per site, every participant with one reliable writer and
one reader of one topic): every reader matches every writer through the
two routers no later than twice the time the same applications take across
the WAN without routers, or that time and 10 s, whichever is later.

Through the routers the processes of a site sit on two hosts (app1 and
app2), so that the far site's participants, all at their router's address,
get datagrams packed for participants of both hosts. Across the direct WAN
(vzlan.DirectWan, which joins app1 to app1) both processes of a site sit
on app1, finding each other and the far site by unicast."""
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import crossing_test  # noqa: E402
import vzlan  # noqa: E402
from vzlan import host_ip  # noqa: E402

MATCH = os.environ.get("VZ_MATCH", "")
PER_PROCESS = 25
PROCESSES = 2  # per site
SITES = "ab"
EXPECTED = PER_PROCESS * PROCESSES * len(SITES)  # writers every reader must match
# Bounds on how long either run may take at all; the goal is relative.
CEILING = 180
ALL = re.compile(r"^all matched after", re.M)
MATCHED = re.compile(r"^matched (\d+)/\d+ after", re.M)


def direct_env(own, peer):
    """Unicast discovery of the far app1 and of the other process on the
    same host, multicast off; room for every participant of a host in
    Cyclone's automatic participant indices, whose ports the peers probe."""
    peers = "".join(f'<Peer Address="{a}"/>' for a in (peer, own))
    return {"CYCLONEDDS_URI": "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface name=\"eth0\"/>"
                              "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
                              "<ParticipantIndex>auto</ParticipantIndex>"
                              f"<MaxAutoParticipantIndex>{PER_PROCESS * PROCESSES + 9}</MaxAutoParticipantIndex>"
                              f"<Peers>{peers}</Peers></Discovery></Domain></CycloneDDS>"}


class ManyParticipantsTest(crossing_test.LabTest):
    CONFIG_A = CONFIG_B = {"domains": [0]}

    def run_sites(self, domain, hosts, env_of):
        """Starts PROCESSES vzmatch processes per site on the given hosts;
        returns (seconds until every process had matched everything or None,
        their outputs)."""
        apps = []
        t0 = time.monotonic()
        for lan in SITES:
            for host in hosts:
                apps.append(self.lab.spawn(f"{lan}-{host}", [MATCH, str(domain), str(PER_PROCESS), str(EXPECTED)],
                                           env=env_of(lan)))
        took = None
        while time.monotonic() - t0 < CEILING:
            texts = [vzlan.output(p) for p in apps]
            if all(ALL.search(t) for t in texts):
                took = time.monotonic() - t0
                break
            if any(p.poll() is not None for p in apps):
                break
            time.sleep(0.1)
        # As it stood: a process's count falls as the others stop.
        texts = [vzlan.output(p) for p in apps]
        for p in apps:
            self.lab.stop(p)
        self.lab.procs = [p for p in self.lab.procs if p not in apps]
        return took, texts

    @staticmethod
    def progress(texts):
        last = [MATCHED.findall(t) for t in texts]
        return ", ".join(f"{int(m[-1]) if m else 0}/{PER_PROCESS * EXPECTED}" for m in last)

    def test_two_sites_of_fifty_match_through_the_routers_within_the_goal(self):
        if not os.access(MATCH, os.X_OK):
            self.fail(f"vzmatch is not built: {MATCH!r}")
        with vzlan.DirectWan(self.lab, "app1"):
            direct, direct_out = self.run_sites(1, ["app1"] * PROCESSES,
                                                lambda lan: direct_env(host_ip(lan, "app1"),
                                                                       host_ip("b" if lan == "a" else "a", "app1")))
        self.assertIsNotNone(direct, "the direct WAN did not match everything: " + self.progress(direct_out)
                             + "\n" + "\n".join(t[-800:] for t in direct_out))
        goal = max(2 * direct, direct + 10)
        routed, routed_out = self.run_sites(0, ["app1", "app2"][:PROCESSES], lambda lan: None)
        report = (f"{PER_PROCESS * PROCESSES} participants per site: direct WAN {direct:.1f} s, through the routers "
                  + (f"{routed:.1f} s" if routed is not None else "not all matched (" + self.progress(routed_out) + ")")
                  + f", goal {goal:.1f} s")
        print("\n" + report, file=sys.stderr)
        self.assertIsNotNone(routed, f"{report}\n--- router A ---\n{self.ra.failure_text()}\n"
                                     f"--- router B ---\n{self.rb.failure_text()}")
        self.assertLessEqual(routed, goal, report)


if __name__ == "__main__":
    unittest.main(verbosity=2)
