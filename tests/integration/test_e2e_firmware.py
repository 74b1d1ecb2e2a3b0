"""End to end: firmware upgrades through the real service process, with the scanner twin on a
umockdev tty and the management-server twin publishing packages and issuing secrets.

A scanner plugged in with an older firmware is checked, the package downloaded, unpacked and
verified, the secret fetched, the scanner switched to its update firmware; it re-enumerates,
is erased, written and applied, comes back in its normal firmware with the new version, and
captures. Refusals (downgrade, tampered package, refused secret) write nothing; an unplug in
the middle of the write and a service restart after the mode change both end with the
scanner upgraded on the next plug-in."""
import base64
import os
import re
import threading
import unittest

from capture_support import PIDDATA_HEAD, TestbedCase, pid_options
from sim.fwpkg import identity, package
from sim.harness import PRODUCT_UPDATE, Testbed, enter_private_network
from sim.scanner import frames
from sim.scanner.twin import ScannerTwin

BUILD_DIR = os.environ.get("VELM_BINARY_DIR", "")
SERVICE = os.path.join(BUILD_DIR, "velm_rd_service_dev")
IMAGE_SIZE = 96 * 1024  # about 100 data packets


def setUpModule():
    if not os.path.exists(SERVICE):
        raise unittest.SkipTest("service not built: " + SERVICE)
    enter_private_network()


class HoldingTwin(ScannerTwin):
    """A scanner twin that holds one update-mode frame (the n-th of a start byte and command)
    until the test lets it go. A frame held while the scanner is unplugged is lost, as on a
    power loss."""

    def __init__(self, fd, **kwargs):
        super().__init__(fd, **kwargs)
        self._hold = None
        self._seen = 0
        self.held = threading.Event()
        self._go = threading.Event()

    def hold_frame(self, start, command, nth=1):
        self._hold, self._seen = (start, command, nth), 0
        self.held.clear()
        self._go.clear()

    def release(self):
        self._go.set()

    def _handle_frame(self, error, frame):
        hold = self._hold
        if hold is not None and frame is not None and (frame.start, frame.command) == hold[:2]:
            self._seen += 1
            if self._seen == hold[2]:
                self._hold = None
                self.held.set()
                while not self._go.wait(0.05):
                    if self._stop.is_set():
                        return
                if self._stop.is_set():
                    return
        super()._handle_frame(error, frame)

    def frame_names(self):
        return [e.get("name") for e in self.received() if e.get("command") == "frame"]


class FirmwareEndToEnd(TestbedCase):
    def setUp(self):
        self.tb = Testbed(BUILD_DIR, twin_factory=lambda fd, **kw: HoldingTwin(fd, **kw))
        self.addCleanup(self.tb.close)
        self.server = self.tb.start_server()
        self.firmware = self.server.firmware

    def line(self, pattern, start=0, timeout=90):
        return self.tb.service.wait_for_line(pattern, timeout=timeout, start=start)

    def notification(self, text, start=0, timeout=90):
        return self.line(r"^Notification: " + re.escape(text) + "$", start=start, timeout=timeout)

    def plug(self, model="TR460U L1", serial="VT0000888001", version="1.23", **kw):
        return self.tb.plug(model=model, serial=serial, firmware_version=version, **kw)

    def firmware_files(self):
        d = os.path.join(self.tb.install_dir, "Firmware")
        return sorted(n for n in os.listdir(d) if n.startswith("velm")) if os.path.isdir(d) else []

    def assert_upgraded(self, twin, start, version="1.25"):
        """The scanner came back in its normal firmware with the new version."""
        for p in range(10, 101, 10):
            start = self.notification("Firmware upgrade: %d%%" % p, start=start)
        start = self.line(r"^Notification: Device Connected: /dev/ttyACM\d+\tSERIAL NUMBER: ", start=start)
        start = self.notification("Firmware upgraded to V" + version, start=start)
        self.assertEqual(twin.firmware_version, version)
        self.assertEqual(twin.mode, "normal")
        self.assertTrue(twin.last_apply["ok"], twin.last_apply)
        return start

    def capture_succeeds(self):
        self.tb.wait_for(lambda: self.tb.status() == "READY", timeout=90, interval=0.1, what="READY")
        r = self.tb.rd("CAPTURE", "/rd/capture", pid_options())
        self.assertEqual(r.status, 200)
        self.assertTrue(r.text.startswith(PIDDATA_HEAD), r.text[:300])
        self.assertIn('errCode="0"', r.text)

    # ---- upgrades ------------------------------------------------------------------------

    def test_tr460_upgrade_from_normal_firmware_then_capture(self):
        self.firmware.publish_package("TR460U L1", 125, from_versions=[120, 123], image_size=IMAGE_SIZE)
        twin = self.plug()
        twin.hold_frame(frames.DATA_START, frames.WRITE, nth=50)
        self.start()
        at = self.line(r"^Notification: Device Connected: /dev/ttyACM0\tSERIAL NUMBER: VT0000888001$")
        at = self.notification("Downloading latest firmware file from server.", start=at)
        at = self.notification("Device Connected in Update Mode: /dev/ttyACM1\tSERIAL NUMBER: VT0000888001", start=at)
        at = self.notification("Starting device firmware upgrade process", start=at)
        # Half way through the write nobody else gets the scanner.
        self.assertTrue(twin.held.wait(90), "the write did not reach its 50th packet")
        self.assertIn(self.tb.status(), ("USED", "NOTREADY"))
        busy = self.tb.rd("CAPTURE", "/rd/capture", pid_options())
        self.assertIn('errCode="710"', busy.text)
        twin.release()
        self.assert_upgraded(twin, at)
        names = twin.frame_names()
        self.assertEqual(names[names.index("erase"):][:2], ["erase", "write"])
        self.assertEqual(names[-1], "apply")
        # The secret the server issued is in neither the log nor the console.
        secret = base64.b64encode(identity.device_secret("VT0000888001", 256)).decode()
        self.assertNotIn(secret[:24], self.tb.log_text())
        self.assertNotIn(secret[:24], self.tb.service.output())
        log = self.tb.log_text()
        for line in ("Firmware upgrade: 10%", "Firmware upgrade: 100%", "Firmware upgraded to V1.25"):
            self.assertIn(line, log)
        self.capture_succeeds()

    def test_brx500_upgrade_uses_its_secret_offset(self):
        self.firmware.publish_package("BRX500", 125, from_versions=[123], image_size=IMAGE_SIZE)
        self.firmware.publish_package("TR460U L1", 130, from_versions=[123], image_size=4096)
        twin = self.plug(model="BRX500", serial="VT0000888002")
        self.start()
        at = self.notification("Model BRX500 Detected. RD Service version : 1.3.2")
        self.assert_upgraded(twin, at)
        issued = self.firmware.issued()
        self.assertEqual([(i["hardware_id"], i["length"]) for i in issued], [("VELM200", 288)])
        self.capture_succeeds()

    def test_apply_answer_lost_when_the_scanner_restarts(self):
        self.firmware.publish_package("TR460U L1", 125, from_versions=[123], image_size=4096)
        twin = self.plug()
        twin.set_frame_fault(frames.APPLY, "lost", count=1)
        self.start()
        at = self.notification("Starting device firmware upgrade process")
        self.assert_upgraded(twin, at)
        self.assertNotIn("Can't apply sent firmware to device.", self.tb.service.output())

    # ---- refusals ------------------------------------------------------------------------

    def assert_nothing_written(self, twin):
        self.assertFalse(any(e.get("command") == "VELM_CHGMODE" for e in twin.received()))
        self.assertEqual(twin.frame_names(), [])
        self.assertEqual((twin.mode, twin.firmware_version, twin.applied), ("normal", "1.23", 0))

    def test_downgrade_is_refused(self):
        self.firmware.publish_package("TR460U L1", 120, image_size=4096)
        self.firmware.publish_package("BRX500", 120, image_size=4096)
        twin = self.plug()
        self.start()
        at = self.notification("Checking for firmware update.")
        at = self.line(r"^Firmware downgrade is not allowed$", start=at)
        self.notification("Fimware upgrade NOT required.", start=at)
        self.assertEqual(self.tb.service.output().count("Notification: Firmware downgrade is not allowed"), 0)
        self.assert_nothing_written(twin)
        self.assertEqual(self.firmware_files(), [])

        # A BRX500 is told by notification.
        self.tb.unplug()
        at = self.tb.service.line_count()
        brx = self.plug(model="BRX500", serial="VT0000888003")
        self.notification("Firmware downgrade is not allowed", start=at)
        self.assert_nothing_written(brx)

    def test_tampered_package_is_refused_and_removed(self):
        self.firmware.publish_package("TR460U L1", 125, from_versions=[123], image_size=4096, tamper_image=True)
        twin = self.plug()
        self.start()
        at = self.notification("Downloading latest firmware file from server.")
        self.notification("Firmware package refused: image HMAC does not match the key block", start=at)
        self.tb.wait_for(lambda: self.tb.status() == "READY", what="READY")
        self.assert_nothing_written(twin)
        self.assertEqual(self.firmware_files(), [])

    def firmware_bytes(self):
        """Bytes of every file below Firmware/ (staging directories included)."""
        total = 0
        for dirpath, _, files in os.walk(os.path.join(self.tb.install_dir, "Firmware")):
            for name in files:
                try:
                    total += os.lstat(os.path.join(dirpath, name)).st_size
                except FileNotFoundError:
                    pass
        return total

    def test_inflating_package_never_fills_the_firmware_directory(self):
        # The image member lists 1000 bytes and inflates to 64 MiB. (Unpacking such a package is
        # refused at 1000 bytes as well: tests/unit/firmware/archive_test.cpp.)
        data, meta = package.build_inflating_package("TR460U L1", 125, listed=1000, real=64 << 20)
        self.firmware.publish_package("TR460U L1", 125, data=data)
        most = [0]
        sampling = threading.Event()

        def sample():
            while not sampling.wait(0.002):
                most[0] = max(most[0], self.firmware_bytes())
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        self.addCleanup(sampler.join, 5)
        self.addCleanup(sampling.set)
        twin = self.plug()
        self.start()
        at = self.notification("Downloading latest firmware file from server.")
        # The archive test of the download reads it through (writing nothing) and finds the lie.
        at = self.notification("Fimware upgrade NOT required.", start=at)
        log = self.tb.log_text()
        self.assertIn("File integrity check failed.", log)
        self.assertIn("zip archive test of " + os.path.join(BUILD_DIR, "devroot", "opt", "VELM_L1_RD_Service",
                                                             "Firmware", "velmtr460l1_125.zip"), log)
        sampling.set()
        sampler.join(5)
        # At most the package and the 1000 listed bytes were ever there, never the 64 MiB.
        self.assertLessEqual(most[0], len(data) + 1000)
        self.assertEqual(self.firmware_files(), [])
        left = os.listdir(os.path.join(self.tb.install_dir, "Firmware"))
        self.assertEqual([n for n in left if n.startswith(".unpack")], [], "the staging directory is gone")
        self.tb.wait_for(lambda: self.tb.status() == "READY", what="READY")
        self.assert_nothing_written(twin)

        # The next good package upgrades.
        self.firmware.publish_package("TR460U L1", 125, from_versions=[123], image_size=4096)
        self.tb.unplug()
        at = self.tb.service.line_count()
        twin = self.plug()
        self.assert_upgraded(twin, at)
        self.capture_succeeds()

    def test_refused_secret_shows_its_text(self):
        self.firmware.publish_package("TR460U L1", 125, from_versions=[123], image_size=4096)
        self.firmware.refuse_secrets("ERR:Device not allowed to upgrade")
        twin = self.plug()
        self.start()
        self.notification("ERR:Device not allowed to upgrade")
        self.tb.wait_for(lambda: self.tb.status() == "READY", what="READY")
        self.assert_nothing_written(twin)

    # ---- interruptions -------------------------------------------------------------------

    def test_unplug_in_the_middle_of_the_write_then_replug(self):
        self.firmware.publish_package("TR460U L1", 125, from_versions=[123], image_size=IMAGE_SIZE)
        twin = self.plug()
        twin.hold_frame(frames.DATA_START, frames.WRITE, nth=40)
        self.start()
        self.assertTrue(twin.held.wait(120), "the write did not reach its 40th packet")
        at = self.tb.service.line_count()
        self.tb.unplug()  # power lost: the scanner stays in its update firmware
        at = self.notification("Can't transfer firmware to device.", start=at)
        self.notification("Device disconnected.", start=at)
        self.assertEqual((twin.mode, twin.applied), ("update", 0))
        downloads = len([r for r in self.server.requests() if r["path"].endswith(".zip")])

        at = self.tb.service.line_count()
        self.tb.plug(twin=twin, product=PRODUCT_UPDATE)
        at = self.notification("Device Connected in Update Mode: /dev/ttyACM2\tSERIAL NUMBER: VT0000888001", start=at)
        at = self.notification("Downloading latest firmware file from server.", start=at)
        self.assert_upgraded(twin, at)
        self.assertEqual(len([r for r in self.server.requests() if r["path"].endswith(".zip")]), downloads + 1)
        self.capture_succeeds()

    def test_service_restart_between_mode_change_and_flash(self):
        self.firmware.publish_package("TR460U L1", 125, from_versions=[123], image_size=IMAGE_SIZE)
        twin = self.plug()
        twin.hold_frame(frames.CMD_START, frames.ERASE)
        self.start()
        self.assertTrue(twin.held.wait(120), "the upgrade did not reach the erase")
        self.tb.stop_service()
        twin.release()
        self.assertEqual((twin.mode, twin.applied), ("update", 0))

        self.tb.start_service()
        self.tb.wait_for_port()
        at = self.notification("Device Connected in Update Mode: /dev/ttyACM1\tSERIAL NUMBER: VT0000888001")
        at = self.notification("Downloading latest firmware file from server.", start=at)
        self.assert_upgraded(twin, at)
        self.capture_succeeds()


if __name__ == "__main__":
    unittest.main()
