"""`make install` into a scratch DESTDIR: the binary lands where the systemd
unit in examples/ starts it, the configuration directory the router reads
holds the example file, and a configuration already there is kept. The
install is of the build under test (INSTALL_FROM), so nothing is rebuilt;
nothing is started."""
import filecmp
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("VZ_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("VZ_BUILD_DIR", "")
BINARY = os.environ.get("VZ_BINARY", "")
UNIT = os.path.join(SOURCE_DIR, "examples", "viderezedu.service")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "viderezedu.yaml")
CONFIG = "/etc/vezivazu/zavaz/viderezedu.yaml"


def unit_setting(key):
    """The value of the unit's first `key=` line."""
    with open(UNIT) as f:
        for line in f:
            if line.startswith(key + "="):
                return line.strip().split("=", 1)[1]
    return None


def make_install(destdir, prefix=None):
    """Runs the Makefile's install step alone; (exit status, output)."""
    args = ["make", "--no-print-directory", "-C", SOURCE_DIR, "-o", "build", "-o", "deps", "install",
            f"INSTALL_FROM={BUILD_DIR}", f"DESTDIR={destdir}"]
    if prefix is not None:
        args.append(f"PREFIX={prefix}")
    r = subprocess.run(args, capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout + r.stderr


# name, PREFIX (None: the Makefile's default), a configuration there before
# the install (None: none), where the binary must land.
ROWS = [
    ("default prefix", None, None, "/usr/local/bin/viderezedu"),
    ("another prefix", "/opt/vz", None, "/opt/vz/bin/viderezedu"),
    ("configuration already there", None, "version: 2\n# the operator's own\n", "/usr/local/bin/viderezedu"),
]


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BUILD_DIR and BINARY, "VZ_BUILD_DIR and VZ_BINARY come from CTest")
        self.dest = tempfile.mkdtemp(prefix="vz-install-")
        self.addCleanup(shutil.rmtree, self.dest, True)

    def test_rows(self):
        for name, prefix, existing, binary in ROWS:
            with self.subTest(name):
                dest = os.path.join(self.dest, name.replace(" ", "-"))
                config = dest + CONFIG
                if existing is not None:
                    os.makedirs(os.path.dirname(config))
                    with open(config, "w") as f:
                        f.write(existing)
                status, out = make_install(dest, prefix)
                self.assertEqual(status, 0, out)
                installed = dest + binary
                self.assertTrue(os.path.isfile(installed) and os.access(installed, os.X_OK), out)
                self.assertTrue(filecmp.cmp(installed, BINARY, shallow=False), out)
                if prefix is None:
                    # What the unit starts is exactly what was installed.
                    self.assertEqual(unit_setting("ExecStart"), binary)
                self.assertEqual(unit_setting("Environment"), f"VIDEREZEDU_CONFIG={CONFIG}")
                self.assertTrue(os.path.isfile(config), out)
                if existing is None:
                    self.assertTrue(filecmp.cmp(config, EXAMPLE, shallow=False))
                    # It holds the channel's key and passphrases.
                    self.assertEqual(os.stat(config).st_mode & 0o077, 0)
                else:
                    with open(config) as f:
                        self.assertEqual(f.read(), existing)

    def test_systemd_accepts_the_unit_over_the_install(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("no systemd-analyze")
        status, out = make_install(self.dest)
        self.assertEqual(status, 0, out)
        # The unit as the README installs it, beside the system's own units
        # it is ordered against, all under the scratch root.
        units = os.path.join(self.dest, "etc", "systemd", "system")
        os.makedirs(units)
        shutil.copy(UNIT, units)
        if os.path.isdir("/lib/systemd/system"):
            shutil.copytree("/lib/systemd/system", os.path.join(self.dest, "lib", "systemd", "system"),
                            symlinks=True)
        r = subprocess.run([analyze, "verify", f"--root={self.dest}", os.path.join(units, "viderezedu.service")],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
