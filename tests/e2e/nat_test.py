"""Router B's port changes behind a NAT: its datagrams reach router A from
another port of its address, and what A sends that port reaches B's own.
Router A keeps its plain bridge where it is until the new port has echoed
the challenge A sent there, then follows it, and samples cross both ways
again (vzlan.py, crossing_test.py). The NAT is a stateless rewrite of B's
port in the WAN namespace (nftables)."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import crossing_test  # noqa: E402
import vzharness  # noqa: E402
from crossing_test import ARRIVED, rtr  # noqa: E402

NEW_PORT = 40000


def nat(lab, on):
    """B's datagrams leave the WAN from NEW_PORT; what comes to NEW_PORT goes
    to B's 7300. Stateless, so the flows already under way change too."""
    wan = ["ip", "netns", "exec", lab.ns("wan"), "nft"]
    if not on:
        subprocess.run([*wan, "delete", "table", "ip", "vznat"], check=True, capture_output=True)
        return
    b = rtr("b")
    rules = (f"table ip vznat {{\n chain pre {{\n  type filter hook prerouting priority -300; policy accept;\n"
             f'  iifname "lan-b" ip saddr {b} udp sport 7300 notrack udp sport set {NEW_PORT}\n'
             f'  iifname != "lan-b" ip daddr {b} udp dport {NEW_PORT} notrack udp dport set 7300\n }}\n}}\n')
    subprocess.run([*wan, "-f", "-"], input=rules, text=True, check=True, capture_output=True)


class NatTest(crossing_test.LabTest):
    CONFIG_A = CONFIG_B = {"domains": [0]}

    @classmethod
    def setUpClass(cls):
        if shutil.which("nft") is None and not vzharness.IN_CI:
            raise unittest.SkipTest("needs nft (scripts/install-deps.sh)")
        super().setUpClass()

    def crosses_both_ways(self):
        for pub, sub in (("a-app1", "b-app1"), ("b-app1", "a-app1")):
            rc, counts, _ = self.publish(pub, [sub])
            self.assertEqual(rc, 0, "publisher did not match its reader:\n" + self.pub_out[-1500:])
            self.assertGreaterEqual(counts[0][0], self.written * ARRIVED, (pub, sub, counts, self.written))

    def test_a_peer_whose_port_a_nat_changes_is_followed_once_it_proves_it(self):
        self.crosses_both_ways()
        b = rtr("b")
        nat(self.lab, True)
        try:
            moved = f"address has been updated({b}:7300 -> {b}:{NEW_PORT})"
            self.assertTrue(self.ra.wait_for(moved, 30), self.ra.output[-4000:])
            # Asked first: the new port proved itself before the link moved.
            out = self.ra.output
            asked = out.find(f"Plain RSMSG from [{b}:{NEW_PORT}] names the router of a GDS elsewhere")
            self.assertGreaterEqual(asked, 0, out[-4000:])
            self.assertLess(asked, out.find(moved))
            self.crosses_both_ways()
        finally:
            nat(self.lab, False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
