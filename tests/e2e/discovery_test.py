"""What the router process learns of the DDS applications on its own LAN
(Cyclone DDS `ddsperf`), and its farewell there when it stops
(vzlan.py, crossing_test.py)."""
import json
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import crossing_test  # noqa: E402
import vzlan  # noqa: E402
from crossing_test import CAPTURE, MATCH_WAIT, rtr  # noqa: E402
from vzlan import host_ip  # noqa: E402

# The endpoints ddsperf makes, as (kind, topic), by its mode.
PUB, SUB = "PUBLICATION", "SUBSCRIPTION"
DDSPERF = {
    "pub": {(PUB, "DDSPerfCPUStats"), (PUB, "DDSPerfRPingKS"), (PUB, "DDSPerfRDataKS"), (PUB, "DDSPerfRPongKS"),
            (SUB, "DDSPerfRPingKS"), (SUB, "DDSPerfRPongKS")},
    "sub": {(PUB, "DDSPerfCPUStats"), (PUB, "DDSPerfRPingKS"), (PUB, "DDSPerfRDataKS"), (PUB, "DDSPerfRPongKS"),
            (SUB, "DDSPerfRPingKS"), (SUB, "DDSPerfRDataKS"), (SUB, "DDSPerfRPongKS")},
}
ADDED = re.compile(r"Topic added\((\w+) GUID\[([0-9a-f]{24})([0-9a-f]{8})\] TOPIC_NAME\[([^\]]*)\] TYPE_NAME\[")
# Ceiling for what a busy host does at its own pace: starting the
# applications, and their end after an interrupt.
ENDPOINT_WAIT = 60
# PID_STATUS_INFO, little-endian, with disposed and unregistered set.
DISPOSED = "hex:7100040000000003"


def participant(output, host):
    m = re.search(r"Participant is created\(DOMAIN\[0\] GUIDPREFIX\[([0-9a-f]{24})\] ADDR\[" +
                  re.escape(host) + r"\]", output)
    return m and m.group(1)


class DiscoveryTest(crossing_test.LabTest):
    ROUTERS = False

    def test_applications_endpoints_are_listed_and_removed_and_the_router_says_goodbye(self):
        ra = self.lab.router("a", vzlan.router_config("router-a", rtr("b"), domains=[0], bridge=None))
        self.assertTrue(ra.wait_for("Main  Starting OrvikDDS Routing Service", 15), ra.output)
        apps = {"pub": ("a-app1", ["pub", "10Hz", "size", "256"]), "sub": ("a-app2", ["sub"])}
        # They run until stopped: a busy host may take its time to list them.
        procs = [self.lab.spawn(host, ["ddsperf", "-D", "600", *args]) for host, args in apps.values()]
        prefixes = {}
        seen = {}
        deadline = time.time() + max(MATCH_WAIT, ENDPOINT_WAIT)
        while time.time() < deadline:
            ra.wait_for("\n", 0.2)
            for mode, (host, _) in apps.items():
                prefixes[mode] = participant(ra.output, host_ip("a", host.split("-")[1]))
            seen = {mode: {(kind, topic) for kind, prefix, _, topic in ADDED.findall(ra.output)
                           if prefix == prefixes[mode]} for mode in apps}
            if seen == DDSPERF:
                break
        self.assertEqual(seen, DDSPERF)
        # Every listed endpoint is one of theirs, each listed once.
        guids = [prefix + entity for _, prefix, entity, _ in ADDED.findall(ra.output)]
        self.assertEqual(len(guids), len(set(guids)))
        self.assertEqual({g[:24] for g in guids}, set(prefixes.values()))

        # Interrupted, they end in order, disposing of their endpoints and
        # participants. Whatever of it arrives, and in whichever order the
        # discovery participant's thread and the receiving thread take it,
        # every endpoint listed leaves the tables, each with its line.
        for p in procs:
            self.lab.stop(p, signal.SIGINT, timeout=ENDPOINT_WAIT)
        added = ADDED.findall(ra.output)
        for mode, prefix in prefixes.items():
            self.assertTrue(ra.wait_for(f"Participant is removed(DOMAIN[0] GUIDPREFIX[{prefix}]", ENDPOINT_WAIT),
                            ra.output[-5000:])
            removed = {f"Topic removed({kind} GUID[{p}{entity}])" for kind, p, entity, _ in added if p == prefix}
            deadline = time.time() + ENDPOINT_WAIT
            while any(line not in ra.output for line in removed) and time.time() < deadline:
                ra.wait_for("\n", 0.2)
            self.assertEqual({line for line in removed if line not in ra.output}, set(), mode)

        cap = self.lab.spawn("a-rtr", ["python3", CAPTURE, "eth0", "20", DISPOSED])
        self.assertTrue(self._wait_output(cap, "capturing"))
        self.assertEqual(ra.stop(), 0, ra.failure_text())
        self.lab.stop(cap)
        flows = json.loads(vzlan.output(cap).splitlines()[-1])
        self.assertGreaterEqual(flows.get(f"{rtr('a')}>239.255.0.1", {}).get("needles", {}).get(DISPOSED, 0), 1,
                                flows)


if __name__ == "__main__":
    unittest.main(verbosity=2)
