"""The secure channel between two routers with real DDS applications
(Cyclone DDS `ddsperf`): router A holds a secure bridge to router B's
secure port, neither has a non-secure channel (vzlan.py, crossing_test.py)."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import crossing_test  # noqa: E402
import vzlan  # noqa: E402
from crossing_test import ARRIVED, OTHER, rtr  # noqa: E402

KEY = "psk-Qv7Lr2-secret"
PASS = "pass-Wm3Xk9"
TOPIC = "DDSPerfRDataKS"
# DTLS records of at most 2048 bytes: Cyclone's datagrams must stay below.
SMALL_MESSAGES = {"CYCLONEDDS_URI": "file://" + vzlan.CYCLONE_XML + ",<CycloneDDS><Domain Id=\"any\"><General>"
                                    "<MaxMessageSize>1400B</MaxMessageSize></General></Domain></CycloneDDS>"}
LINKED = "RECV RSMSG_TYPE_HELLO_RES from GDS(router-b)"
LINK_WAIT = 20 if crossing_test.SANITIZED else 10
CUT = 5  # seconds without a WAN
# Ceiling for what a stop makes the other router do: a busy host's pace.
STOP_WAIT = 30


class SecureLab(crossing_test.LabTest):
    """One lab for the class; each test starts its own pair of routers."""
    APP_ENV = SMALL_MESSAGES
    ROUTERS = False

    def setUp(self):
        self.running = []

    def tearDown(self):
        # An orderly stop that exits 0 also means no sanitizer report.
        for r in self.running:
            rc = r.stop()
            self.assertEqual(rc, 0, r.failure_text())

    def start(self, lan, bridge=None, key=KEY, passphrases=(PASS,)):
        name = f"router-{lan}"
        # One domain: serving all, the router binds fixed ports up to 65400,
        # one of which an ephemeral port may already hold (a known fault).
        config = vzlan.router_config(name, rtr(OTHER[lan]), level="debug", domains=[0],
                                     secure={"key": key, "passphrases": list(passphrases)}, bridge=bridge)
        r = self.lab.router(lan, config)
        self.assertTrue(r.wait_for("Main  Starting OrvikDDS Routing Service", 15), r.output)
        self.running.append(r)
        return r

    def stop(self, r):
        self.running.remove(r)
        rc = r.stop()
        self.assertEqual(rc, 0, r.failure_text())
        return r

    def kill(self, r):
        """SIGKILL: the router sends nothing more, no close alert either."""
        self.running.remove(r)
        r.close()

    def pair(self, bridge_key=KEY, bridge_pass=PASS, key_b=KEY, set_b=("other-phrase", PASS)):
        rb = self.start("b", key=key_b, passphrases=set_b)
        ra = self.start("a", bridge={"key": bridge_key, "passphrase": bridge_pass})
        return ra, rb

    def crosses(self, lan, capture=None):
        """Samples published on lan's app1 reach the other LAN's app1."""
        rc, counts, flows = self.publish(f"{lan}-app1", [f"{OTHER[lan]}-app1"], size="256", capture=capture)
        self.assertEqual(rc, 0, "publisher did not match its reader:\n" + self.pub_out[-1500:])
        self.assertGreaterEqual(counts[0][0], self.written * ARRIVED, (counts, self.written))
        return flows


class SecureTest(SecureLab):
    def test_samples_cross_both_ways_and_the_wan_sees_no_plaintext(self):
        ra, rb = self.pair()
        self.assertTrue(ra.wait_for(LINKED, LINK_WAIT), ra.output[-5000:])
        for lan in ("a", "b"):
            with self.subTest(source=lan):
                flows = self.crosses(lan, capture=("wan", "lan-a", TOPIC, KEY, PASS))
                # Samples of 256 bytes one way, acknowledgements the other;
                # by the bytes, as a busy writer packs several samples into
                # one datagram.
                for pair, least in ((f"{rtr(lan)}>{rtr(OTHER[lan])}", self.written * ARRIVED * 256),
                                    (f"{rtr(OTHER[lan])}>{rtr(lan)}", 1)):
                    f = flows.get(pair)
                    self.assertIsNotNone(f, flows.keys())
                    self.assertGreaterEqual(sum(f["bytes"]), least, (pair, f, self.written))
                    self.assertEqual(f["magic"], {"ZRTPS": 0, "RTPS": 0, "KELDRA": 0}, pair)
                    self.assertEqual(f["needles"], {TOPIC: 0, KEY: 0, PASS: 0}, pair)
        for r in (ra, rb):
            mark = len(r.output)
            self.stop(r)
            # An orderly stop, even of a connected link, is no error.
            errors = [line for line in r.output[mark:].splitlines() if line.split(" ", 5)[4:5] in (["E"], ["F"])]
            self.assertEqual(errors, [], r.output[mark:][-5000:])
            self.assertIn("RECV RSMSG_TYPE_", r.output)  # debug lines are on
            for secret in (KEY, PASS):
                self.assertNotIn(secret, r.output)

    def test_wrong_key_or_passphrase_keeps_the_link_down(self):
        cases = [  # (A's bridge key, A's passphrase, A's line, B's line)
            ("psk-not-bs-key", PASS,
             "Remote Secure GDS 'router-a-to-peer' answered, but the DTLS handshake failed (wrong pre-shared key?)",
             f"DTLS_server Handshake with {rtr('a')}:"),
            (KEY, "not-in-the-set", "Remote GDS denied passphrase request. Connection will not be established",
             "Remote GDS requested an incorrect passphrase. Connection will not be established"),
        ]
        for key, phrase, line_a, line_b in cases:
            with self.subTest(key=key, passphrase=phrase):
                ra, rb = self.pair(bridge_key=key, bridge_pass=phrase)
                self.assertTrue(ra.wait_for(line_a, LINK_WAIT), ra.output[-5000:])
                if line_b:
                    self.assertTrue(rb.wait_for(line_b, 5), rb.output[-5000:])
                # Three seconds of publishing to no one: nothing arrives.
                sub = self.lab.spawn("b-app1", ["ddsperf", "-D", "60", "sub"], env=SMALL_MESSAGES)
                self.lab.run("a-app1", ["ddsperf", "-Qminmatch:0", "-D", "3", "pub", "100Hz", "size", "256"],
                             timeout=30, env=SMALL_MESSAGES)
                time.sleep(0.5)
                self.lab.stop(sub)
                self.assertEqual(vzlan.sub_counts(vzlan.output(sub))[0], 0)
                self.assertNotIn(LINKED, ra.output)
                remote = [line for line in ra.output.splitlines()
                          if "Participant is created" in line and f"ADDR[{rtr('b')}]" in line]
                self.assertEqual(remote, [])
                self.stop(ra)
                self.stop(rb)

    def test_link_comes_back_after_a_restart_and_a_wan_cut(self):
        ra, rb = self.pair()
        self.assertTrue(ra.wait_for(LINKED, LINK_WAIT), ra.output[-5000:])
        self.crosses("a")
        for how in ("restart", "kill", "wan cut"):
            with self.subTest(how=how):
                if how == "wan cut":
                    wan = ["ip", "-n", self.lab.ns("wan"), "link", "set", "lan-b"]
                    subprocess.run(wan + ["down"], check=True)
                    time.sleep(CUT)
                    subprocess.run(wan + ["up"], check=True)
                    mark = len(rb.output)
                else:
                    if how == "kill":
                        self.kill(rb)
                    else:
                        self.stop(rb)
                    rb = self.start("b", passphrases=("other-phrase", PASS))
                    mark = 0
                t0 = time.time()
                # B answers A's hello once A's passphrase has been accepted.
                deadline = t0 + LINK_WAIT
                while "SEND RSMSG_TYPE_HELLO_RES to GDS(router-a)" not in rb.output[mark:] and time.time() < deadline:
                    rb.wait_for("\n", 0.2)
                self.assertIn("SEND RSMSG_TYPE_HELLO_RES to GDS(router-a)", rb.output[mark:])
                self.crosses("a")
                self.crosses("b")
        # A leaves: it tells B so, and B drops the session and the data
        # space made for it. The leave message is only logged; no timeout of
        # B's writes that line.
        self.stop(ra)
        self.assertTrue(rb.wait_for("RECV RSMSG_TYPE_LEAVE from GDS(router-a)", STOP_WAIT), rb.output[-5000:])
        self.assertTrue(rb.wait_for("Remote Secure GDS(router-a) is disconnected. Removing disconnected GDS...",
                                    STOP_WAIT), rb.output[-5000:])
        self.assertTrue(rb.wait_for("GDS[router-a] is destroyed", STOP_WAIT), rb.output[-5000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
