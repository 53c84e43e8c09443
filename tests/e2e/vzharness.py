"""Runs the built router inside a throwaway network and mount namespace.

Each Router gets its own `unshare --net --mount` with loopback and one veth
LAN (eth0 10.77.0.2/24, multicast routed to it), and an overlay over /etc so
that the system configuration paths can hold test files without touching
this machine's real /etc. Nothing reaches the host's interfaces.
"""
import errno
import os
import pty
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("VZ_BINARY", "")
IN_CI = os.environ.get("CI") == "true"
SANITIZER_MARKS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")

SETUP = r"""
set -e
mount -t overlay overlay -o lowerdir=/etc,upperdir="$VZ_TMP/etc-upper",workdir="$VZ_TMP/etc-work" /etc
mkdir -p /etc/vezivazu/zavaz /etc/viderezedu
[ -f "$VZ_TMP/sys-new.yaml" ] && cp "$VZ_TMP/sys-new.yaml" /etc/vezivazu/zavaz/viderezedu.yaml
[ -f "$VZ_TMP/sys-old.yaml" ] && cp "$VZ_TMP/sys-old.yaml" /etc/viderezedu/viderezedu.yaml
ip link set lo up
ip link add eth0 type veth peer name lan0
ip addr add 10.77.0.2/24 dev eth0
ip link set eth0 up
ip link set lan0 up
ip route add 224.0.0.0/4 dev eth0
ip route add default dev eth0
cd "$VZ_TMP/cwd"
[ -n "${VZ_NOFILE:-}" ] && ulimit -n "$VZ_NOFILE"
exec "$VZ_BINARY"
"""


def namespaces_available():
    if os.geteuid() != 0:
        return False
    r = subprocess.run(["unshare", "--net", "--mount", "true"], capture_output=True)
    return r.returncode == 0


class Router:
    """One router process. Files: cwd_config (viderezedu.yaml in the working
    directory), sys_new / sys_old (the two system paths), env_config (a file
    named by VIDEREZEDU_CONFIG; env_path overrides the variable's value),
    etc (name to text: files that shadow /etc's inside the namespace),
    nofile (the router's descriptor limit)."""

    def __init__(self, cwd_config=None, sys_new=None, sys_old=None, env_config=None, env_path=None, etc=None,
                 nofile=None):
        self.tmp = tempfile.mkdtemp(prefix="vz-e2e-")
        for d in ("etc-upper", "etc-work", "cwd"):
            os.makedirs(os.path.join(self.tmp, d))
        env = dict(os.environ)
        env.pop("VIDEREZEDU_CONFIG", None)
        env["VZ_TMP"] = self.tmp
        env["VZ_BINARY"] = BINARY
        if nofile is not None:
            env["VZ_NOFILE"] = str(nofile)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1")
        env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
        if cwd_config is not None:
            self._write("cwd/viderezedu.yaml", cwd_config)
        if sys_new is not None:
            self._write("sys-new.yaml", sys_new)
        if sys_old is not None:
            self._write("sys-old.yaml", sys_old)
        if env_config is not None:
            env["VIDEREZEDU_CONFIG"] = self._write("env.yaml", env_config)
        if env_path is not None:
            env["VIDEREZEDU_CONFIG"] = env_path
        for name, text in (etc or {}).items():
            self._write(os.path.join("etc-upper", name), text)
        self.env = env
        self.proc = None
        self.master = None
        self._slave = None
        self._reader = None
        self.output = ""

    def _write(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "wb" if isinstance(text, bytes) else "w") as f:
            f.write(text)
        return path

    def path(self, name):
        return os.path.join(self.tmp, name)

    def start(self):
        # A terminal on standard output makes the router's log line-buffered,
        # so the test sees each line as it is written.
        self.master, self._slave = pty.openpty()
        self.proc = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "--", "bash", "-c", SETUP],
            env=self.env, stdin=subprocess.DEVNULL, stdout=self._slave, stderr=self._slave, start_new_session=True)
        # A thread of its own reads the terminal as each line comes: a
        # stopping router lets go what a full terminal does not take within a
        # second, and a test busy elsewhere (a sleep, another row's router)
        # lost the last lines so. Our copy of the other end stays open, so the
        # terminal never reports the router gone before all it wrote is read.
        self._reader = threading.Thread(target=self._pump, daemon=True)
        self._reader.start()
        return self

    def _pump(self):
        quiet = 0
        while True:
            if select.select([self.master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                self.output += chunk.decode(errors="replace").replace("\r\n", "\n")
                quiet = 0
            elif self.proc.poll() is not None:
                # Gone, and nothing more came for half a second.
                quiet += 1
                if quiet >= 5:
                    return

    def _read(self):
        """Once the router has exited: returns when all it wrote is in output."""
        if self.proc is not None and self.proc.poll() is not None and self._reader is not None:
            self._reader.join(timeout=30)

    def wait_for(self, text, timeout=30.0):
        """True once text is in the output; reads at least once, so a
        timeout of 0 just checks what has arrived."""
        deadline = time.time() + timeout
        while True:
            exited = self.proc.poll() is not None
            self._read()
            if text in self.output:
                return True
            if exited or time.time() >= deadline:
                return False
            time.sleep(0.02)

    def feed_fifo(self, path, text, until, timeout=30.0):
        """Writes text to the FIFO at path each time a reader opens it, until
        `until` appears in the output or the router exits."""
        deadline = time.time() + timeout
        data = text.encode()
        while time.time() < deadline and self.proc.poll() is None and not self.wait_for(until, 0):
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as e:
                if e.errno != errno.ENXIO:  # no reader yet
                    raise
                time.sleep(0.01)
                continue
            try:
                os.set_blocking(fd, True)
                os.write(fd, data)
            except BrokenPipeError:
                pass  # the existence check closed its end without reading
            finally:
                os.close(fd)
            time.sleep(0.05)

    def signal(self, signo):
        os.kill(self.proc.pid, signo)

    def ss_udp(self):
        """Bound UDP sockets as `ss -uln` sees them inside the router's namespace."""
        r = subprocess.run(["nsenter", f"--net=/proc/{self.proc.pid}/ns/net", "ss", "-ulnH"],
                           capture_output=True, text=True, check=True)
        return r.stdout

    def wait(self, timeout=60.0):
        deadline = time.time() + timeout
        while self.proc.poll() is None and time.time() < deadline:
            self._read()
            time.sleep(0.02)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("router did not exit in time:\n" + self.output)
        self._read()
        return self.proc.returncode

    def lines(self):
        """Message texts: each line with its time, pid, tid and letter cut off."""
        out = []
        for line in self.output.splitlines():
            parts = line.split(" ", 5)
            if len(parts) == 6 and len(parts[4]) == 1:
                out.append((parts[4], parts[5][1:] if parts[5].startswith(" ") else parts[5]))
        return out

    def failure_text(self, tail=8000):
        """What to show when the router failed: a sanitizer's report first
        (it stops the router, and a long log would hide it), then the log's
        tail."""
        self._read()
        report = ""
        for mark in SANITIZER_MARKS:
            at = self.output.find(mark)
            if at >= 0:
                start = self.output.rfind("\n", 0, at) + 1
                report = self.output[start:start + 12000] + "\n--- log tail ---\n"
                break
        return report + self.output[-tail:]

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self._reader is not None:
            self._reader.join(timeout=30)
        if self.proc is not None and self.master is not None:
            os.close(self.master)
            if self._slave is not None:
                os.close(self._slave)
            self.master = None
        shutil.rmtree(self.tmp, ignore_errors=True)


def where_stuck(pid):
    """For a start that does not get on: each process from pid down (the
    namespace's shell, the commands it runs, the router) with its program,
    state, and each thread's kernel wait and stack."""
    text = []
    pids = [pid]
    while pids:
        p = pids.pop(0)
        try:
            exe = os.path.realpath(f"/proc/{p}/exe")
            with open(f"/proc/{p}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")[:200]
            text.append(f"pid {p} {exe}: {cmd}")
            for tid in sorted(os.listdir(f"/proc/{p}/task"), key=int):
                task = f"/proc/{p}/task/{tid}"
                with open(f"{task}/status") as f:
                    fields = dict(line.split(":", 1) for line in f if ":" in line)
                with open(f"{task}/wchan") as f:
                    wchan = f.read()
                try:
                    with open(f"{task}/stack") as f:
                        stack = f.read().replace("\n", " | ")
                except OSError:
                    stack = ""
                text.append(f"  thread {tid} {fields['Name'].strip()} {fields['State'].strip()} "
                            f"wchan {wchan} {stack}")
            if exe == os.path.realpath(BINARY) and shutil.which("gdb"):
                try:
                    bt = subprocess.run(["gdb", "-p", str(p), "-batch", "-ex", "thread apply all bt"],
                                        capture_output=True, text=True, timeout=120)
                    text.append(bt.stdout[-12000:])
                except subprocess.TimeoutExpired:
                    text.append("  (gdb took longer than 120 s)")
            with open(f"/proc/{p}/task/{p}/children") as f:
                pids += [int(c) for c in f.read().split()]
        except (FileNotFoundError, ProcessLookupError) as e:
            text.append(f"pid {p}: {e}")
    return "\n".join(text)


def restart_until_samples(test, old, how, start, counts, more, timeout):
    """Takes router `old` down, in order ("restart": its exit status must be
    0) or by SIGKILL ("kill"), starts it again with start() and waits until
    each of counts() (samples received) has grown by more than `more`.
    Returns the seconds from the start to then, or None after timeout."""
    if how == "kill":
        old.signal(signal.SIGKILL)
        old.wait()
        old.close()
    else:
        test.assertEqual(old.stop(), 0, old.failure_text())
    # Samples still in flight when the router went are not the flow coming back.
    time.sleep(0.5)
    before = [n + more for n in counts()]
    started = time.time()
    start()
    while time.time() - started < timeout:
        if all(n > b for n, b in zip(counts(), before)):
            return round(time.time() - started, 1)
        time.sleep(0.05)
    return None
