"""`make demo`: two LANs in network namespaces joined by a WAN that carries
only router-to-router traffic, a router on each LAN, a Cyclone DDS
publisher on LAN A and a subscriber on LAN B. Prints the samples per second
that reach LAN B and when each router starts, links to its peer and stops;
its last lines say what crossed, how fast, and what was lost. Every line the
routers wrote goes to a file beside the build (named at the end). Takes
everything down. Needs root; nothing touches this machine's own interfaces.

    python3 scripts/demo.py BINARY [SECONDS]
"""
import os
import re
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
os.environ["VZ_BINARY"] = os.path.abspath(sys.argv[1])
# Beside the build the binary comes from: build/release/demo-routers.log.
LOG = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[1]))), "demo-routers.log")
import vzlan  # noqa: E402
from vzlan import host_ip  # noqa: E402

# The routers' start, link and stop on the terminal; what they learn goes to the log file.
SHOWN = re.compile(r"Main  (Starting|.*stopped)|GDS at .* is router ")
ANSI = re.compile(r"\x1b\[[0-9;]*m")
SIZE = 1024


class Tail:
    """New complete lines of a growing text."""

    def __init__(self):
        self.done = 0

    def lines(self, text):
        end = text.rfind("\n") + 1
        new, self.done = text[self.done:end], max(self.done, end)
        return new.splitlines()


def show_router_lines(routers):
    for label, r, tail in routers:
        r.wait_for("\n", 0)
        for line in tail.lines(r.output):
            parts = ANSI.sub("", line).split(" ", 5)
            if len(parts) == 6 and SHOWN.search(parts[5]):
                text = re.sub(r" PORT_MM.*", ")", parts[5].strip())  # the locator ports add little here
                print(f"  {label} | {parts[1]} {text}", flush=True)


def main():
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    if os.geteuid() != 0:
        sys.exit("demo: needs root to make network namespaces")
    print("demo: LAN A 10.101.0.0/24 and LAN B 10.102.0.0/24, each in network namespaces, joined by a\n"
          "      WAN that forwards only router-to-router unicast; DDS multicast never leaves its LAN.", flush=True)
    with vzlan.Lab(sweep=False) as lab:  # a shared host may run other labs
        routers = []
        for lan, other in (("a", "b"), ("b", "a")):
            cfg = vzlan.router_config(f"router-{lan}", host_ip(other, "rtr"), compression=True)
            routers.append((f"router {lan.upper()}", lab.router(lan, cfg), Tail()))
            print(f"demo: router {lan.upper()} on {host_ip(lan, 'rtr')}, bridged to {host_ip(other, 'rtr')}:7300")
        for _, r, _ in routers:
            r.wait_for("Main  Starting", 10)
        show_router_lines(routers)
        print(f"demo: ddsperf sub on LAN B ({host_ip('b', 'app1')}); ddsperf pub on LAN A "
              f"({host_ip('a', 'app1')}), {SIZE} B samples at 1000 Hz for {seconds} s once matched", flush=True)
        sub = lab.spawn("b-app1", ["stdbuf", "-oL", "ddsperf", "-D", str(seconds + 30), "sub"])
        pub = lab.spawn("a-app1", ["ddsperf", "-Qminmatch:1", "-Qinitwait:20", "-D", str(seconds),
                                   "pub", "1000Hz", "size", str(SIZE)])
        sub_tail, rates = Tail(), []
        deadline = time.time() + seconds + 30
        while time.time() < deadline:
            show_router_lines(routers)
            for line in sub_tail.lines(vzlan.output(sub)):
                m = re.search(r"size (\d+) total (\d+) lost (\d+) delta (\d+)", line)
                if m:
                    rates.append(int(m.group(4)))
                    print(f"  LAN B     | {m.group(4):>5} samples/s received ({m.group(2)} in all, "
                          f"{m.group(3)} lost)", flush=True)
            if pub.poll() is not None:
                time.sleep(1.0)
                break
            time.sleep(0.2)
        lab.stop(sub)
        total, lost = vzlan.sub_counts(vzlan.output(sub))
        for label, r, _ in routers:
            rc = r.stop()
            if rc != 0:
                print(f"demo: {label} exit status {rc}")
        show_router_lines(routers)
        logged = write_router_log(routers)
        print("demo: routers stopped; removing the namespaces", flush=True)
    # The seconds samples arrived in, less the first and last (partial) ones.
    busy = [r for r in rates if r > 0]
    steady = busy[1:-1] if len(busy) > 2 else busy
    rate = sum(steady) / len(steady) if steady else 0
    ok = pub.returncode == 0 and total > 0
    print(f"demo: the routers' {logged} log lines are in {LOG}")
    if pub.returncode != 0:
        print(f"demo: the publisher ended with exit status {pub.returncode}")
    print(f"demo: crossed: {total} samples of {SIZE} B from LAN A to LAN B through two routers, in {len(busy)} s")
    print(f"demo: rate:    {rate:.0f} samples/s, {rate * SIZE * 8 / 1e6:.1f} Mb/s of payload")
    print(f"demo: lost:    {lost} samples ({100 * lost / (total + lost) if total + lost else 0:.2f} %)"
          f"{'' if ok else '; the demo FAILED'}")
    return 0 if ok else 1


def write_router_log(routers):
    """Every line each router wrote, in one file; the number of lines."""
    n = 0
    with open(LOG, "w") as f:
        for label, r, _ in routers:
            lines = ANSI.sub("", r.output).splitlines()
            f.write(f"==== {label}: {len(lines)} lines\n")
            f.writelines(line + "\n" for line in lines)
            n += len(lines)
    return n


if __name__ == "__main__":
    sys.exit(main())
