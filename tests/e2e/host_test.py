"""A router keeps routing whatever its host does to it: a log reader that
stops reading, output into a file, the signals a service manager sends
(vzlan.py lab, Cyclone DDS `ddsperf`)."""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import crossing_test  # noqa: E402
import vzharness  # noqa: E402
import vzlan  # noqa: E402
from crossing_test import rtr  # noqa: E402

STARTED = "Main  Starting OrvikDDS Routing Service"
STOPPED = "Main  OrvikDDS Routing Service stopped"
DROPPED = "log lines dropped: the output did not take them"
UNREACHABLE_BRIDGE = ("  - type: secure\n    name: to-nowhere\n    addr: 10.200.0.1\n    port: 7301\n"
                      "    transport_security:\n      method: dtls-psk\n      material:\n        key: psk-nowhere-1\n"
                      "    passphrase: pass-nowhere-1\n")
# Ceilings for a sanitized router on two busy cores; the bounds the router
# keeps are far below (see the figures the test prints).
START_WAIT = 30
STOP_WAIT = 15


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def signal_pending(pid, signo):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("ShdPnd:"):
                return int(line.split()[1], 16) & (1 << (signo - 1)) != 0
    return False


class HostRouter:
    """The router binary on a lab host with its standard output where the
    test wants it: a pipe the test reads only when told to, or a file."""

    def __init__(self, lab, lan, config, to_file=False, abandons_threads=False):
        self.dir = tempfile.mkdtemp(prefix="vz-host-", dir=lab.tmp)
        cfg = os.path.join(self.dir, "viderezedu.yaml")
        with open(cfg, "w") as f:
            f.write(config)
        env = dict(os.environ, VIDEREZEDU_CONFIG=cfg)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
        if abandons_threads:
            # An exit at once leaves threads that a stop had already ended
            # unjoined, as it means to: not a leak to report.
            env["TSAN_OPTIONS"] = ":".join(filter(None, [env.get("TSAN_OPTIONS", ""), "report_thread_leaks=0"]))
        self.path = os.path.join(self.dir, "out.log")
        self.text = b""
        self.reading = threading.Event()
        self.reader = None
        argv = ["ip", "netns", "exec", lab.ns(f"{lan}-rtr"), vzharness.BINARY]
        if to_file:
            with open(self.path, "w") as out:
                self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                             stderr=subprocess.STDOUT, start_new_session=True)
            self.rfd = None
        else:
            self.rfd, wfd = os.pipe()
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=wfd,
                                         stderr=subprocess.STDOUT, start_new_session=True)
            os.close(wfd)
            self.reading.set()
            self.reader = threading.Thread(target=self._read_pipe, daemon=True)
            self.reader.start()
        lab.procs.append(self.proc)

    def _read_pipe(self):
        while True:
            self.reading.wait()
            chunk = os.read(self.rfd, 65536)
            if not chunk:
                return
            self.text += chunk

    def output(self):
        if self.rfd is None:
            with open(self.path, "rb") as f:
                self.text = f.read()
        return self.text.decode(errors="replace")

    def wait_for(self, text, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.05)
        return False

    def wait_exit(self, timeout):
        """Exit status, or None when the router still runs after timeout."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        vzlan.Lab.stop(self.proc, signal.SIGKILL)
        self.reading.set()
        if self.reader is not None:
            self.reader.join(5)
            os.close(self.rfd)


class HostTest(crossing_test.LabTest):
    ROUTERS = False

    def setUp(self):
        self.rb = self.lab.router("b", vzlan.router_config("router-b", rtr("a"), domains=[0]))
        self.assertTrue(self.rb.wait_for(STARTED, START_WAIT), self.rb.output)

    def tearDown(self):
        rc = self.rb.stop()
        self.assertEqual(rc, 0, self.rb.failure_text())
        self.lab.procs.remove(self.rb)

    def router_a(self, level="info", to_file=False, extra_bridge="", abandons_threads=False):
        config = vzlan.router_config("router-a", rtr("b"), domains=[0], level=level)
        config = config.replace("bridging:\n", "bridging:\n" + extra_bridge, 1)
        r = HostRouter(self.lab, "a", config, to_file=to_file, abandons_threads=abandons_threads)
        self.addCleanup(r.close)
        self.assertTrue(r.wait_for(STARTED, START_WAIT), r.output())
        return r

    def test_a_stalled_log_reader_stops_neither_routing_nor_the_stop(self):
        # Verbose: a line for every datagram, so the stalled pipe and the
        # router's buffer fill within seconds.
        # A second bridge, secure, to an address A has no route to (a peer
        # behind a VPN that is not up yet): A starts all the same, says why,
        # and routes through its other bridge.
        ra = self.router_a(level="verbose", extra_bridge=UNREACHABLE_BRIDGE)
        self.assertTrue(ra.wait_for("Secure bridge 'to-nowhere' to 10.200.0.1:7301 cannot be reached: Network is "
                                    "unreachable. Retrying...", START_WAIT), ra.output())
        rate, seconds = 500, 12
        sub = self.lab.spawn("b-app1", ["ddsperf", "-D", "120", "sub"])
        self.assertTrue(self._wait_output(sub, "new (self)"), vzlan.output(sub))
        pub = self.lab.spawn("a-app1", ["ddsperf", "-Qminmatch:1", f"-Qinitwait:{crossing_test.MATCH_WAIT}",
                                        "-D", str(crossing_test.MATCH_WAIT + 3 * seconds), "pub", f"{rate}Hz",
                                        "size", "256"])
        deadline = time.time() + crossing_test.MATCH_WAIT + 10
        while vzlan.sub_counts(vzlan.output(sub))[0] < rate and time.time() < deadline:
            time.sleep(0.1)
        self.assertGreaterEqual(vzlan.sub_counts(vzlan.output(sub))[0], rate, vzlan.output(sub)[-2000:])

        ra.reading.clear()
        time.sleep(1.0)  # the reader's last read ends; from here nobody reads
        before, cpu0, t0 = vzlan.sub_counts(vzlan.output(sub))[0], cpu_seconds(ra.proc.pid), time.time()
        written0 = vzlan.pub_written(vzlan.output(pub))
        deadline = t0 + seconds
        while time.time() < deadline:
            time.sleep(0.5)
            self.assertIsNone(ra.proc.poll(), ra.output()[-3000:])
        arrived = vzlan.sub_counts(vzlan.output(sub))[0] - before
        written = vzlan.pub_written(vzlan.output(pub)) - written0
        self.assertGreater(written, 0, vzlan.output(pub)[-2000:])
        cpu = (cpu_seconds(ra.proc.pid) - cpu0) / (time.time() - t0)
        print(f"\nstalled reader: {arrived / seconds:.0f} samples/s of {written / seconds:.0f} written "
              f"({rate} asked), router cpu {cpu:.2f} s/s", file=sys.stderr)
        # Of what the writer wrote meanwhile (a busy host writes fewer than
        # asked): both counts come once a second, a second late at most;
        # allow that second and some slack.
        self.assertGreaterEqual(arrived, written * (seconds - 2) / seconds * 0.8, (arrived, written))
        # Spinning threads would take a processor or more each.
        self.assertLess(cpu, 0.9)

        ra.reading.set()
        self.assertTrue(ra.wait_for(DROPPED, STOP_WAIT), ra.output()[-3000:])

        ra.reading.clear()
        time.sleep(1.0)
        t0 = time.time()
        ra.proc.send_signal(signal.SIGTERM)
        rc = ra.wait_exit(STOP_WAIT)
        print(f"orderly stop with the reader stalled: {time.time() - t0:.2f} s", file=sys.stderr)
        ra.reading.set()
        self.assertEqual(rc, 0, ra.output()[-3000:])
        self.lab.stop(pub)
        self.lab.stop(sub)

    def test_lines_reach_a_file_at_once_and_survive_every_stop(self):
        for how in ("running", "SIGHUP", "second SIGINT"):
            with self.subTest(how=how):
                ra = self.router_a(to_file=True, extra_bridge=UNREACHABLE_BRIDGE,
                                   abandons_threads=how == "second SIGINT")
                # The start lines are in the file while the router runs.
                self.assertTrue(ra.wait_for("GDS has been created(NAME[router-a-to-peer]", START_WAIT), ra.output())
                if how == "running":
                    self.assertIsNone(ra.proc.poll())
                    ra.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(ra.wait_exit(STOP_WAIT), 0, ra.output())
                    self.assertIn(STOPPED, ra.output())
                elif how == "SIGHUP":
                    ra.proc.send_signal(signal.SIGHUP)
                    self.assertEqual(ra.wait_exit(STOP_WAIT), 0, ra.output())
                    text = ra.output()
                    self.assertIn("Main  SIGHUP received: stopping OrvikDDS Routing Service", text)
                    self.assertIn(STOPPED, text)
                else:
                    # A second signal sent while the first is still pending
                    # would merge with it: it goes once the first was taken.
                    ra.proc.send_signal(signal.SIGINT)
                    deadline = time.time() + STOP_WAIT
                    while signal_pending(ra.proc.pid, signal.SIGINT) and time.time() < deadline:
                        time.sleep(0.001)
                    ra.proc.send_signal(signal.SIGINT)
                    self.assertEqual(ra.wait_exit(STOP_WAIT), 1, ra.output())
                    self.assertNotIn(STOPPED, ra.output())
                text = ra.output()
                self.assertIn(STARTED, text)
                self.assertTrue(text.endswith("\n"), text[-300:])
                if how != "second SIGINT":
                    # An orderly stop is no error.
                    errors = [line for line in text.splitlines() if line.split(" ", 5)[4:5] in (["E"], ["F"])]
                    self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
