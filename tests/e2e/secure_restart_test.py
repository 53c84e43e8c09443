"""The secure channel when a router dies without a word (SIGKILL) and comes
back, while datagrams with forged sources flood the secure port of router B
(vzjunk.py from B's LAN): router A holds a secure bridge to B (secure_test.py)."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import secure_test  # noqa: E402
import vzlan  # noqa: E402
from crossing_test import rtr  # noqa: E402

JUNK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vzjunk.py")
JUNK_RATE = 1000  # forged datagrams per second
SECURE_PORT = 7301
SILENCE_LIMIT = 10  # seconds a server-side session waits for a silent peer
LINKED_B = "SEND RSMSG_TYPE_HELLO_RES to GDS(router-a)"
GONE_B = ("Remote Secure GDS(router-a) is disconnected. Removing disconnected GDS...", "GDS[router-a] is destroyed")


def threads_and_fds(r):
    pid = r.proc.pid
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def eventually(pred, timeout):
    deadline = time.time() + timeout
    while not pred() and time.time() < deadline:
        time.sleep(0.1)
    return pred()


class SecureRestartTest(secure_test.SecureLab):
    def junk(self, seconds):
        """Forged datagrams to B's secure port from B's LAN, for at most `seconds`."""
        p = self.lab.spawn("b-app1", ["python3", JUNK, rtr("b"), str(SECURE_PORT), str(JUNK_RATE), str(seconds)])
        self.assertTrue(self._wait_output(p, "flooding"), vzlan.output(p))
        return p

    def wait_line(self, r, line, timeout, mark=0):
        deadline = time.time() + timeout
        while line not in r.output[mark:] and time.time() < deadline:
            r.wait_for("\n", 0.2)
        return line in r.output[mark:]

    def test_link_comes_back_after_the_far_router_is_killed_during_a_junk_flood(self):
        ra, rb = self.pair()
        self.assertTrue(ra.wait_for(secure_test.LINKED, secure_test.LINK_WAIT), ra.output[-5000:])
        flood = self.junk(120)
        # B dies and comes back under the flood; A finds its hellos
        # unanswered and connects again, from a new port.
        self.kill(rb)
        rb = self.start("b", passphrases=("other-phrase", secure_test.PASS))
        t0 = time.time()
        self.assertTrue(self.wait_line(rb, LINKED_B, secure_test.LINK_WAIT + 10), rb.output[-5000:])
        print(f"relinked {time.time() - t0:.1f} s after the restart under the flood", file=sys.stderr)
        self.crosses("a")
        self.crosses("b")
        # Not one forged source got a handshake, so none ran out of room.
        self.assertNotIn("No room for a new session", rb.output)
        # The flood leaves nothing behind in B.
        before = threads_and_fds(rb)
        self.lab.stop(flood)
        print(vzlan.output(flood).strip().splitlines()[-1:], file=sys.stderr)
        self.assertTrue(eventually(lambda: all(n <= m for n, m in zip(threads_and_fds(rb), before)), 10),
                        (threads_and_fds(rb), before))

    def test_server_side_lets_a_killed_peer_go_and_it_links_again_from_a_new_port(self):
        ra, rb = self.pair()
        self.assertTrue(ra.wait_for(secure_test.LINKED, secure_test.LINK_WAIT), ra.output[-5000:])
        self.assertTrue(self.wait_line(rb, LINKED_B, secure_test.LINK_WAIT), rb.output[-5000:])
        linked = threads_and_fds(rb)
        flood = self.junk(120)
        mark = len(rb.output)
        self.kill(ra)
        t0 = time.time()
        for line in GONE_B:
            self.assertTrue(self.wait_line(rb, line, SILENCE_LIMIT + 10, mark), rb.output[-5000:])
        gone = time.time() - t0
        print(f"B let the killed peer go after {gone:.1f} s", file=sys.stderr)
        self.assertGreaterEqual(gone, SILENCE_LIMIT - 2)  # A's last hello came up to a second before the kill
        self.assertIn("Peer silent for", rb.output[mark:])
        # Its session, data space, transmit thread and descriptors are gone.
        self.assertTrue(eventually(lambda: all(n < m for n, m in zip(threads_and_fds(rb), linked)), 10),
                        (threads_and_fds(rb), linked))
        # A restarted from a new port links again and traffic crosses.
        mark = len(rb.output)
        ra = self.start("a", bridge={"key": secure_test.KEY, "passphrase": secure_test.PASS})
        self.assertTrue(ra.wait_for(secure_test.LINKED, secure_test.LINK_WAIT), ra.output[-5000:])
        self.assertTrue(self.wait_line(rb, LINKED_B, secure_test.LINK_WAIT, mark), rb.output[-5000:])
        self.crosses("a")
        self.lab.stop(flood)


if __name__ == "__main__":
    unittest.main(verbosity=2)
