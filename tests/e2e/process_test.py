"""Process-level tests of the viderezedu binary: configuration search,
start and failure lines, bound sockets, and the signal-driven stop."""
import json
import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import vzharness  # noqa: E402
from vzharness import Router  # noqa: E402

SOURCE_DIR = os.environ.get("VZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
with open(os.path.join(SOURCE_DIR, "examples", "viderezedu.yaml")) as f:
    EXAMPLE = f.read()

START = "Main  Starting OrvikDDS Routing Service 2.2.195"
FATAL_CONFIG = ("Main  Failed to import OrvikDDS Routing Service configuration. "
                "Please set the VIDEREZEDU_CONFIG environment variable")


# Runs the router with 10.77.0.2:7299 already bound by a socket it inherits.
HOLD_7299 = f"""#!{sys.executable}
import os, socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.77.0.2", 7299))
os.set_inheritable(s.fileno(), True)
os.execv(os.environ["VZ_REAL_BINARY"], [os.environ["VZ_REAL_BINARY"]])
"""

# Runs the router with the arguments in VZ_ARGS (a JSON list) and, with
# VZ_STDOUT_FIFO set, its standard output on that FIFO (opened once the
# test reads it). Python ignores SIGPIPE and an exec would pass that on:
# the router gets the default back.
EXEC_WITH = f"""#!{sys.executable}
import json, os, signal
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
out = os.environ.get("VZ_STDOUT_FIFO")
if out:
    os.dup2(os.open(out, os.O_WRONLY), 1)
binary = os.environ["VZ_REAL_BINARY"]
os.execv(binary, [binary] + json.loads(os.environ.get("VZ_ARGS", "[]")))
"""

NO_ARGUMENTS = ("takes no arguments (given: '{}'); it is configured by the file named in the VIDEREZEDU_CONFIG "
                "environment variable, else viderezedu.yaml in the working directory, else "
                "/etc/vezivazu/zavaz/viderezedu.yaml (or the older /etc/viderezedu/viderezedu.yaml)")


def config(domains="[0, 1]", level="info", non_secure_port="7300", name="e2e-router"):
    """The example with the plain channel on, the secure one off, and no bridges."""
    text = EXAMPLE.replace("\n      non_secure:\n        enabled: false", "\n      non_secure:\n        enabled: true", 1)
    text = text.replace("\n      secure:\n        enabled: true", "\n      secure:\n        enabled: false", 1)
    assert "non_secure:\n        enabled: true" in text and "\n      secure:\n        enabled: false" in text
    text = text.replace("domain_filter: all", f"domain_filter: {domains}")
    text = text.replace("level: info", f"level: {level}")
    text = text.replace("port: 7300\n\n", f"port: {non_secure_port}\n\n", 1)
    text = text.replace("name: viderezedu-example", f"name: {name}")
    return text


class ProcessTest(unittest.TestCase):
    def setUp(self):
        if not vzharness.namespaces_available():
            if vzharness.IN_CI:
                self.fail("network and mount namespaces cannot be made")
            self.skipTest("needs root for namespaces")
        self.routers = []

    def tearDown(self):
        for r in getattr(self, "routers", []):
            r.close()

    def router(self, **kw):
        r = Router(**kw)
        self.routers.append(r)
        return r

    def messages(self, r):
        return [m for _, m in r.lines()]

    @staticmethod
    def threads(r):
        names = set()
        for tid in os.listdir(f"/proc/{r.proc.pid}/task"):
            try:
                with open(f"/proc/{r.proc.pid}/task/{tid}/comm") as f:
                    names.add(f.read().strip())
            except FileNotFoundError:  # a thread that just ended
                pass
        return names

    def started(self, r, timeout=60):
        """True once the service is built: its receiving threads have named
        themselves, which they do before they report themselves started."""
        deadline = time.time() + timeout
        while not {"rs_internal_rx", "rs_endpoint_rx"} <= self.threads(r):
            if r.proc.poll() is not None or time.time() >= deadline:
                return False
            time.sleep(0.01)
        return True

    @staticmethod
    def catches(r, signo):
        """True once the router process itself (not the shell before it) has
        its handler for signo installed."""
        try:
            if os.path.realpath(f"/proc/{r.proc.pid}/exe") != os.path.realpath(vzharness.BINARY):
                return False
            with open(f"/proc/{r.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("SigCgt:"):
                        return bool(int(line.split()[1], 16) >> (signo - 1) & 1)
        except FileNotFoundError:
            pass
        return False

    def assert_catches(self, r, signo, timeout=60):
        """Waits until the router has its handler for signo, reading its
        output meanwhile; fails at once if it exited, and after timeout
        names where each process of its namespace's start stands."""
        deadline = time.time() + timeout
        name = signal.Signals(signo).name
        while not self.catches(r, signo):
            r.wait_for("", 0)
            if r.proc.poll() is not None:
                self.fail(f"exited with status {r.proc.poll()} before handling {name}:\n{r.failure_text()}")
            if time.time() >= deadline:
                self.fail(f"no handler for {name} within {timeout} s; the start stands at:\n"
                          f"{vzharness.where_stuck(r.proc.pid)}\n--- output ---\n{r.output[-4000:]}")
            time.sleep(0.001)

    def assertInOrder(self, texts, wanted):
        pos = 0
        for w in wanted:
            for i in range(pos, len(texts)):
                if w in texts[i]:
                    pos = i + 1
                    break
            else:
                self.fail(f"{w!r} not found in order in:\n" + "\n".join(texts))

    @staticmethod
    def wrapped(r, wrapper=EXEC_WITH, **env):
        """Runs r's router through the wrapper script, with env added to its
        environment; the wrapper execs VZ_REAL_BINARY."""
        script = r.path("wrapper")
        with open(script, "w") as f:
            f.write(wrapper)
        os.chmod(script, 0o755)
        r.env["VZ_REAL_BINARY"] = r.env["VZ_BINARY"]
        r.env["VZ_BINARY"] = script
        r.env.update(env)
        return r

    def test_any_argument_is_refused_before_start(self):
        # A valid configuration is in place: an ignored argument would start
        # a live router.
        for args in (["--version"], ["--help"], ["-c", "other.yaml"], [""], ["viderezedu.yaml"]):
            with self.subTest(args=args):
                r = self.wrapped(self.router(cwd_config=config()), VZ_ARGS=json.dumps(args)).start()
                self.assertEqual(r.wait(), 2, r.output)
                self.assertIn("viderezedu 2.2.195 " + NO_ARGUMENTS.format(args[0]), r.output)
                self.assertNotIn("Conf  ", r.output)
                self.assertNotIn(START, r.output)
                r.close()

    def test_stdout_reader_that_exits_does_not_end_the_router(self):
        # `viderezedu | tee log` whose tee goes away: the router goes on with
        # its lines unwritten, and a SIGPIPE from anywhere ends nothing.
        r = self.router(env_config=config())
        fifo = r.path("stdout.fifo")
        os.mkfifo(fifo)
        self.wrapped(r, VZ_STDOUT_FIFO=fifo).start()
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        seen = b""
        deadline = time.time() + 60
        try:
            while START.encode() not in seen and time.time() < deadline and r.proc.poll() is None:
                try:
                    chunk = os.read(reader, 65536)
                except BlockingIOError:
                    chunk = b""
                seen += chunk
                if not chunk:
                    time.sleep(0.01)
        finally:
            os.close(reader)
        self.assertIn(START.encode(), seen, r.output)
        # The service's lines after the start line meet the closed pipe.
        self.assertTrue(self.started(r), r.output)
        r.signal(signal.SIGPIPE)
        r.signal(signal.SIGTERM)
        self.assertEqual(r.wait(), 0, r.output)

    def test_valid_config_starts_binds_and_stops_in_order(self):
        r = self.router(env_config=config(domains="[0, 1]")).start()
        self.assertTrue(r.wait_for("is assigned to OrvikDDS Routing Service"), r.output)
        self.assertTrue(r.wait_for(START), r.output)
        # The start line comes before the service is built: the receiving
        # threads start last, after every socket was bound.
        self.assertTrue(self.started(r), r.output)
        ports = {int(m.group(1)) for m in re.finditer(r":(\d+)\s", r.ss_udp())}
        for p in (7300, 7299, 7400, 7401, 7650, 7651):
            self.assertIn(p, ports)
        self.assertNotIn(7900, ports)  # domain 2 is not served
        self.assertLessEqual({"ev_root", "rs_internal_rx", "rs_endpoint_rx"}, self.threads(r))
        r.signal(signal.SIGTERM)
        self.assertEqual(r.wait(), 0, r.output)
        msgs = self.messages(r)
        self.assertInOrder(msgs, [
            "Main  Loading OrvikDDS Routing Service configuration from '" + r.env["VIDEREZEDU_CONFIG"] + "'...",
            START,
            "GuidPrefix[",
            "] destroyed",
        ])
        prefix = re.search(r"GuidPrefix\[([0-9a-f]{24})\]", r.output).group(1)
        # "RS", the private address 10.77.0.2, port 7300 big-endian, then 0xff last.
        self.assertEqual(prefix[:16], "52530a4d00021c84")
        self.assertEqual(prefix[-2:], "ff")
        self.assertIn(f"RS[{prefix}] destroyed", r.output)

    def test_twenty_starts_and_stops(self):
        # Under the sanitizers a leak (LeakSanitizer) or an unjoined thread
        # (ThreadSanitizer) turns the exit status non-zero.
        for i in range(20):
            with self.subTest(run=i):
                r = self.router(env_config=config())
                r.start()
                self.assertTrue(r.wait_for(START), r.output)
                r.signal(signal.SIGTERM)
                self.assertEqual(r.wait(), 0, r.output)
                self.assertIn("] destroyed", r.output)
                r.close()

    @staticmethod
    def unblocked_stop_signals(r):
        """The router's threads, other than the main thread, that do not
        block SIGINT, SIGTERM and SIGHUP: name, id, state and mask."""
        stops = sum(1 << (s - 1) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
        found = []
        for tid in os.listdir(f"/proc/{r.proc.pid}/task"):
            if tid == str(r.proc.pid):
                continue
            try:
                with open(f"/proc/{r.proc.pid}/task/{tid}/status") as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
            except (FileNotFoundError, ProcessLookupError):  # a thread that just ended
                continue
            # A thread past the point of its exit where it lets go of the
            # process's signal state shows no mask and no handlers; it can
            # take no signal.
            if not int(fields["SigCgt"].strip(), 16) & 1 << (signal.SIGTERM - 1):
                continue
            if int(fields["SigBlk"].strip(), 16) & stops != stops:
                found.append(f'{fields["Name"].strip()} ({tid}, {fields["State"].strip()}, '
                             f'blocked {fields["SigBlk"].strip()})')
        return found

    def test_sigterm_at_any_moment_of_the_run_stops_in_order(self):
        # Secure bridges that never answer: every attempt of each is a
        # short-lived client thread, and threads keep starting and ending
        # while the signal comes.
        text = config()
        bridges = "bridging:\n" + "".join(f"""  - type: secure
    name: silent-{k}
    addr: 192.0.2.{40 + k}
    port: 7301
    transport_security:
      method: dtls-psk
      material:
        key: silent-peers-key
    passphrase: silent-peers
""" for k in range(8))
        self.assertNotIn("\nbridging:", text)
        text += bridges
        # Seconds after the handlers are in place: start-up, the first
        # attempts, and the steady state.
        for delay in (0, 0.001, 0.005, 0.02, 0.05, 0.1, 0.2, 0.4, 0.8, 1.5, 2.5, 4):
            with self.subTest(delay=delay):
                r = self.router(env_config=text).start()
                self.assert_catches(r, signal.SIGTERM)
                # Every thread but the main one blocks the stop signals at
                # every look until the signal goes.
                until = time.time() + delay
                while True:
                    self.assertEqual(self.unblocked_stop_signals(r), [])
                    if time.time() >= until:
                        break
                r.signal(signal.SIGTERM)
                self.assertEqual(r.wait(), 0, r.output[-4000:])
                self.assertInOrder(self.messages(r), [START, "Main  SIGTERM received: stopping", "] destroyed",
                                                      "Main  OrvikDDS Routing Service stopped"])
                r.close()

    def test_configuration_search(self):
        missing = "/nonexistent/viderezedu.yaml"
        cases = [
            # (name, router files, expected path in the Loading line, warning expected)
            ("variable names a missing file, system file present",
             dict(env_path=missing, sys_new=config()), "/etc/vezivazu/zavaz/viderezedu.yaml", False),
            ("working directory file", dict(cwd_config=config()), "viderezedu.yaml", False),
            ("working directory wins over system", dict(cwd_config=config(), sys_new=config()),
             "viderezedu.yaml", False),
            ("only the older system file", dict(sys_old=config()), "/etc/viderezedu/viderezedu.yaml", True),
        ]
        for name, files, path, warned in cases:
            with self.subTest(name):
                r = self.router(**files).start()
                self.assertTrue(r.wait_for(START), r.output)
                r.signal(signal.SIGTERM)
                self.assertEqual(r.wait(), 0, r.output)
                self.assertIn(f"configuration from '{path}'...", r.output)
                # A file the user named and did not get is told, not skipped silently.
                self.assertEqual(missing in r.output, "env_path" in files, r.output)
                warning = ("Main  Configuration path /etc/viderezedu/viderezedu.yaml is deprecated. "
                           "Please use /etc/vezivazu/zavaz/viderezedu.yaml")
                self.assertEqual(warning in r.output, warned, r.output)

    def test_start_failures_exit_1(self):
        bad = config().replace("version: 2", "version: 3")
        loaded = "Main  Failed to import OrvikDDS Routing Service configuration from '{env}'"
        # The hint to set VIDEREZEDU_CONFIG only where it is not set.
        cases = [
            ("no configuration anywhere", dict(),
             [FATAL_CONFIG + " to the path of a valid configuration file (tried '/etc/vezivazu/zavaz/viderezedu.yaml')"],
             True),
            ("invalid configuration", dict(env_config=bad), ["Conf  ", "Conf  Configuration", loaded], False),
            ("invalid configuration in the working directory", dict(cwd_config=bad),
             ["Conf  ", "Conf  Configuration", FATAL_CONFIG + " to the path of a valid configuration file "
                                               "(tried 'viderezedu.yaml')"], True),
        ]
        for name, files, wanted, hint in cases:
            with self.subTest(name):
                r = self.router(**files).start()
                self.assertEqual(r.wait(), 1, r.output)
                env = r.env.get("VIDEREZEDU_CONFIG", "")
                self.assertInOrder(self.messages(r), [w.format(env=env) for w in wanted])
                self.assertEqual("VIDEREZEDU_CONFIG" in r.output, hint, r.output)
                self.assertNotIn(START, r.output)

    def test_level_warn_hides_the_start_lines(self):
        r = self.router(env_config=config(level="warn")).start()
        self.assertTrue(r.wait_for("Conf  "), r.output)
        time.sleep(0.5)
        r.signal(signal.SIGTERM)
        self.assertEqual(r.wait(), 0, r.output)
        self.assertNotIn("Main  Loading", r.output)
        self.assertNotIn(START, r.output)

    def test_socket_failure_undoes_start(self):
        # Port 7299 is taken inside the namespace by a socket the router
        # inherits, bound to the interface address without address reuse,
        # so the multicast sending socket cannot bind it (the configuration
        # refuses the channel ports that would take it).
        r = self.wrapped(self.router(env_config=config()), HOLD_7299).start()
        self.assertEqual(r.wait(), 1, r.output)
        self.assertInOrder(self.messages(r), ["Failed to open pm_tx socket", "] destroyed",
                                              "Main  Failed to create OrvikDDS Routing Service"])

    def test_second_signal_exits_1_at_once(self):
        r = self.router(env_config=config())
        # The immediate exit leaves the router's threads running on purpose.
        r.env["TSAN_OPTIONS"] = r.env.get("TSAN_OPTIONS", "") + ":report_thread_leaks=0"
        r.start()
        self.assertTrue(r.wait_for(START), r.output)
        self.assertTrue(self.started(r), r.output)
        # Two signals of one kind sent back to back may merge into one, and
        # a busy host may finish the orderly stop before a later one comes:
        # both are made pending while the router is stopped, and arrive
        # together when it goes on.
        r.signal(signal.SIGSTOP)
        r.signal(signal.SIGINT)
        r.signal(signal.SIGTERM)
        r.signal(signal.SIGCONT)
        self.assertEqual(r.wait(), 1, r.output)
        self.assertNotIn("] destroyed", r.output)

    def test_signal_during_start_up_still_starts_then_stops(self):
        # A FIFO as the configuration file holds start-up inside the
        # configuration search until the test feeds it.
        r = self.router()
        fifo = r.path("cwd/viderezedu.yaml")
        os.mkfifo(fifo)
        r.start()
        self.assert_catches(r, signal.SIGTERM)
        r.signal(signal.SIGTERM)  # its configuration is still unread
        r.feed_fifo(fifo, config(), until=START)
        self.assertEqual(r.wait(timeout=60), 0, r.output)
        self.assertInOrder(self.messages(r), [START, "] destroyed"])

    @staticmethod
    def bound_ports(r):
        """Local port to the number of UDP sockets bound to it."""
        ports = {}
        for line in r.ss_udp().splitlines():
            fields = line.split()
            if len(fields) >= 4:
                port = int(fields[3].rsplit(":", 1)[1])
                ports[port] = ports.get(port, 0) + 1
        return ports

    def test_descriptor_limit_serves_what_fits_in_routing_and_discovery_alike(self):
        warning = ("Serving all domains needs about 715 file descriptors, but the limit is {}: raise it "
                   "(ulimit -n, LimitNOFILE=) or some domains go unserved")
        cases = [
            # (descriptor limit, domain_filter, warned, domains served: "all", "some" or "none")
            (20, "all", True, "none"),
            (256, "all", True, "some"),
            (512, "all", True, "some"),
            (700, "all", True, "some"),
            (4096, "all", False, "all"),
            (256, "[0, 1]", False, "all"),
        ]
        for limit, domains, warned, served in cases:
            with self.subTest(limit=limit, domains=domains):
                r = self.router(env_config=config(domains=domains), nofile=limit).start()
                if served == "none":
                    self.assertEqual(r.wait(), 1, r.output[-4000:])
                    self.assertInOrder(self.messages(r), [
                        warning.format(limit),
                        f"No domain can be served: the file descriptor limit {limit} leaves no room for their sockets",
                        "Main  Failed to create OrvikDDS Routing Service"])
                    r.close()
                    continue
                self.assertTrue(r.wait_for("RSDP is created", timeout=120), r.output[-4000:])
                self.assertTrue(self.started(r), r.output[-4000:])
                ports = self.bound_ports(r)
                r.signal(signal.SIGTERM)
                self.assertEqual(r.wait(), 0, r.output[-4000:])
                self.assertEqual(warning.format(limit) in r.output, warned, r.output[-4000:])
                unserved = set(int(d) for d in re.findall(r"Domain (\d+) is not served", r.output))
                self.assertEqual(bool(unserved), served == "some", sorted(unserved))
                self.assertLess(len(unserved), 233)
                for d in range(233) if domains == "all" else (0, 1):
                    # The routing core's two sockets and the discovery
                    # participant's one for a served domain; for another at
                    # most an unrelated socket that took the port from the
                    # ephemeral range.
                    pair = (ports.get(7400 + 250 * d, 0), ports.get(7401 + 250 * d, 0))
                    if d in unserved:
                        self.assertLessEqual(max(pair), 1, f"domain {d}")
                    else:
                        self.assertEqual(pair, (2, 1), f"domain {d}")
                r.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
