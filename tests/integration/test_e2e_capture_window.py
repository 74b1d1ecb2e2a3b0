"""End to end: captures whose window, as the client asked for it in PidOptions, runs longer than
the scanner link's default wait for a capture reply. The scanner twin models the window: it waits
for the finger for as long as the request says and answers CAPTURE_TIMEOUT when the window ends
without one."""
import time
import unittest

from capture_support import UIDAI_KEY, PidData, capture_requests, error_document, pid_options
from test_e2e_capture import SERIAL, ServiceWithScanner, setUpModule  # noqa: F401 (the module's set-up)


class CaptureWindowEndToEnd(ServiceWithScanner):

    def timed_capture(self, body):
        start = time.monotonic()
        r = self.tb.rd("CAPTURE", "/rd/capture", body, timeout=120)
        elapsed = time.monotonic() - start
        self.assertEqual(r.status, 200, r.text)
        return r.text, elapsed

    def assert_opens(self, text):
        pd = PidData(text)
        self.assertEqual(pd.resp["errCode"], "0", text[:300])
        _, block = pd.open(UIDAI_KEY["P"])
        self.assertEqual(block, self.twin.pids[-1]["block"])

    def test_finger_placed_late_in_a_long_window(self):
        mark = len(self.twin.received())
        self.twin.queue_capture({"finger_after": 30})
        text, elapsed = self.timed_capture(pid_options(timeout="45000", posh="RIGHT_INDEX"))
        print("45 s window, finger after 30 s: answered after %.1f s" % elapsed)
        self.assert_opens(text)
        self.assertGreaterEqual(elapsed, 30)
        self.assertEqual([r["timeout"] for r in capture_requests(self.twin, mark)], [45])

    def test_no_finger_in_a_long_window_and_the_link_stays_in_step(self):
        self.twin.queue_capture({"finger_after": 1000})
        text, elapsed = self.timed_capture(pid_options(timeout="40000"))
        print("40 s window, no finger: 700 after %.1f s" % elapsed)
        self.assertEqual(text, error_document("700", "Capture timed out"))
        self.assertGreaterEqual(elapsed, 40)
        # The next requests get their own answers from the scanner.
        info = self.tb.rd("DEVICEINFO", "/rd/info").text
        self.assertIn('error=""', info)
        self.assertIn(SERIAL, info)
        self.assertIn('mi="TR460U L1"', info)
        self.assert_opens(self.capture(pid_options(posh="LEFT_INDEX")))

    def test_no_finger_in_a_short_window(self):
        self.twin.queue_capture({"finger_after": 1000})
        text, elapsed = self.timed_capture(pid_options(timeout="5000"))
        print("5 s window, no finger: 700 after %.1f s" % elapsed)
        self.assertEqual(text, error_document("700", "Capture timed out"))
        self.assertGreaterEqual(elapsed, 5)
        self.assert_opens(self.capture(pid_options()))


if __name__ == "__main__":
    unittest.main()
