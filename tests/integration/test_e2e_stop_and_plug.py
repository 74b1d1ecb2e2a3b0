"""End to end: a stop while a capture waits for a finger, a plug-in while the management server is
slow, a capture that has to set the scanner's clock, and what the plug-in pass does when the
scanner's tty comes and goes."""
import os
import re
import signal
import threading
import time
import unittest
import http.client

from capture_support import (UIDAI_KEY, GatedTwin, PidData, pid_options, wait_until_settled)
from sim.harness import Testbed, enter_private_network
from sim.scanner.twin import ScannerTwin

BUILD_DIR = os.environ.get("VELM_BINARY_DIR", "")
SERVICE = os.path.join(BUILD_DIR, "velm_rd_service_dev")


def setUpModule():
    if not os.path.exists(SERVICE):
        raise unittest.SkipTest("service not built: " + SERVICE)
    enter_private_network()


def check_clean_output(test, output):
    for marker in ("Sanitizer", "runtime error:"):
        test.assertNotIn(marker, output, output[-4000:])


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
        check_clean_output(self, output)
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


if __name__ == "__main__":
    unittest.main()
