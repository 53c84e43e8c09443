"""Two DDS LANs (or up to eight: a to h) joined by a routed WAN, in
network namespaces made for one test run and removed afterwards, with a
router and DDS applications on each.

    <tag>-a-app1 10.101.0.11 -+                            +- <tag>-b-app1 10.102.0.11
    <tag>-a-app2 10.101.0.12 -+- <tag>-a-lan (br0)         |  <tag>-b-app2 10.102.0.12
    <tag>-a-rtr  10.101.0.2  -+        |                   +- <tag>-b-rtr  10.102.0.2
                                       +-- <tag>-wan --+- <tag>-b-lan (br0)
                           lan-a 10.101.0.254    lan-b 10.102.0.254

Every host calls its LAN interface eth0. Multicast stays on its own bridge
(the WAN namespace forwards unicast only, and this kernel has no multicast
routing), and the WAN forwards only router-to-router unicast, so DDS traffic
can cross only through the two routers. Nothing is made in, or routed to,
the namespace this runs in. Processes are started through `ip netns exec`
and tracked by PID; teardown ends those PIDs only.
"""
import itertools
import os
import pty
import re
import signal
import subprocess
import tempfile
import threading
import time

import vzharness

HERE = os.path.dirname(os.path.abspath(__file__))
CYCLONE_XML = os.path.join(HERE, "cyclonedds.xml")
LANS = {lan: 101 + i for i, lan in enumerate("abcdefgh")}
HOSTS = {"app1": 11, "app2": 12, "rtr": 2}
PREFIX = "vze2e"
_count = itertools.count()


def host_ip(lan, host):
    return f"10.{LANS[lan]}.0.{HOSTS[host]}"


def gw_ip(lan):
    return f"10.{LANS[lan]}.0.254"


def _run(*argv, check=True):
    return subprocess.run(argv, capture_output=True, text=True, check=check)


def _netns_list():
    return [line.split()[0] for line in _run("ip", "netns", "list").stdout.splitlines() if line.strip()]


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def remove_stale():
    """Deletes namespaces left by an earlier run of this harness that was
    killed before its teardown (its PID is in the name), when nothing runs
    in them any more."""
    for ns in _netns_list():
        m = re.match(PREFIX + r"(\d+)x\d+-", ns)
        if m and not _alive(int(m.group(1))) and not _run("ip", "netns", "pids", ns, check=False).stdout.strip():
            _run("ip", "netns", "del", ns, check=False)


class Lab:
    """The namespaces of one lab of the LANs named in `lans`. Use as a
    context manager, or call up() and down(); down() runs also after a
    failed up(). With sweep, up() first removes what killed runs of this
    harness left (see remove_stale); without, the lab touches only what it
    makes itself."""

    def __init__(self, lans="ab", sweep=True):
        self.lans, self.sweep = lans, sweep
        self.tag = f"{PREFIX}{os.getpid()}x{next(_count)}"
        self.made = []
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="vz-lan-")

    def ns(self, name):
        return f"{self.tag}-{name}"

    def __enter__(self):
        try:
            self.up()
        except BaseException:
            self.down()
            raise
        return self

    def __exit__(self, *exc):
        self.down()

    def _add(self, name):
        full = self.ns(name)
        _run("ip", "netns", "add", full)
        self.made.append(full)
        x = ["ip", "netns", "exec", full]
        _run(*x, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1",
             "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0")
        _run("ip", "-n", full, "link", "set", "lo", "up")
        return full

    def up(self):
        if self.sweep:
            remove_stale()
        wan = self._add("wan")
        _run("ip", "netns", "exec", wan, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        for lan in self.lans:
            sw = self._add(f"{lan}-lan")
            # br_netfilter, when the host has it loaded, would pass bridged frames through iptables.
            _run("ip", "netns", "exec", sw, "sh", "-c",
                 "for f in /proc/sys/net/bridge/bridge-nf-call-*; do [ -e $f ] && echo 0 > $f; done; true")
            # Snooping off: every port sees the LAN's multicast whatever the IGMP state.
            _run("ip", "-n", sw, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0", "stp_state", "0",
                 "forward_delay", "0")
            _run("ip", "-n", sw, "link", "set", "br0", "up")
            for host in HOSTS:
                n = self._add(f"{lan}-{host}")
                _run("ip", "link", "add", "eth0", "netns", n, "type", "veth", "peer", "name", host, "netns", sw)
                _run("ip", "-n", sw, "link", "set", host, "master", "br0", "up")
                _run("ip", "-n", n, "addr", "add", f"{host_ip(lan, host)}/24", "dev", "eth0")
                _run("ip", "-n", n, "link", "set", "eth0", "up")
                # Senders without IP_MULTICAST_IF need a route for the group: there is no default route.
                _run("ip", "-n", n, "route", "add", "224.0.0.0/4", "dev", "eth0")
            _run("ip", "link", "add", f"lan-{lan}", "netns", wan, "type", "veth", "peer", "name", "wan", "netns", sw)
            _run("ip", "-n", sw, "link", "set", "wan", "master", "br0", "up")
            _run("ip", "-n", wan, "addr", "add", f"{gw_ip(lan)}/24", "dev", f"lan-{lan}")
            _run("ip", "-n", wan, "link", "set", f"lan-{lan}", "up")
        pref = 100
        for lan in self.lans:
            for other in self.lans:
                if other == lan:
                    continue
                _run("ip", "-n", self.ns(f"{lan}-rtr"), "route", "add", f"10.{LANS[other]}.0.0/24", "via", gw_ip(lan))
                _run("ip", "-n", wan, "rule", "add", "pref", str(pref), "iif", f"lan-{lan}", "from",
                     host_ip(lan, "rtr"), "to", host_ip(other, "rtr"), "lookup", "main")
                pref += 1
        for lan in self.lans:
            _run("ip", "-n", wan, "rule", "add", "pref", "1000", "iif", f"lan-{lan}", "prohibit")
        return self

    def _wan_rule(self, x, y, verb, host):
        # Ahead of DirectWan's rules, which let hosts other than routers cross.
        _run("ip", "-n", self.ns("wan"), "rule", verb, "pref", "40", "iif", f"lan-{x}", "from", host_ip(x, host),
             "to", host_ip(y, host), "blackhole")

    def block(self, x, y, host="rtr"):
        """The WAN drops what router x (or another host of LAN x) sends the
        same host of LAN y, silently."""
        self._wan_rule(x, y, "add", host)

    def unblock(self, x, y, host="rtr"):
        self._wan_rule(x, y, "del", host)

    def cut(self, x, y, host="rtr"):
        """The WAN drops what routers x and y (or those hosts of theirs)
        send each other."""
        self.block(x, y, host)
        self.block(y, x, host)

    def heal(self, x, y, host="rtr"):
        self.unblock(x, y, host)
        self.unblock(y, x, host)

    def spawn(self, host, argv, env=None):
        """Starts argv in the namespace of host ("a-app1", "wan", ...); its
        output goes to a file of the lab."""
        e = dict(os.environ)
        e["CYCLONEDDS_URI"] = "file://" + CYCLONE_XML
        if env:
            e.update(env)
        path = os.path.join(self.tmp, f"{host}-{len(self.procs)}.out")
        # Read back through a description of its own (see output): seeking
        # the one the process writes through moves its write offset too, and
        # a line written meanwhile lands over earlier output.
        with open(path, "w") as out:
            p = subprocess.Popen(["ip", "netns", "exec", self.ns(host), *argv], env=e, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        p.out_path = path
        self.procs.append(p)
        return p

    def run(self, host, argv, timeout=60, env=None):
        """Runs argv to its end; returns (exit status, output)."""
        p = self.spawn(host, argv, env=env)
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop(p)
        return p.returncode, output(p)

    def router(self, lan, config):
        r = LanRouter(self.ns(f"{lan}-rtr"), config)
        self.procs.append(r)
        return r.start()

    @staticmethod
    def stop(p, sig=signal.SIGTERM, timeout=10):
        """Ends one process this lab started, by its PID."""
        if p.poll() is None:
            try:
                os.kill(p.pid, sig)
                p.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()
            except ProcessLookupError:
                pass
        return p.returncode

    def down(self):
        for p in self.procs:
            if isinstance(p, LanRouter):
                p.close()
            else:
                self.stop(p, signal.SIGKILL)
        self.procs = []
        for ns in reversed(self.made):
            _run("ip", "netns", "del", ns, check=False)
        self.made = []
        subprocess.run(["rm", "-rf", self.tmp], check=False)


def output(p):
    with open(p.out_path, errors="replace") as f:
        return f.read()


def direct_wan_env(peer):
    """Cyclone across the WAN without routers: unicast discovery of the peer
    application, no multicast."""
    return {"CYCLONEDDS_URI": "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface name=\"eth0\"/>"
                              "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
                              "<ParticipantIndex>auto</ParticipantIndex><Peers><Peer Address=\"" + peer +
                              "\"/></Peers></Discovery></Domain></CycloneDDS>"}


class DirectWan:
    """Lets `host` of LAN A and the same host of LAN B (or of the two LANs
    named by `lans`) reach each other across the WAN (routes and WAN rules),
    for applications that talk without routers; taken back at the end so
    that nothing else crosses but through the routers."""

    def __init__(self, lab, host="app1", lans="ab"):
        self.lab, self.host, self.lans = lab, host, lans

    def _apply(self, verb):
        x, y = self.lans
        for lan, other, pref in ((x, y, 50), (y, x, 51)):
            _run("ip", "-n", self.lab.ns(f"{lan}-{self.host}"), "route", verb, f"10.{LANS[other]}.0.0/24", "via",
                 gw_ip(lan))
            _run("ip", "-n", self.lab.ns("wan"), "rule", verb, "pref", str(pref), "iif", f"lan-{lan}", "from",
                 host_ip(lan, self.host), "to", host_ip(other, self.host), "lookup", "main")

    def __enter__(self):
        self._apply("add")
        return self

    def __exit__(self, *exc):
        self._apply("del")


class LanRouter(vzharness.Router):
    """The router binary on a lab host, its configuration in VIDEREZEDU_CONFIG.
    A thread drains its terminal all the time: a router whose log fills the
    terminal's buffer would block in its next log line."""

    def __init__(self, netns, config):
        super().__init__(env_config=config)
        self.netns = netns
        self._chunks = []
        self._lock = threading.Lock()
        self._drain = None

    def start(self):
        self.master, slave = pty.openpty()
        self.proc = subprocess.Popen(["ip", "netns", "exec", self.netns, vzharness.BINARY], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        self._drain = threading.Thread(target=self._drain_run, args=(self.master,), daemon=True)
        self._drain.start()
        return self

    def _drain_run(self, fd):
        while True:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # EIO once the router's side is closed, EBADF after close()
                return
            if not chunk:
                return
            with self._lock:
                self._chunks.append(chunk)

    def _read(self):
        with self._lock:
            data, self._chunks = b"".join(self._chunks), []
        if data:
            self.output += data.decode(errors="replace").replace("\r\n", "\n")

    def poll(self):
        return self.proc.poll()

    def stop(self, timeout=60.0):
        """Orderly stop; returns the exit status."""
        if self.proc.poll() is None:
            self.signal(signal.SIGTERM)
        rc = self.wait(timeout)
        self._drain.join(5)
        self._read()
        return rc

    def close(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self._drain is not None:
            self._drain.join(5)
        # Whole logs for a failure that only repeat runs on a busy host show.
        keep = os.environ.get("VZ_E2E_LOGS")
        if keep and self.proc is not None:
            self._read()
            os.makedirs(keep, exist_ok=True)
            with open(os.path.join(keep, f"{self.netns}-{self.proc.pid}.log"), "w") as f:
                f.write(self.output)
        super().close()


EXAMPLE = os.path.join(os.environ.get("VZ_SOURCE_DIR", os.path.join(HERE, "..", "..")), "examples", "viderezedu.yaml")


def router_config(name, peer, domains="all", compression=False, tx_limit=0, levels=None, level=None,
                  secure=None, bridge="non-secure", bridges=None, plain_too=False):
    """The example configuration made fit for a lab host: interface eth0, the
    non-secure channel on 7300, one non-secure bridge to the peer router's
    address (or one to each of a list of addresses). levels: [(rate, [patterns])...] turns on topic-name priority
    levels. bridges: [(address, None or {"key", "passphrase"})...] names plain and secure bridges of its
    own instead of peer and bridge. secure turns the secure channel on and the non-secure one off,
    unless plain_too."""
    # VZ_E2E_LEVEL: a failure seen only in repeated runs, logged in full.
    level = level or os.environ.get("VZ_E2E_LEVEL", "info")
    with open(EXAMPLE) as f:
        text = f.read()
    dom = domains if isinstance(domains, str) else "[" + ", ".join(str(d) for d in domains) + "]"
    prio = "  priority:\n    type: none\n"
    if levels:
        prio = "  priority:\n    type: topic_name\n    levels:\n"
        for rate, patterns in levels:
            prio += "      - patterns: [" + ", ".join(f'"{p}"' for p in patterns) + f"]\n        rate: {rate}\n"
    if bridges is not None:
        bridges_text = "bridging:\n" if bridges else ""
        for addr, sec in bridges:
            if sec is None:
                bridges_text += f"  - type: non-secure\n    name: {name}-to-{addr}\n    addr: {addr}\n    port: 7300\n"
            else:
                bridges_text += (f"  - type: secure\n    name: {name}-to-{addr}\n    addr: {addr}\n    port: 7301\n"
                                 f"    transport_security:\n      method: dtls-psk\n      material:\n"
                                 f"        key: {sec['key']}\n    passphrase: {sec['passphrase']}\n")
        bridges = bridges_text
    elif bridge == "non-secure":
        peers = peer if isinstance(peer, (list, tuple)) else [peer]
        names = [f"{name}-to-peer"] if len(peers) == 1 else [f"{name}-to-{p}" for p in peers]
        bridges = "bridging:\n" + "".join(f"  - type: non-secure\n    name: {n}\n    addr: {p}\n    port: 7300\n"
                                          for n, p in zip(names, peers))
    elif bridge is None:
        bridges = ""
    else:
        bridges = (f"bridging:\n  - type: secure\n    name: {name}-to-peer\n    addr: {peer}\n    port: 7301\n"
                   f"    transport_security:\n      method: dtls-psk\n      material:\n"
                   f"        key: {bridge['key']}\n    passphrase: {bridge['passphrase']}\n")
    text = re.sub(r"(?ms)^  priority:\n.*", lambda _: prio + bridges, text)
    # Each channel set whatever the example ships with.
    for channel, on in (("non_secure", secure is None or plain_too), ("secure", secure is not None)):
        text, n = re.subn(rf"(?m)^(      {channel}:\n(?:        #.*\n)*        enabled:) \w+",
                          lambda m: f"{m.group(1)} {str(on).lower()}", text)
        assert n == 1, channel
    if secure is not None:
        text, n = re.subn(r"(?m)^(            key:) .*$", lambda m: f"{m.group(1)} {secure['key']}", text, count=1)
        assert n == 1
        phrases = "".join(f"          - {p}\n" for p in secure["passphrases"])
        text, n = re.subn(r"(?m)^(        passphrase_set:\n)(          - .*\n)+", lambda m: m.group(1) + phrases, text)
        assert n == 1
    for key, value in (("name", name), ("interface", "eth0"), ("enable_compression", str(compression).lower()),
                       ("tx_limit", tx_limit), ("domain_filter", dom), ("level", level)):
        text, n = re.subn(rf"(?m)^(\s+{key}:) .*$", lambda m: f"{m.group(1)} {value}", text, count=1)
        assert n == 1, key
    return text


_PUB_LINE = re.compile(r"^\[\d+\] ([\d.]+) +([\d.]+)([kM]?)/s ", re.M)
_UNIT = {"": 1, "k": 1e3, "M": 1e6}


def pub_written(text):
    """Samples `ddsperf pub` wrote, from its own once-a-second rates: each
    rate over the time since the line before (the first from the start of
    its clock). A busy host writes fewer than the rate asked."""
    written, last = 0.0, 0.0
    for m in _PUB_LINE.finditer(text):
        at = float(m.group(1))
        written += float(m.group(2)) * _UNIT[m.group(3)] * (at - last)
        last = at
    return round(written)


_SUB_LINE = re.compile(r"^\[\d+\] [\d.]+ +size (\d+) total (\d+) lost (\d+) delta (\d+)")


def pub_rate(text, reports=3):
    """Samples a second `ddsperf pub` wrote: the median of its last reports."""
    rates = sorted(float(m.group(2)) * _UNIT[m.group(3)] for m in list(_PUB_LINE.finditer(text))[-reports:])
    return rates[len(rates) // 2] if rates else 0


def sub_counts(text):
    """(samples received, samples lost) from `ddsperf sub` output."""
    total = lost = 0
    for line in text.splitlines():
        m = _SUB_LINE.match(line)
        if m:
            total = max(total, int(m.group(2)))
            lost = max(lost, int(m.group(3)))
    return total, lost
