"""End to end: a stop while a capture waits for a finger, a plug-in while the management server is
slow, a capture that has to set the scanner's clock, and where the PID request's random bytes
come from."""
import http.client
import signal
import threading
import time
import unittest

from capture_support import UIDAI_KEY, GatedTwin, PidData, check_no_sanitizer_report, pid_options, wait_until_settled
from sim.harness import Testbed
from test_e2e_capture import BUILD_DIR, ServiceWithScanner, setUpModule  # noqa: F401 (the module's set-up)


class StopDuringCapture(unittest.TestCase):
    def setUp(self):
        self.tb = Testbed(BUILD_DIR, twin_factory=lambda fd, **kw: GatedTwin(fd, **kw))
        self.addCleanup(self.tb.close)
        self.tb.start_server()
        self.twin = self.tb.plug()
        self.addCleanup(self.twin.release_captures)
        self.tb.start_service()
        self.tb.wait_for_port()
        wait_until_settled(self.tb)

    def test_sigterm_while_a_capture_waits_for_a_finger(self):
        service = self.tb.service
        answer = {}

        def client():
            try:
                answer["text"] = self.tb.rd("CAPTURE", "/rd/capture", pid_options(timeout="60000"), timeout=60).text
            except (OSError, http.client.HTTPException) as e:
                answer["closed"] = repr(e)

        self.twin.hold_captures()
        t = threading.Thread(target=client, daemon=True)
        t.start()
        self.assertTrue(self.twin.capture_arrived.wait(60), "the capture never reached the scanner")
        start = time.monotonic()
        service.proc.send_signal(signal.SIGTERM)
        # The stop must not wait for the finger (the twin holds the capture for up to 120 s).
        rc = service.proc.wait(timeout=10)
        elapsed = time.monotonic() - start
        print("stop during a capture: the process ended %.3f s after SIGTERM" % elapsed)
        rc = self.tb.stop_service()
        self.assertEqual(rc, 0)
        output = service.output()
        check_no_sanitizer_report(output)
        lines = output.splitlines()
        for line in ("STOPPING ALL THREADS", "CLOSING SERVER", "STOPPING RD SERVICE", "Stopping VELM RD Server...",
                     "VELM RD Server exited cleanly."):
            self.assertIn(line, lines)
        self.assertLess(lines.index("Stopping VELM RD Server..."), lines.index("VELM RD Server exited cleanly."))
        # The client got an error document or a closed connection, not a hang.
        t.join(30)
        self.assertFalse(t.is_alive(), "the capture client still waits")
        print("the capture client got: %s" % (answer.get("text") or answer.get("closed")))
        if "text" in answer:
            self.assertRegex(answer["text"], r'errCode="[1-9][0-9]*"')
        else:
            self.assertIn("closed", answer)


class SlowServerAtPlugIn(unittest.TestCase):
    """The plug-in pass waits on the management server without holding the scanner."""

    def setUp(self):
        self.tb = Testbed(BUILD_DIR)
        self.addCleanup(self.tb.close)
        self.server = self.tb.start_server()
        # A service that has served this scanner before: registered, with the UIDAI keys stored.
        self.twin = self.tb.plug()
        self.tb.start_service()
        self.tb.wait_for_port()
        wait_until_settled(self.tb)
        mark = self.tb.service.line_count()
        self.tb.unplug()
        self.tb.service.wait_for_line(r"^Notification: Device disconnected\.$", start=mark)

    def tearDown(self):
        service = self.tb.service
        self.assertEqual(self.tb.stop_service(), 0)
        check_no_sanitizer_report(service.output())

    def test_registered_scanner_is_ready_while_the_server_is_slow(self):
        delay = 20
        self.server.set_fault("*", "delay", seconds=delay)
        mark = self.tb.service.line_count()
        start = time.monotonic()
        twin = self.tb.plug(twin=self.twin)
        # Bounded well below the server's delay: a pass that held the scanner across its server
        # exchange would answer USED until the delay had passed.
        self.tb.wait_for(lambda: self.tb.status() == "READY", timeout=delay / 2, interval=0.05, what="READY")
        ready = time.monotonic() - start
        r = self.tb.rd("CAPTURE", "/rd/capture", pid_options(posh="RIGHT_INDEX"))
        captured = time.monotonic() - start
        print("server delaying %d s: READY %.2f s and a capture done %.2f s after plug-in" % (delay, ready, captured))
        pd = PidData(r.text)
        self.assertEqual(pd.resp["errCode"], "0", r.text[:300])
        _, block = pd.open(UIDAI_KEY["P"])
        self.assertEqual(block, twin.pids[-1]["block"])
        # All of it while the pass's key download was still waiting for the server.
        self.assertTrue(any(q["path"].endswith("/CertFetcher.asmx") for q in self.server.requests()))
        later = "\n".join(self.tb.service.lines[mark:])
        self.assertNotIn("Notification: UIDAI Certificates downloaded", later)
        self.assertNotIn("Notification: Device is registered with UIDAI.", later)


class TickingTwin(GatedTwin):
    """A scanner whose clock, from drift() until it is set, moves on by a second between two
    readings: every reading of it lands in a new second."""

    ticking = False

    def drift(self, seconds):
        self.shift_clock(seconds)
        self.ticking = True

    def _cmd_GetTime(self, payload, entry):
        reply = super()._cmd_GetTime(payload, entry)
        if self.ticking:
            self.shift_clock(1)
        return reply

    def _cmd_SetTime(self, payload, entry):
        reply = super()._cmd_SetTime(payload, entry)
        self.ticking = False
        return reply


def clock_seeded_bytes(first, last, draws=12):
    """Every run of four low bytes of the standard generator seeded with a second in [first, last]."""
    import ctypes
    import ctypes.util
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    runs = set()
    for seed in range(first, last + 1):
        libc.srand(ctypes.c_uint(seed))
        values = bytes(libc.rand() & 0xFF for _ in range(draws))
        runs.update(values[i:i + 4] for i in range(draws - 3))
    return runs


class ClockAndRandomSource(ServiceWithScanner):
    twin_class = TickingTwin

    def capture_and_open(self):
        r = self.tb.rd("CAPTURE", "/rd/capture", pid_options(posh="RIGHT_INDEX"))
        pd = PidData(r.text)
        self.assertEqual(pd.resp["errCode"], "0", r.text[:300])
        _, block = pd.open(UIDAI_KEY["P"])
        self.assertEqual(block, self.twin.pids[-1]["block"])

    def test_capture_sets_a_clock_an_hour_off_whatever_second_it_lands_in(self):
        on_time = self.twin.clock_offset_seconds()  # the service's local time, as the pass set it
        self.twin.drift(3600)
        mark = len(self.twin.received())
        self.capture_and_open()
        sent = [e for e in self.twin.received()[mark:] if e.get("command") == "VELM_SetTime"]
        self.assertEqual(len(sent), 1)
        self.assertTrue(sent[0].get("ok"), sent[0])
        self.assertLess(abs(self.twin.clock_offset_seconds() - on_time), 60)

    def test_pid_random_bytes_do_not_come_from_the_clock(self):
        mark = len(self.twin.received())
        first = int(time.time())
        for _ in range(3):
            self.capture_and_open()
        last = int(time.time())
        randoms = [bytes.fromhex(e["plain"])[:4] for e in self.twin.received()[mark:]
                   if e.get("command") == "VELM_GeneratePID"]
        self.assertEqual(len(randoms), 3)
        self.assertEqual(len(set(randoms)), 3, randoms)
        predictable = clock_seeded_bytes(first - 5, last + 5)
        self.assertFalse([r.hex() for r in randoms if r in predictable])


if __name__ == "__main__":
    unittest.main()
