"""`make demo`: two LANs in network namespaces joined by a WAN that carries
only router-to-router traffic, a router on each LAN, a Cyclone DDS
publisher on LAN A and a subscriber on LAN B. Prints the samples per second
that reach LAN B and the routers' main log lines, then takes everything
down. Needs root; nothing touches this machine's own interfaces.

    python3 scripts/demo.py BINARY [SECONDS]
"""
import os
import re
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
os.environ["VZ_BINARY"] = os.path.abspath(sys.argv[1])
import vzlan  # noqa: E402
from vzlan import host_ip  # noqa: E402

# The router's lines about what it learns; its per-announcement "updated"
# lines would drown them.
SHOWN = re.compile(r"Main  |GDS has been created|Participant is (created|removed)|destroyed")
ANSI = re.compile(r"\x1b\[[0-9;]*m")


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
    with vzlan.Lab() as lab:
        routers = []
        for lan, other in (("a", "b"), ("b", "a")):
            cfg = vzlan.router_config(f"router-{lan}", host_ip(other, "rtr"), compression=True)
            routers.append((f"router {lan.upper()}", lab.router(lan, cfg), Tail()))
            print(f"demo: router {lan.upper()} on {host_ip(lan, 'rtr')}, bridged to {host_ip(other, 'rtr')}:7300")
        for _, r, _ in routers:
            r.wait_for("Main  Starting", 10)
        show_router_lines(routers)
        print(f"demo: ddsperf sub on LAN B ({host_ip('b', 'app1')}); ddsperf pub on LAN A "
              f"({host_ip('a', 'app1')}), 1 KiB samples at 1000 Hz for {seconds} s once matched", flush=True)
        sub = lab.spawn("b-app1", ["stdbuf", "-oL", "ddsperf", "-D", str(seconds + 30), "sub"])
        pub = lab.spawn("a-app1", ["ddsperf", "-Qminmatch:1", "-Qinitwait:20", "-D", str(seconds),
                                   "pub", "1000Hz", "size", "1k"])
        sub_tail = Tail()
        deadline = time.time() + seconds + 30
        while time.time() < deadline:
            show_router_lines(routers)
            for line in sub_tail.lines(vzlan.output(sub)):
                m = re.search(r"size (\d+) total (\d+) lost (\d+) delta (\d+)", line)
                if m:
                    print(f"  LAN B     | {m.group(4):>5} samples/s received ({m.group(2)} in all, "
                          f"{m.group(3)} lost)", flush=True)
            if pub.poll() is not None:
                time.sleep(1.0)
                break
            time.sleep(0.2)
        lab.stop(sub)
        total, lost = vzlan.sub_counts(vzlan.output(sub))
        print(f"demo: publisher exit status {pub.returncode}; LAN B received {total} samples, {lost} lost")
        for label, r, _ in routers:
            rc = r.stop()
            if rc != 0:
                print(f"demo: {label} exit status {rc}")
        show_router_lines(routers)
        print("demo: routers stopped; removing the namespaces", flush=True)
    print("demo: done")
    return 0 if pub.returncode == 0 and total > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
