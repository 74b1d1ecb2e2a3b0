"""End to end: the support-tool channel of the real dev service, driven through velm-support,
with the scanner twin on a umockdev tty and the management-server twin on loopback."""
import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from capture_support import pid_options, stop_cleanly, wait_until_plugin_done
from sim.harness import Testbed, enter_private_network, provision

BUILD_DIR = os.environ.get("VELM_BINARY_DIR", "")
SERVICE = os.path.join(BUILD_DIR, "velm_rd_service_dev")
CLIENT = os.path.join(BUILD_DIR, "velm-support")
SUPPORT_PORT = 11189
SERIAL = "VT0000777001"
BRX_SERIAL = "BX0000777002"


def setUpModule():
    for path in (SERVICE, CLIENT):
        if not os.path.exists(path):
            raise unittest.SkipTest("not built: " + path)
    enter_private_network()


def support(*args, timeout=120):
    """Runs velm-support once; returns (exit status, standard output lines, standard error)."""
    r = subprocess.run([CLIENT, "--timeout", str(timeout)] + list(args), capture_output=True, text=True,
                       timeout=timeout + 30)
    return r.returncode, r.stdout.splitlines(), r.stderr


class Watcher:
    """velm-support --watch, its output collected line by line."""

    def __init__(self, *args):
        self.lines = []
        self._cv = threading.Condition()
        self.proc = subprocess.Popen([CLIENT, "--watch"] + list(args), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()

    def wait_for(self, pattern, timeout=60):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.lines:
                    if rx.search(line):
                        return line
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line matching %r; got %r" % (pattern, self.lines))
                self._cv.wait(left)

    def finish(self, sig=None, timeout=30):
        if sig is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self._reader.join(10)
        err = self.proc.stderr.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc, err


class ServiceTest(unittest.TestCase):
    """One service process for the class; it must stop cleanly and without sanitizer reports."""
    model = "TR460U L1"
    serial = SERIAL
    plug_at_start = True
    twin_args = {}

    @classmethod
    def setUpClass(cls):
        cls.tb = Testbed(BUILD_DIR)
        try:
            cls.server = cls.tb.start_server()
            cls.twin = cls.tb.plug(model=cls.model, serial=cls.serial, **cls.twin_args) if cls.plug_at_start else None
            cls.tb.start_service()
            cls.tb.wait_for_port()
            cls.tb.wait_for_port(SUPPORT_PORT)
            if cls.plug_at_start:
                wait_until_plugin_done(cls.tb)
        except Exception:
            cls.tb.close()
            raise

    @classmethod
    def tearDownClass(cls):
        stop_cleanly(cls.tb)


class SupportToolWithScanner(ServiceTest):

    def test_rd_details_name_the_scanner(self):
        self.assertEqual(support("GET_RD_DETAILS")[:2], (0, ["11100,Y,TR460U L1," + SERIAL]))
        # Blanks around the command are fine; lower case is not a command.
        self.assertEqual(support("  GET_RD_DETAILS  ")[:2], (0, ["11100,Y,TR460U L1," + SERIAL]))
        self.assertEqual(support("get_rd_details")[:2], (1, ["ERR:INVALID_REQUEST"]))

    def test_register_device(self):
        before = len(self.server.state()["registrations"])
        rc, lines, err = support("REGISTER_DEV")
        self.assertEqual(rc, 0, (lines, err))
        answers = [l for l in lines if l.startswith("<RegisterDeviceResp")]
        self.assertEqual(len(answers), 1, lines)
        self.assertIn('isregsuccess="true" error=""', answers[0])
        self.assertEqual(len(self.server.state()["registrations"]), before + 1)

    def test_force_uidai_certificate_download(self):
        self.server.clear_requests()
        rc, lines, err = support("FORCE_UIDAI_CERT_DOWNLOAD")
        self.assertEqual(rc, 0, (lines, err))
        self.assertEqual(lines[-1], "SUCCESS")
        self.assertIn("UIDAI Certificates downloaded", lines)
        self.assertTrue(any(r["soap_action"] == "GetUIDAICertificates_2019" for r in self.server.requests()))
        # A refusing server is reported with the number the download returned.
        self.server.set_fault("GetUIDAICertificates_2019", "bad_signature", count=1)
        rc, lines, _ = support("FORCE_UIDAI_CERT_DOWNLOAD")
        self.assertEqual(rc, 1)
        self.assertRegex(lines[-1], r"^ERR:-?\d+$")

    def test_calibration_needs_a_brx500(self):
        self.assertEqual(support("CALIBRATE_SENSOR")[:2], (1, ["ERR:Device does not support Calibration."]))

    def test_proxy_settings_are_used_by_the_next_transfer(self):
        proxy_dir = tempfile.mkdtemp(prefix="tinyproxy-", dir=self.tb.root)
        port = _free_port()
        conf = os.path.join(proxy_dir, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n" % port)
        proxy = subprocess.Popen(["/usr/bin/tinyproxy", "-d", "-c", conf], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True, cwd=proxy_dir)
        seen = []
        cv = threading.Condition()

        def read():
            for line in proxy.stdout:
                with cv:
                    seen.append(line)
                    cv.notify_all()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()

        def wait_seen(text, timeout=30):
            with cv:
                return cv.wait_for(lambda: any(text in l for l in seen), timeout)
        try:
            self.assertTrue(wait_seen("Accepting connections"), seen)
            self.assertEqual(support("SET_PROXY,TRUE,127.0.0.1,%d" % port)[:2], (0, ["SUCCESS"]))
            self.assertEqual(support("GET_PROXY_DETAILS")[:2], (0, ["TRUE,127.0.0.1,%d,," % port]))
            self.assertEqual(support("SET_PROXY,TRUE,127.0.0.1,%d,velm,s3cret" % port)[:2], (0, ["SUCCESS"]))
            self.assertEqual(support("GET_PROXY_DETAILS")[:2], (0, ["TRUE,127.0.0.1,%d,velm,s3cret" % port]))
            self.assertEqual(support("SET_PROXY,TRUE,127.0.0.1")[:2], (1, ["ERR:INVALID_REQUEST"]))
            # The next exchange with the management server goes through the proxy.
            rc, lines, _ = support("FORCE_UIDAI_CERT_DOWNLOAD")
            self.assertEqual((rc, lines[-1]), (0, "SUCCESS"), lines)
            self.assertTrue(wait_seen("CONNECT 127.0.0.1:18443"), seen)
        finally:
            self.assertEqual(support("SET_PROXY,FALSE")[:2], (0, ["SUCCESS"]))
            proxy.terminate()
            proxy.wait(10)
            reader.join(10)
            proxy.stdout.close()
        self.assertEqual(support("GET_PROXY_DETAILS")[:2], (0, ["FALSE,,,,"]))

    def test_enable_https_writes_the_restart_marker(self):
        marker = os.path.join(self.tb.install_dir, "velmforce.lck")
        if os.path.exists(marker):
            os.unlink(marker)
        rc, lines, err = support("ENABLE_HTTPS,1")
        self.assertEqual(rc, 0, err)
        self.assertEqual(lines, ["SUCCESS", "Restarting RD Service after config change"])
        with open(marker) as f:
            self.assertEqual(f.read(), "11100")
        self.assertEqual(support("ENABLE_HTTPS,0")[:2], (0, ["SUCCESS", "Restarting RD Service after config change"]))

    def test_a_second_tool_replaces_the_first(self):
        watcher = Watcher("GET_RD_DETAILS")
        try:
            watcher.wait_for(r"^11100,Y,")
            self.tb.rd("REGISTER_DEV", "/rd/register")  # notifications reach the watching tool
            rc, lines, _ = support("GET_RD_DETAILS")
            self.assertEqual((rc, lines), (0, ["11100,Y,TR460U L1," + SERIAL]))
        finally:
            rc, err = watcher.finish()
        self.assertEqual(rc, 3, err)
        self.assertIn("the service closed the connection", err)

    def test_a_tool_that_stops_reading_does_not_hold_the_service(self):
        stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stuck.connect(("127.0.0.1", SUPPORT_PORT))
        stuck.setblocking(False)
        stop = threading.Event()
        outcome = {}

        def flood():
            # Requests whose answers are never read, until the service lets the tool go.
            request = b"GET_RD_DETAILS\r\n" * 64
            end = time.monotonic() + 60
            while not stop.is_set() and time.monotonic() < end:
                try:
                    stuck.send(request)
                except BlockingIOError:
                    stop.wait(0.01)
                except OSError as e:
                    outcome["closed"] = e
                    return
        t = threading.Thread(target=flood, daemon=True)
        t.start()
        try:
            # Meanwhile the service answers its clients, and captures work.
            for _ in range(3):
                self.assertIn('status="READY"', self.tb.rd("RDSERVICE", "/rd").text)
                r = self.tb.rd("CAPTURE", "/rd/capture", pid_options())
                self.assertIn('errCode="0"', r.text)
        finally:
            t.join(90)
            stop.set()
            stuck.close()
        self.assertIn("closed", outcome, "the service never let go of the tool that does not read")
        self.assertEqual(support("GET_RD_DETAILS")[:2], (0, ["11100,Y,TR460U L1," + SERIAL]))


class SupportToolBrx500(ServiceTest):
    model = "BRX500"
    serial = BRX_SERIAL
    plug_at_start = False

    def test_details_and_calibration_before_and_after_the_scanner(self):
        self.assertEqual(support("GET_RD_DETAILS")[:2], (0, ["11100,N"]))
        self.assertEqual(support("CALIBRATE_SENSOR")[:2], (1, ["ERR:Device not connected."]))
        start = self.tb.service.line_count()
        twin = self.tb.plug(model="BRX500", serial=BRX_SERIAL)
        wait_until_plugin_done(self.tb, start=start)
        self.assertEqual(support("GET_RD_DETAILS")[:2], (0, ["11100,Y,BRX500," + BRX_SERIAL]))
        self.assertEqual(support("CALIBRATE_SENSOR")[:2], (0, ["SUCCESS"]))
        self.assertIn("VELM_CALI_NB", [e.get("command") for e in twin.received()])
        twin.calibration_reply = "Calibration failed"
        self.assertEqual(support("CALIBRATE_SENSOR")[:2], (1, ["FAIL"]))
        # Unplugged again: the details say so once the service has noticed.
        self.tb.unplug()
        self.tb.wait_for(lambda: support("GET_RD_DETAILS")[1] == ["11100,N"], timeout=30, what="scanner gone")


class SupportToolFirmwareUpgrade(ServiceTest):
    serial = "VT0000777003"
    twin_args = {"firmware_version": "1.23"}

    def test_check_fw_update_upgrades_the_scanner_while_a_tool_watches(self):
        # Nothing newer published: the command says so.
        rc, lines, err = support("CHECK_FW_UPDATE")
        self.assertEqual(rc, 0, err)
        self.assertEqual(lines[-1], "Firmware upgrade NOT required!")
        self.assertIn("Checking for firmware update.", lines)
        self.assertEqual(self.twin.firmware_version, "1.23")

        # A newer package: the administrator starts the upgrade and watches it to the end.
        self.server.firmware.publish_package("TR460U L1", 125, from_versions=[120, 123], image_size=64 * 1024)
        watcher = Watcher("CHECK_FW_UPDATE")
        try:
            watcher.wait_for(r"^Firmware upgraded to V1\.25$", timeout=180)
        finally:
            rc, err = watcher.finish(signal.SIGTERM)
        self.assertEqual(rc, 0, err)
        seen = watcher.lines
        self.assertNotIn("Firmware upgrade NOT required!", seen)
        wanted = ["Checking for firmware update.", "Downloading latest firmware file from server.",
                  "Starting device firmware upgrade process"] + \
            ["Firmware upgrade: %d%%" % p for p in range(10, 101, 10)] + ["Firmware upgraded to V1.25"]
        it = iter(seen)
        self.assertTrue(all(any(line == w for line in it) for w in wanted), seen)
        self.assertEqual(self.twin.firmware_version, "1.25")
        self.assertEqual(self.twin.mode, "normal")

        # The upgraded scanner is back in service.
        self.tb.wait_for(lambda: self.tb.status() == "READY", timeout=90, interval=0.1, what="READY")
        self.assertIn('errCode="0"', self.tb.rd("CAPTURE", "/rd/capture", pid_options()).text)
        self.assertEqual(support("GET_RD_DETAILS")[:2], (0, ["11100,Y,TR460U L1," + self.serial]))


NOBODY = 65534
REFUSED = ["REGISTER_DEV", "CHECK_FW_UPDATE", "CHECK_RD_UPDATE", "FORCE_UIDAI_CERT_DOWNLOAD",
           "SET_PROXY,TRUE,evil.example,8080,u,p", "SET_PROXY,FALSE", "ENABLE_HTTPS,1", "CALIBRATE_SENSOR"]


def support_as(uid, *args, timeout=60):
    """velm-support run as another user (no supplementary groups)."""
    r = subprocess.run(["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups", CLIENT,
                        "--timeout", str(timeout)] + list(args), capture_output=True, text=True, timeout=timeout + 30)
    return r.returncode, r.stdout.splitlines(), r.stderr


class SupportToolAccess(ServiceTest):
    """Who may do what on the channel, and what another protocol on its port gets."""
    serial = "VT0000777004"

    def setUp(self):
        self.marker = os.path.join(self.tb.install_dir, "velmforce.lck")
        if os.path.exists(self.marker):
            os.unlink(self.marker)
        self.assertEqual(support("SET_PROXY,TRUE,proxy.invalid,3128,velm,s3cret")[:2], (0, ["SUCCESS"]))
        self.addCleanup(lambda: self.assertEqual(support("SET_PROXY,FALSE")[:2], (0, ["SUCCESS"])))

    def test_only_administrators_change_the_service(self):
        requests_before = len(self.server.requests())
        for command in REFUSED:
            with self.subTest(command=command):
                rc, lines, err = support_as(NOBODY, command)
                self.assertEqual(rc, 4, (lines, err))
                self.assertEqual(lines, [], err)
                self.assertIn("run as root or as a member of velm-admin", err)
        # Nothing of it happened: no exchange with the server, no marker, the proxy as it was.
        self.assertEqual(len(self.server.requests()), requests_before)
        self.assertFalse(os.path.exists(self.marker))
        self.assertEqual(support("GET_PROXY_DETAILS")[:2], (0, ["TRUE,proxy.invalid,3128,velm,s3cret"]))
        # What stays open: the details, and the proxy without its password.
        self.assertEqual(support_as(NOBODY, "GET_RD_DETAILS")[:2], (0, ["11100,Y,TR460U L1," + self.serial]))
        self.assertEqual(support_as(NOBODY, "GET_PROXY_DETAILS")[:2], (0, ["TRUE,proxy.invalid,3128,velm,"]))
        self.assertIn("refused to a non-administrator", self.tb.log_text())
        # --help tells the status and the fix.
        rc, lines, _ = support_as(NOBODY, "--help")
        self.assertEqual(rc, 0)
        self.assertIn("4 the command is for", "\n".join(lines))

    def test_other_protocols_on_the_port_run_nothing(self):
        log_before = self.tb.log_text().count("instead of a command")
        curl = ["curl", "-sS", "--max-time", "10", "-o", "-"]
        attempts = [
            curl + ["http://127.0.0.1:%d/SET_PROXY,TRUE,evil.example,8080,u,p" % SUPPORT_PORT],
            curl + ["http://127.0.0.1:%d/ENABLE_HTTPS,1" % SUPPORT_PORT],
            curl + ["--data-binary", "SET_PROXY,TRUE,evil.example,8080\r\n", "http://127.0.0.1:%d/" % SUPPORT_PORT],
            # A request line longer than any command.
            curl + ["http://127.0.0.1:%d/ENABLE_HTTPS,1?%s" % (SUPPORT_PORT, "x" * 3000)],
        ]
        for argv in attempts:
            with self.subTest(argv=argv[-1]):
                r = subprocess.run(argv, capture_output=True, timeout=30)
                self.assertEqual(r.returncode, 52, r.stderr)  # an empty reply: closed without an answer
                self.assertEqual(r.stdout, b"")
        # A TLS hello gets no answer either.
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", SUPPORT_PORT), timeout=10) as raw:
            with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
                with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
                    tls.recv(1)
        self.assertEqual(support("GET_PROXY_DETAILS")[:2], (0, ["TRUE,proxy.invalid,3128,velm,s3cret"]))
        self.assertFalse(os.path.exists(self.marker))
        self.tb.wait_for(lambda: self.tb.log_text().count("instead of a command") == log_before + 5, timeout=10,
                         what="one log line per connection")
        log = self.tb.log_text()
        self.assertIn("a connection sent an HTTP request line instead of a command", log)
        self.assertIn("a connection sent a TLS record instead of a command", log)


class SupportToolFirmwareOnce(ServiceTest):
    serial = "VT0000777005"
    twin_args = {"firmware_version": "1.23"}

    def test_two_tools_asking_at_once_give_one_upgrade(self):
        self.server.firmware.publish_package("TR460U L1", 125, from_versions=[120, 123], image_size=64 * 1024)
        # The first check waits on the server, so that the second asks while it runs.
        self.server.set_fault("GetUpdateDetailsModel", "delay", count=1, seconds=3)
        self.server.clear_requests()
        first = Watcher("CHECK_FW_UPDATE")
        try:
            self.tb.wait_for(lambda: any(r.get("soap_action") == "GetUpdateDetailsModel"
                                         for r in self.server.requests()), timeout=30, what="first check")
            rc, lines, err = support("CHECK_FW_UPDATE")
            self.assertEqual(rc, 1, (lines, err))
            self.assertIn("ERR:Firmware upgrade check is already in progress.", lines)
            self.tb.wait_for(lambda: self.twin.firmware_version == "1.25", timeout=180, what="the upgrade")
        finally:
            first.finish(signal.SIGTERM)
        self.tb.wait_for(lambda: self.tb.status() == "READY", timeout=90, interval=0.1, what="READY")
        checks = [r for r in self.server.requests() if r.get("soap_action") == "GetUpdateDetailsModel"]
        downloads = [r for r in self.server.requests() if r.get("method") == "GET" and r["path"].endswith(".zip")]
        self.assertEqual((len(checks), len(downloads)), (1, 1), self.server.requests())


class SupportToolFirmwareOverCap(ServiceTest):
    serial = "VT0000777006"
    twin_args = {"firmware_version": "1.23"}

    def test_a_package_over_its_cap_is_a_failed_download(self):
        cap = provision()["download_caps"]["firmware_package"]
        url = self.server.firmware.publish_package("TR460U L1", 125, data=b"\0" * (cap + 1))
        path = url[url.index("/", len("https://")):]
        for announced in (True, False):
            with self.subTest(announced=announced):
                if not announced:
                    self.server.set_fault(path, "no_content_length", count=1)
                before = self.tb.log_text().count("Download over its cap")
                rc, lines, err = support("CHECK_FW_UPDATE")
                self.assertIn("Downloading latest firmware file from server.", lines, err)
                self.assertEqual(self.twin.firmware_version, "1.23")
                log = self.tb.log_text()
                self.assertEqual(log.count("Download over its cap"), before + 1, log[-3000:])
                self.assertIn("the firmware package cap is %d bytes" % cap, log)
                firmware_dir = os.path.join(self.tb.install_dir, "Firmware")
                self.assertEqual([n for n in os.listdir(firmware_dir) if n.endswith(".zip") or n.startswith(".")],
                                 [])


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    unittest.main()
