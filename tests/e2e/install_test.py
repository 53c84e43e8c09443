"""`make install` into a scratch DESTDIR: the binary lands where the installed
systemd unit starts it, the unit runs it unprivileged and sandboxed, the
configuration directory the router reads holds the example file, and a
configuration already there is kept with the new example beside it;
`make uninstall` then removes what the install put and nothing else. The
install is of the build under test (INSTALL_FROM), so nothing is rebuilt;
nothing is started."""
import filecmp
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vzharness  # noqa: E402

SOURCE_DIR = os.environ.get("VZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("VZ_BUILD_DIR", "")
BINARY = os.environ.get("VZ_BINARY", "")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "viderezedu.yaml")
CONFIG = "/etc/vezivazu/zavaz/viderezedu.yaml"
UNIT = "/usr/local/lib/systemd/system/viderezedu.service"


def unit_setting(unit, key):
    """The value of the unit's last `key=` line (the one systemd keeps)."""
    value = None
    with open(unit) as f:
        for line in f:
            if line.startswith(key + "="):
                value = line.strip().split("=", 1)[1]
    return value


def make(target, destdir, *settings):
    """Runs the Makefile's install or uninstall step alone; (exit status, output)."""
    args = ["make", "--no-print-directory", "-C", SOURCE_DIR, "-o", "build", "-o", "deps", target,
            f"INSTALL_FROM={BUILD_DIR}", f"DESTDIR={destdir}", *settings]
    r = subprocess.run(args, capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


def make_install(destdir, *settings):
    return make("install", destdir, *settings)


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


# name, make settings, a configuration there before the install (None:
# none), where the binary and the unit must land.
ROWS = [
    ("default prefix", (), None, "/usr/local/bin/viderezedu", UNIT),
    ("another prefix", ("PREFIX=/opt/vz",), None, "/opt/vz/bin/viderezedu",
     "/opt/vz/lib/systemd/system/viderezedu.service"),
    ("another unit folder", ("UNITDIR=/etc/systemd/system",), None, "/usr/local/bin/viderezedu",
     "/etc/systemd/system/viderezedu.service"),
    ("configuration already there", (), "version: 2\n# the operator's own\n", "/usr/local/bin/viderezedu", UNIT),
]

# What the unit runs the router with: an unprivileged user of its own, no
# capabilities, a read-only system, and the configuration (readable by root
# alone) handed over as a credential.
SANDBOX = [
    ("DynamicUser", "yes"),
    ("User", None),
    ("CapabilityBoundingSet", ""),
    ("AmbientCapabilities", ""),
    ("NoNewPrivileges", "yes"),
    ("ProtectSystem", "strict"),
    ("ProtectHome", "yes"),
    ("PrivateTmp", "yes"),
    ("PrivateDevices", "yes"),
    ("RestrictAddressFamilies", "AF_INET AF_UNIX"),
    ("LoadCredential", f"viderezedu.yaml:{CONFIG}"),
    ("Environment", "VIDEREZEDU_CONFIG=%d/viderezedu.yaml"),
]
# `systemd-analyze security` grades exposure from 0 to 10; 5 and up is "MEDIUM" or worse.
EXPOSURE_CEILING = 2.5


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BUILD_DIR and BINARY, "VZ_BUILD_DIR and VZ_BINARY come from CTest")
        self.dest = tempfile.mkdtemp(prefix="vz-install-")
        self.addCleanup(shutil.rmtree, self.dest, True)

    def test_rows(self):
        for name, settings, existing, binary, unit in ROWS:
            with self.subTest(name):
                dest = os.path.join(self.dest, name.replace(" ", "-"))
                config = dest + CONFIG
                if existing is not None:
                    os.makedirs(os.path.dirname(config))
                    with open(config, "w") as f:
                        f.write(existing)
                status, out = make_install(dest, *settings)
                self.assertEqual(status, 0, out)
                installed = dest + binary
                self.assertTrue(os.path.isfile(installed) and os.access(installed, os.X_OK), out)
                self.assertTrue(filecmp.cmp(installed, BINARY, shallow=False), out)
                # What the unit starts is exactly what was installed.
                self.assertTrue(os.path.isfile(dest + unit), out)
                self.assertEqual(unit_setting(dest + unit, "ExecStart"), binary)
                self.assertTrue(os.path.isfile(config), out)
                beside = config + ".example"
                if existing is None:
                    self.assertTrue(filecmp.cmp(config, EXAMPLE, shallow=False))
                    self.assertFalse(os.path.exists(beside))
                else:
                    with open(config) as f:
                        self.assertEqual(f.read(), existing)
                    # The new example beside the kept configuration.
                    self.assertTrue(os.path.isfile(beside) and filecmp.cmp(beside, EXAMPLE, shallow=False), out)
                # What the install wrote holds (or shows where to put) the
                # channel's key and passphrases: readable by root alone.
                self.assertEqual(os.stat(beside if existing else config).st_mode & 0o077, 0)

                status, out = make("uninstall", dest, *settings)
                self.assertEqual(status, 0, out)
                left = files_under(dest)
                if existing is None:
                    self.assertEqual(left, [], out)
                else:
                    # The operator's edited configuration stays, alone.
                    self.assertEqual(left, [CONFIG.lstrip("/")], out)
                    with open(config) as f:
                        self.assertEqual(f.read(), existing)

    def test_uninstall_leaves_what_it_did_not_install(self):
        # A neighbour in the same folders, and no install at all: uninstall
        # removes nothing it did not put, and succeeds.
        others = [os.path.join(self.dest, "usr/local/bin/other"),
                  os.path.join(self.dest, "usr/local/lib/systemd/system/other.service"),
                  os.path.join(self.dest, "etc/vezivazu/zavaz/notes.txt")]
        for path in others:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write("not the router's\n")
        status, out = make_install(self.dest)
        self.assertEqual(status, 0, out)
        for _ in range(2):
            status, out = make("uninstall", self.dest)
            self.assertEqual(status, 0, out)
            self.assertEqual(files_under(self.dest), sorted(os.path.relpath(p, self.dest) for p in others), out)

    def test_unit_runs_the_router_unprivileged_and_sandboxed(self):
        status, out = make_install(self.dest)
        self.assertEqual(status, 0, out)
        unit = self.dest + UNIT
        for key, value in SANDBOX:
            with self.subTest(key):
                self.assertEqual(unit_setting(unit, key), value)
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("no systemd-analyze")
        r = subprocess.run([analyze, "security", "--offline=true", f"--root={self.dest}", unit],
                           capture_output=True, text=True, timeout=120)
        m = re.search(r"Overall exposure level for viderezedu.service: ([\d.]+)", r.stdout + r.stderr)
        self.assertIsNotNone(m, r.stdout + r.stderr)
        self.assertLess(float(m.group(1)), EXPOSURE_CEILING, r.stdout)

    def test_systemd_accepts_the_unit_over_the_install(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("no systemd-analyze")
        status, out = make_install(self.dest)
        self.assertEqual(status, 0, out)
        # The unit where the install put it, beside the system's own units
        # it is ordered against, all under the scratch root.
        if os.path.isdir("/lib/systemd/system"):
            shutil.copytree("/lib/systemd/system", os.path.join(self.dest, "lib", "systemd", "system"),
                            symlinks=True)
        r = subprocess.run([analyze, "verify", f"--root={self.dest}", self.dest + UNIT],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


# Runs the router as the unit does: a user of no account's, no capabilities
# in any set, no new privileges.
UNPRIVILEGED = """#!/bin/sh
exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --ambient-caps=-all \\
  --bounding-set=-all --no-new-privs "$0.real"
"""


class UnprivilegedTest(unittest.TestCase):
    def test_the_router_serves_without_privileges(self):
        if not vzharness.namespaces_available() or shutil.which("setpriv") is None:
            self.skipTest("needs root, namespaces and setpriv")
        # The example's placeholder secrets are refused: secrets of its own.
        with open(EXAMPLE) as f:
            text = f.read().replace("change-this-pre-shared-key", "install-test-psk-7Hq2").replace(
                "change-this-passphrase", "install-test-phrase")
        r = vzharness.Router(env_config=text)
        self.addCleanup(r.close)
        # What runs as nobody must reach its configuration and binary.
        for path in (r.tmp, r.path("cwd")):
            os.chmod(path, 0o755)
        os.chmod(r.path("env.yaml"), 0o644)
        os.symlink(BINARY, r.path("viderezedu.real"))
        wrapper = r._write("viderezedu", UNPRIVILEGED)
        os.chmod(wrapper, 0o755)
        r.env["VZ_BINARY"] = wrapper
        r.start()
        self.assertTrue(r.wait_for("RSDP is created", 60), r.failure_text())
        with open(f"/proc/{r.proc.pid}/status") as f:
            status = dict(line.split(":", 1) for line in f.read().splitlines() if ":" in line)
        self.assertEqual(status["Uid"].split()[0], "65534")
        self.assertEqual(int(status["CapEff"], 16), 0)
        # Every socket of the start opened: no error line, and an orderly stop.
        errors = [text for level, text in r.lines() if level in "EF"]
        self.assertEqual(errors, [], r.failure_text())
        r.signal(signal.SIGTERM)
        self.assertEqual(r.wait(), 0, r.failure_text())
        self.assertIn("OrvikDDS Routing Service stopped", r.output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
