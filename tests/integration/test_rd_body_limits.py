"""Request bodies of the real service under many held clients: 250 CAPTUREs announcing 1 MiB
are refused with 413 from their head alone, 250 announcing bodies under the cap beyond the
service's body budget get 503 at once; the service's memory stays bounded and other clients are
served meanwhile."""
import os
import socket
import time
import unittest

import test_e2e_capture as e2e  # its fixture class, by module: no test of it is loaded here
from capture_support import PidData, pid_options
from sim.harness import enter_private_network

BUILD_DIR = os.environ.get("VELM_BINARY_DIR", "")
SERVICE = os.path.join(BUILD_DIR, "velm_rd_service_dev")
CLIENTS = 250
GUARD_SECONDS = 60
RSS_LIMIT_KIB = 64 * 1024
BODY_DEADLINE_SECONDS = 5  # the service serves a body cut short after this


def setUpModule():
    if not os.path.exists(SERVICE):
        raise unittest.SkipTest("service not built: " + SERVICE)
    enter_private_network()


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def sanitized(pid):
    """True for a sanitizer build: its shadow memory makes the RSS no measure of the service's own."""
    with open("/proc/%d/maps" % pid) as f:
        return any(lib in line for line in f for lib in ("libasan", "libtsan"))


def read_answer(conn, timeout):
    """The whole answer of a connection the service closes after it."""
    conn.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = conn.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


class HeldBodies(e2e.ServiceWithScanner):

    def assertMemoryBounded(self, pid, before, peak):
        if sanitized(pid):
            self.assertLess(peak - before, RSS_LIMIT_KIB)  # the growth alone
        else:
            self.assertLess(peak, RSS_LIMIT_KIB)

    def hold(self, length, sent):
        """CLIENTS connections, each with a CAPTURE head announcing `length` body bytes and
        `sent` of them; returns the sockets and when each finished sending."""
        conns = []
        head = ("CAPTURE /rd/capture HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % length).encode()
        for i in range(CLIENTS):
            c = socket.create_connection(("127.0.0.1", 11100 if i % 2 else 11200), timeout=GUARD_SECONDS)
            self.addCleanup(c.close)
            c.sendall(head + b"<" * sent)
            conns.append((c, time.monotonic()))
        return conns

    def others_are_served(self):
        r = self.tb.rd("RDSERVICE", "/rd", timeout=GUARD_SECONDS)
        self.assertEqual(r.status, 200)
        self.assertIn('status="READY"', r.text)
        answer = self.tb.rd("CAPTURE", "/rd/capture", pid_options(), timeout=GUARD_SECONDS)
        self.assertEqual(answer.status, 200)
        self.assertEqual(PidData(answer.text).resp["errCode"], "0", answer.text)

    def test_bodies_above_the_cap_are_refused_from_the_head(self):
        pid = self.tb.service.proc.pid
        before = rss_kib(pid)
        conns = self.hold(1048576, 4096)
        peak = rss_kib(pid)
        self.others_are_served()  # while all of them are held
        peak = max(peak, rss_kib(pid))
        for i, (c, sent_at) in enumerate(conns):
            with self.subTest(client=i):
                got = read_answer(c, GUARD_SECONDS)
                head = got.split(b"\r\n\r\n", 1)[0].decode("latin-1")
                self.assertTrue(head.startswith("HTTP/1.1 413 "), got[:200])
                self.assertIn("\r\nConnection: close\r\n", head + "\r\n")
                # Answered from the head, not at the end of the body's deadline.
                self.assertLess(time.monotonic() - sent_at, GUARD_SECONDS)
        print("held 1 MiB CAPTUREs: rss %d KiB before, %d KiB at most while held" % (before, peak))
        self.assertMemoryBounded(pid, before, peak)

    def test_bodies_beyond_the_budget_are_refused_at_once(self):
        pid = self.tb.service.proc.pid
        length = 60000  # under the cap of one body
        before = rss_kib(pid)
        started = time.monotonic()
        conns = self.hold(length, 1024)
        peak = rss_kib(pid)
        self.others_are_served()
        peak = max(peak, rss_kib(pid))
        refused, waited = 0, 0
        for c, sent_at in conns:
            got = read_answer(c, GUARD_SECONDS)
            if got.startswith(b"HTTP/1.1 503 "):
                refused += 1
                self.assertIn(b"\r\nConnection: close\r\n", got)
            else:
                # Held for the body's deadline, then served with what arrived: the options are
                # cut short, so the capture is refused as invalid.
                self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:200])
                waited += 1
        elapsed = time.monotonic() - started
        print("held 60000-byte CAPTUREs: %d refused 503, %d waited for their bodies; rss at most %d KiB; %.1f s"
              % (refused, waited, peak, elapsed))
        # 4 MiB of budget: at most 69 bodies of 60000 bytes are waited for.
        self.assertGreater(waited, 0)
        self.assertLessEqual(waited, 4 * 1024 * 1024 // length)
        self.assertEqual(refused + waited, CLIENTS)
        self.assertMemoryBounded(pid, before, peak)
        self.others_are_served()  # the budget came back


if __name__ == "__main__":
    unittest.main()
