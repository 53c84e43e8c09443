"""Fast DDS applications (fastks, ddsperf's keyed topic) across two routers,
with Cyclone DDS `ddsperf` or another fastks on the far LAN: every sample of
a reliable stream arrives, also when the WAN loses datagrams for a while
(vzlan.py, crossing_test.py)."""
import os
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import crossing_test  # noqa: E402
import vzlan  # noqa: E402
from crossing_test import FASTKS, MATCH_WAIT, OTHER, fast_dds_env  # noqa: E402

_SEQ = re.compile(r"^fastks sub: seq first (\d+) last (\d+) distinct (\d+) gaps (\d+)", re.M)
COUNT = 300
RATE = 100


def seq_line(out):
    """(distinct, gaps) from fastks sub's last line, or None."""
    m = _SEQ.search(out)
    return (int(m.group(3)), int(m.group(4))) if m else None


@unittest.skipUnless(FASTKS, "built without Fast DDS (VZ_FASTKS)")
class FastDdsTest(crossing_test.LabTest):
    CONFIG_A = CONFIG_B = {"domains": [0]}

    def setUp(self):
        super().setUp()
        self.fast_env = fast_dds_env(self.lab)

    def fast_sub(self, host, seconds):
        return self.lab.spawn(host, [FASTKS, "sub", "-n", str(COUNT), "-D", str(seconds)], env=self.fast_env)

    def fast_pub(self, host, count=COUNT):
        """fastks writes count samples once matched and waits for their
        acknowledgement; returns (exit status, output)."""
        seconds = MATCH_WAIT + count / RATE + 20
        return self.lab.run(host, [FASTKS, "pub", "-n", str(count), "-r", str(RATE), "-D", str(seconds)],
                            timeout=seconds + 20, env=self.fast_env)

    def test_cyclone_writer_to_fast_dds_reader(self):
        # ddsperf's minimum match counts ddsperf instances only: it publishes
        # at once, and the reader counts from the first sample it gets.
        for lan in ("a", "b"):
            with self.subTest(source=lan):
                sub = self.fast_sub(f"{OTHER[lan]}-app1", MATCH_WAIT + 30)
                pub = self.lab.spawn(f"{lan}-app1", ["ddsperf", "-D", str(MATCH_WAIT + 30), "pub", f"{RATE}Hz",
                                                     "size", "64"])
                try:
                    sub.wait(timeout=MATCH_WAIT + 40)
                except subprocess.TimeoutExpired:
                    self.lab.stop(sub)
                self.lab.stop(pub)
                out = vzlan.output(sub)
                self.assertEqual(seq_line(out), (COUNT, 0), out[-2000:])

    def test_fast_dds_to_fast_dds_both_ways(self):
        for lan in ("a", "b"):
            with self.subTest(source=lan):
                sub = self.fast_sub(f"{OTHER[lan]}-app1", MATCH_WAIT + 40)
                rc, pub_out = self.fast_pub(f"{lan}-app1")
                sub.wait(timeout=30)
                out = vzlan.output(sub)
                self.assertEqual(rc, 0, pub_out + out[-2000:])
                self.assertEqual(seq_line(out), (COUNT, 0), out[-2000:])

    def flap_wan(self, seconds, down=0.15, up=0.25):
        """Takes the WAN's link to LAN B down and up again for a while: what
        crosses meanwhile is partly lost."""
        link = ["ip", "-n", self.lab.ns("wan"), "link", "set", "lan-b"]
        end = time.time() + seconds
        while time.time() < end:
            subprocess.run(link + ["down"], check=True)
            time.sleep(down)
            subprocess.run(link + ["up"], check=True)
            time.sleep(up)

    def test_fast_dds_writer_to_cyclone_reader_repairs_losses(self):
        # Repair needs the reader's acknowledgements to reach the writer
        # through the routers: the writer's own address is on the far LAN.
        sub = self.lab.spawn("b-app1", ["ddsperf", "-D", "120", "sub"])
        self.assertTrue(self._wait_output(sub, "new (self)"), vzlan.output(sub))
        count = 600
        result = {}
        pub = threading.Thread(target=lambda: result.update(zip(("rc", "out"), self.fast_pub("a-app1", count))))
        pub.start()
        # Once samples cross, two seconds of a lossy WAN.
        deadline = time.time() + MATCH_WAIT + 10
        while vzlan.sub_counts(vzlan.output(sub))[0] < 50 and time.time() < deadline:
            time.sleep(0.1)
        self.flap_wan(2.0)
        pub.join(timeout=MATCH_WAIT + count / RATE + 60)
        self.settle([sub], count - 1)
        self.lab.stop(sub)
        out = vzlan.output(sub)
        got, lost = vzlan.sub_counts(out)
        shown = f"{result.get('out', '')}\n{out[-3000:]}"
        self.assertEqual(result.get("rc"), 0, shown)
        self.assertEqual(lost, 0, shown)
        # ddsperf counts a writer's samples from its second one on.
        self.assertGreaterEqual(got, count - 1, shown)


if __name__ == "__main__":
    unittest.main(verbosity=2)
