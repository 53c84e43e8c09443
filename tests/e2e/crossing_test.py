"""Traffic of real DDS applications (Cyclone DDS `ddsperf`) across two
routers: LAN A and LAN B joined by a routed WAN that carries only
router-to-router unicast (vzlan.py)."""
import json
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vzharness  # noqa: E402
import vzlan  # noqa: E402
from vzlan import host_ip  # noqa: E402

CAPTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vzcapture.py")
INJECT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vzinject.py")
OTHER = {"a": "b", "b": "a"}
SANITIZED = "asan" in vzharness.BINARY or "tsan" in vzharness.BINARY
# Discovery crosses two routers, each passing its queues every 15 ms; a
# sanitized router on two busy cores needs more time.
MATCH_WAIT = 20 if SANITIZED else 10
# Of the samples a publisher wrote once it had matched its readers, the
# share each reader must count: the first may precede the reader's own
# match of the writer.
ARRIVED = 5 / 6


def rtr(lan):
    return host_ip(lan, "rtr")


class LabTest(unittest.TestCase):
    """One lab with a router on each LAN for the whole class. Subclasses set
    CONFIG_A / CONFIG_B (keyword arguments of vzlan.router_config), or
    ROUTERS = False to start their own routers in each test."""
    CONFIG_A = {}
    CONFIG_B = {}
    ROUTERS = True
    LANS = "ab"
    APP_ENV = None  # extra environment of the DDS applications

    @classmethod
    def setUpClass(cls):
        if not vzharness.namespaces_available():
            if vzharness.IN_CI:
                raise AssertionError("network namespaces cannot be made")
            raise unittest.SkipTest("needs root for namespaces")
        cls.lab = vzlan.Lab(cls.LANS).__enter__()
        if not cls.ROUTERS:
            return
        try:
            cls.ra = cls.lab.router("a", vzlan.router_config("router-a", rtr("b"), **cls.CONFIG_A))
            cls.rb = cls.lab.router("b", vzlan.router_config("router-b", rtr("a"), **cls.CONFIG_B))
            for r in (cls.ra, cls.rb):
                if not r.wait_for("Main  Starting OrvikDDS Routing Service", 15):
                    raise AssertionError("router did not start:\n" + r.output)
        except BaseException:
            cls.lab.down()
            raise

    def setUp(self):
        # A router that stopped (a sanitizer halts it at its first report)
        # would fail every later test with a misleading message.
        for r in (self.ra, self.rb) if self.ROUTERS else ():
            if r.poll() is not None:
                self.fail(f"router exited with status {r.poll()}:\n" + r.failure_text())

    @classmethod
    def tearDownClass(cls):
        try:
            # An orderly stop that exits 0 also means no sanitizer report.
            for r in (cls.ra, cls.rb) if cls.ROUTERS else ():
                rc = r.stop()
                if rc != 0:
                    raise AssertionError(f"router exit status {rc}:\n" + r.failure_text())
        finally:
            cls.lab.down()

    def publish(self, pub_host, sub_hosts, domain=0, rate=100, seconds=3, size="1k", extra=(), minmatch=None,
                capture=None):
        """ddsperf pub on pub_host for `seconds` once it has matched every
        subscriber (or minmatch participants); a ddsperf sub on each of
        sub_hosts. Returns (pub exit status, [(received, lost)...], capture)
        where capture is vzcapture's result on (host, interface, needles...)
        if given. self.written is what the publisher wrote: a busy host
        writes fewer than rate * seconds."""
        subs = [self.lab.spawn(h, ["ddsperf", "-i", str(domain), "-D", "120", *extra, "sub"], env=self.APP_ENV)
                for h in sub_hosts]
        # Readers announced before the writer: its first announcements then
        # reach them, and they match the writer no later than it matches
        # them. A reader that starts after those announcements learns the
        # writer only through retransmissions, possibly after publishing began.
        for s in subs:
            self.assertTrue(self._wait_output(s, "new (self)"), vzlan.output(s))
        cap = None
        if capture is not None:
            cap = self.lab.spawn(capture[0], ["python3", CAPTURE, capture[1], str(MATCH_WAIT + seconds + 3),
                                              *capture[2:]])
            self.assertTrue(self._wait_output(cap, "capturing"), vzlan.output(cap))
        n = len(sub_hosts) if minmatch is None else minmatch
        rc, pub_out = self.lab.run(pub_host, ["ddsperf", "-i", str(domain), f"-Qminmatch:{n}",
                                              f"-Qinitwait:{MATCH_WAIT}", "-D", str(seconds), *extra,
                                              "pub", f"{rate}Hz", "size", size], timeout=MATCH_WAIT + seconds + 30,
                                 env=self.APP_ENV)
        self.written = vzlan.pub_written(pub_out)
        if rc == 0:  # it matched and wrote: every share below is of a count it printed
            self.assertGreater(self.written, 0, pub_out[-1500:])
        self.settle(subs, self.written)
        counts = []
        self.sub_out = []
        for s in subs:
            self.lab.stop(s)
            self.sub_out.append(vzlan.output(s))
            counts.append(vzlan.sub_counts(self.sub_out[-1]))
        flows = None
        if cap is not None:
            self.lab.stop(cap)
            flows = json.loads(vzlan.output(cap).splitlines()[-1])
        self.pub_out = pub_out
        return rc, counts, flows

    @staticmethod
    def settle(subs, written, timeout=20):
        """The last samples still cross: waits until each reader has counted
        `written`, or its count stood still for two of its once-a-second
        reports."""
        deadline = time.time() + timeout
        last = [(None, 0.0)] * len(subs)
        while time.time() < deadline:
            now = time.time()
            counts = [vzlan.sub_counts(vzlan.output(s))[0] for s in subs]
            last = [(n, t if n == m else now) for n, (m, t) in zip(counts, last)]
            if all(n >= written or now - t >= 2.0 for n, (_, t) in zip(counts, last)):
                return
            time.sleep(0.1)

    @staticmethod
    def _wait_output(p, text, timeout=MATCH_WAIT + 20):
        # An application's or a capture's start: a second build beside the
        # test can hold a process's start-up for more than ten seconds.
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in vzlan.output(p):
                return True
            time.sleep(0.05)
        return False


def sent_bytes(flows, src, dst):
    return sum(flows.get(f"{src}>{dst}", {}).get("bytes", []))


class CrossingTest(LabTest):
    # Router A serves domain 7, router B does not.
    CONFIG_A = {"domains": [0, 7, 101]}
    CONFIG_B = {"domains": [0, 101]}

    def test_samples_cross_both_ways_to_one_and_two_readers(self):
        # Cyclone sends a sample by unicast while all its readers share one
        # locator: remote readers all sit behind the local router's endpoint
        # socket. A second reader on the publisher's own LAN makes it
        # multicast, which the router reads from the group. The capture on
        # the publishing LAN's router host shows which way samples left.
        cases = [  # (publisher's LAN, remote readers, also a local reader, domain)
            ("a", 1, False, 0), ("b", 1, False, 0), ("a", 2, False, 0), ("b", 1, True, 0),
            ("a", 1, True, 101), ("b", 2, False, 101),
        ]
        for lan, remote, local, domain in cases:
            with self.subTest(source=lan, remote_readers=remote, local_reader=local, domain=domain):
                dest = OTHER[lan]
                subs = [f"{dest}-app1", f"{dest}-app2"][:remote] + ([f"{lan}-app2"] if local else [])
                rc, counts, flows = self.publish(f"{lan}-app1", subs, domain=domain,
                                                 capture=(f"{lan}-rtr", "eth0"))
                self.assertEqual(rc, 0, "publisher did not match its readers:\n" + self.pub_out[-1500:])
                least = self.written * ARRIVED
                for got, lost in counts:
                    self.assertGreaterEqual(got, least, (counts, self.written))
                # By the bytes: a busy writer packs several samples into one
                # datagram.
                pub = host_ip(lan, "app1")
                to = "239.255.0.1" if local else rtr(lan)
                self.assertGreaterEqual(sent_bytes(flows, pub, to), least * 1024, (flows, self.written))

    def test_domain_not_served_by_one_router_does_not_cross(self):
        # Domain 7: a reader on LAN A itself gets the samples, LAN B's none.
        rc, counts, _ = self.publish("a-app1", ["a-app2", "b-app1"], domain=7, minmatch=1)
        self.assertEqual(rc, 0)
        self.assertGreaterEqual(counts[0][0], self.written * ARRIVED, (counts, self.written))
        self.assertEqual(counts[1][0], 0, counts)


def series_of(flows):
    """Router A's bytes a second to router B."""
    return flows.get(f"{rtr('a')}>{rtr('b')}", {}).get("bytes", [])


def wan_bytes(flows, src, dst, first, last):
    """IP bytes per second from src to dst over seconds first..last-1."""
    series = flows.get(f"{src}>{dst}", {}).get("bytes", [])
    return sum(series[first:last]) / (last - first)


class CompressionTest(LabTest):
    CONFIG_A = CONFIG_B = {"compression": True}

    def test_zrtps_crosses_the_wan_and_samples_arrive(self):
        # ddsperf's samples are zero-filled: LZ4 pays. The capture sits on
        # the WAN side of LAN A, where both directions pass.
        for lan in ("a", "b"):
            with self.subTest(source=lan):
                rc, counts, flows = self.publish(f"{lan}-app1", [f"{OTHER[lan]}-app1"], capture=("wan", "lan-a"))
                self.assertEqual(rc, 0, self.pub_out[-1500:])
                got = counts[0][0]
                self.assertGreaterEqual(got, self.written * ARRIVED, (counts, self.written))
                # A busy writer packs several samples into a datagram, so
                # the datagrams are not counted: the WAN carried ZRTPS, and
                # in under half the bytes of the samples that arrived.
                wan = flows.get(f"{rtr(lan)}>{rtr(OTHER[lan])}", {})
                shown = (f"{got} samples of 1 KiB arrived; WAN bytes {wan.get('bytes')}, magics {wan.get('magic')}, "
                         f"sizes {wan.get('udp_sizes')}")
                self.assertGreater(wan.get("magic", {}).get("ZRTPS", 0), 0, shown)
                self.assertLess(sum(wan.get("bytes", [])), got * 1024 / 2, shown)


LIMIT = 4_000_000  # bits per second


class TxLimitTest(LabTest):
    CONFIG_A = CONFIG_B = {"tx_limit": LIMIT, "levels": [(60, ["High*"]), (20, ["*"])]}

    def capture_wan(self, seconds):
        cap = self.lab.spawn("wan", ["python3", CAPTURE, "lan-a", str(seconds)])
        cap.wait(timeout=seconds + 10)
        return json.loads(vzlan.output(cap).splitlines()[-1])

    def tearDown(self):
        # A saturating test leaves full queues behind that drain at the limit;
        # the next test starts on a quiet WAN.
        for _ in range(15):
            flows = self.capture_wan(1)
            if sum(flows.get(f"{rtr('a')}>{rtr('b')}", {}).get("bytes", [0])) < LIMIT / 8 / 10:
                break

    def test_priority_levels_share_the_limit_by_their_rates(self):
        # Rates 60 and 20: shares of 75 % and 25 % of the bytes while both
        # levels have samples waiting. Two writers, each offering about 7 Mb/s of
        # samples addressed to one participant on LAN B; 600-byte datagrams
        # are the first level's, 700-byte ones the second's.
        sub = self.lab.spawn("b-app1", ["ddsperf", "-D", "120", "sub"])
        dest = None
        deadline = time.time() + MATCH_WAIT
        while dest is None and time.time() < deadline:
            self.ra.wait_for("\n", 0.2)
            m = re.search(r"Participant is created\(DOMAIN\[0\] GUIDPREFIX\[([0-9a-f]{24})\] ADDR\[" +
                          re.escape(rtr("b")) + r"\]", self.ra.output)
            dest = m and m.group(1)
        self.assertIsNotNone(dest, "router A never learned LAN B's participant")
        cap = self.lab.spawn("wan", ["python3", CAPTURE, "lan-a", "30"])
        self.assertTrue(self._wait_output(cap, "capturing"))
        rc, out = self.lab.run("a-app1", ["python3", INJECT, rtr("a"), dest, "4", "1500", "HighTopic:600",
                                          "LowTopic:700"], env={"VZ_INJECT_ADDR": host_ip("a", "app1")})
        self.assertEqual(rc, 0, out)
        self.lab.stop(cap)
        self.lab.stop(sub)
        sizes = json.loads(vzlan.output(cap).splitlines()[-1])[f"{rtr('a')}>{rtr('b')}"]["udp_sizes"]
        high, low = sizes.get("600", 0), sizes.get("700", 0)
        # About 750 a second cross under the limit, unless a busy host
        # offered fewer.
        sent = sum(int(n) for n in out.split("sent", 1)[1].split())
        self.assertGreaterEqual(high + low, 0.7 * min(sent, 4 * LIMIT / 8 / 700), (sizes, out))
        # Shares are of the bytes sent.
        self.assertTrue(2.4 <= high * 600 / max(low * 700, 1) <= 3.6, sizes)

    def test_reliable_stream_under_the_limit_loses_nothing(self):
        # 1 KiB at 200 Hz: about 1.8 Mb/s on the wire, under the 4 Mb/s limit.
        for lan in ("a", "b"):
            with self.subTest(source=lan):
                rc, counts, _ = self.publish(f"{lan}-app1", [f"{OTHER[lan]}-app1"], rate=200, seconds=3)
                self.assertEqual(rc, 0, self.pub_out[-1500:])
                got, lost = counts[0]
                shown = f"{counts} of {self.written}\n{self.sub_out[0][-3000:]}\n{self.pub_out[-1500:]}"
                self.assertEqual(lost, 0, shown)
                # Only the first few may precede the reader's match.
                self.assertGreaterEqual(got, self.written * 59 / 60, shown)

    def test_wan_carries_no_more_than_the_limit(self):
        # Best effort at 16 Mb/s asked, four times the limit; a busy host
        # offers less, and the WAN can carry no more than was offered.
        seconds = 5
        rc, counts, flows = self.publish("a-app1", ["b-app1"], rate=2000, seconds=seconds, extra=("-u",),
                                         capture=("wan", "lan-a"))
        self.assertEqual(rc, 0, self.pub_out[-1500:])
        carried = min(LIMIT, self.written * 1024 * 8 / seconds)
        series = series_of(flows)
        shown = f"{series}, offered {self.written} samples of 1 KiB in {seconds} s"
        busy = [i for i, b in enumerate(series) if b > carried / 8 / 4]
        self.assertGreaterEqual(len(busy), 5, shown)
        # Whole seconds within the publishing, edges dropped.
        rate = wan_bytes(flows, rtr("a"), rtr("b"), busy[0] + 1, busy[-1])
        print(f"\nWAN {rate * 8 / 1e6:.2f} Mb/s under the limit, of {self.written * 8192 / seconds / 1e6:.2f} "
              "Mb/s offered", file=sys.stderr)
        self.assertLessEqual(rate * 8, LIMIT * 1.05, shown)
        # The limit holds back no more than it should: judged on the best two
        # seconds in a row, since a host that starves the router for a second
        # or two (a build beside the test) leaves gaps the limit did not make.
        inner = series[busy[0] + 1:busy[-1]]
        best = max((inner[i] + inner[i + 1]) / 2 for i in range(len(inner) - 1))
        self.assertGreaterEqual(best * 8, carried * 0.5, shown)


FASTKS = os.environ.get("VZ_FASTKS", "")
# UDPv4 only: Fast DDS's shared-memory transport would pass the network by.
FASTDDS_PROFILE = """<?xml version="1.0" encoding="UTF-8" ?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
<transport_descriptors><transport_descriptor><transport_id>udp4</transport_id><type>UDPv4</type>
</transport_descriptor></transport_descriptors>
<participant profile_name="udp_only" is_default_profile="true"><rtps>
<userTransports><transport_id>udp4</transport_id></userTransports>
<useBuiltinTransports>false</useBuiltinTransports></rtps></participant></profiles>
"""
_FASTKS_TOTAL = re.compile(r"^fastks sub: recv \d+ total (\d+)", re.M)
_FASTKS_WROTE = re.compile(r"^fastks pub: wrote (\d+) samples", re.M)


def fast_dds_env(lab):
    """The environment that gives fastks the UDPv4-only profile."""
    profile = os.path.join(lab.tmp, "fastdds.xml")
    with open(profile, "w") as f:
        f.write(FASTDDS_PROFILE)
    return {"FASTRTPS_DEFAULT_PROFILES_FILE": profile}


@unittest.skipUnless(FASTKS, "built without Fast DDS (VZ_FASTKS)")
class FastDdsTest(LabTest):
    """Fast DDS (fastks, ddsperf's keyed topic) on LAN A and Cyclone's
    ddsperf on LAN B, through both routers."""

    def setUp(self):
        super().setUp()
        self.fast_env = fast_dds_env(self.lab)

    SECONDS = MATCH_WAIT + 3

    def test_fast_dds_writer_to_cyclone_reader(self):
        sub = self.lab.spawn("b-app1", ["ddsperf", "-D", "120", "sub"])
        rc, out = self.lab.run("a-app1", [FASTKS, "pub", "-D", str(self.SECONDS), "-r", "100", "-s", "64"],
                               timeout=self.SECONDS + 20, env=self.fast_env)
        self.settle([sub], float("inf"))
        self.lab.stop(sub)
        self.assertEqual(rc, 0, "fastks never matched ddsperf's reader:\n" + out)
        # It writes from its start, matched or not: at least a second's
        # worth of what it wrote arrives once matched.
        written = int(_FASTKS_WROTE.search(out).group(1))
        self.assertGreaterEqual(vzlan.sub_counts(vzlan.output(sub))[0], written / self.SECONDS,
                                f"{written} written\n" + vzlan.output(sub)[-2000:])

    def test_cyclone_writer_to_fast_dds_reader(self):
        sub = self.lab.spawn("a-app1", [FASTKS, "sub", "-D", str(self.SECONDS + 2)], env=self.fast_env)
        _, pub_out = self.lab.run("b-app1", ["ddsperf", "-D", str(self.SECONDS), "pub", "100Hz", "size", "64"],
                                  timeout=self.SECONDS + 20)
        sub.wait(timeout=20)
        out = vzlan.output(sub)
        written = vzlan.pub_written(pub_out)
        self.assertGreater(written, 0, pub_out[-1500:])
        self.assertGreaterEqual(max((int(t) for t in _FASTKS_TOTAL.findall(out)), default=0), written / self.SECONDS,
                                f"{written} written\n" + out[-2000:])

if __name__ == "__main__":
    unittest.main(verbosity=2)
