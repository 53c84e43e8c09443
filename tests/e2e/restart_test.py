"""A publisher on LAN A and a subscriber on LAN B keep running while the
routers between them restart: router A in order, then router B, then A
killed and started again, over the non-secure and the secure channel.
After each restart the samples flow again within ten seconds
(vzlan.py, crossing_test.py, secure_test.py)."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import crossing_test  # noqa: E402
import secure_test  # noqa: E402
import vzharness  # noqa: E402
import vzlan  # noqa: E402
from crossing_test import MATCH_WAIT, OTHER, rtr  # noqa: E402

BACK_WITHIN = 10.0  # seconds from the restart to samples arriving again
STARTED = "Main  Starting OrvikDDS Routing Service"
SECURE = {"key": secure_test.KEY, "passphrases": [secure_test.PASS]}
BRIDGE = {"key": secure_test.KEY, "passphrase": secure_test.PASS}


class RestartTest(crossing_test.LabTest):
    ROUTERS = False

    def setUp(self):
        self.routers = {}

    def tearDown(self):
        for r in self.routers.values():
            rc = r.stop()
            self.assertEqual(rc, 0, r.failure_text())

    def config(self, lan, secure):
        name = f"router-{lan}"
        if not secure:
            return vzlan.router_config(name, rtr(OTHER[lan]), domains=[0])
        # Router A holds the secure bridge, router B only serves it.
        return vzlan.router_config(name, rtr(OTHER[lan]), domains=[0], secure=SECURE,
                                   bridge=BRIDGE if lan == "a" else None)

    def start(self, lan, secure):
        r = self.lab.router(lan, self.config(lan, secure))
        self.assertTrue(r.wait_for(STARTED, 15), r.output)
        self.routers[lan] = r
        return r

    def received(self, sub):
        return vzlan.sub_counts(vzlan.output(sub))[0]

    def wait_for_samples(self, sub, more_than, timeout):
        """Seconds until the subscriber has more than `more_than` samples, or None."""
        t0 = time.time()
        while time.time() - t0 < timeout:
            if self.received(sub) > more_than:
                return time.time() - t0
            time.sleep(0.05)
        return None

    def flows_back_after_each_restart(self, secure):
        env = secure_test.SMALL_MESSAGES if secure else None
        self.start("b", secure)
        self.start("a", secure)
        sub = self.lab.spawn("b-app1", ["ddsperf", "-D", "300", "sub"], env=env)
        self.assertTrue(self._wait_output(sub, "new (self)"), vzlan.output(sub))
        pub = self.lab.spawn("a-app1", ["ddsperf", "-Qminmatch:1", f"-Qinitwait:{MATCH_WAIT}", "-D", "300", "pub",
                                        "100Hz", "size", "256"], env=env)
        self.assertIsNotNone(self.wait_for_samples(sub, 100, MATCH_WAIT + 10), vzlan.output(sub)[-2000:])
        took = []
        for lan, how in (("a", "restart"), ("b", "restart"), ("a", "kill")):
            with self.subTest(router=lan, how=how):
                took.append(vzharness.restart_until_samples(
                    self, self.routers.pop(lan), how, lambda: self.start(lan, secure),
                    lambda: [self.received(sub)], 50, BACK_WITHIN + 20))
                shown = (f"{took}\n{vzlan.output(sub)[-1500:]}\n--- router A ---\n{self.routers['a'].failure_text()}"
                         f"\n--- router B ---\n{self.routers['b'].failure_text()}")
                self.assertIsNotNone(took[-1], shown)
                self.assertLessEqual(took[-1], BACK_WITHIN, shown)
        print(f"\nseconds to flow again ({'secure' if secure else 'plain'}): {took}", file=sys.stderr)
        self.lab.stop(pub)
        self.lab.stop(sub)

    def test_plain(self):
        self.flows_back_after_each_restart(secure=False)

    def test_secure(self):
        self.flows_back_after_each_restart(secure=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
