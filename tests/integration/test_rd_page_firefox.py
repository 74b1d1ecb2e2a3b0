"""The integrators' test page (web/index.html) in Firefox ESR: the same checks as the Chromium
test (discovery, DEVICEINFO, capture and credentialed calls, over http and https) with the
system's firefox-esr, headless, driven over WebDriver BiDi by puppeteer-core (installed into the
build tree by tests/integration/firefox/install.sh, a CTest fixture). Firefox trusts the local
CA through its private profile's certificate database (certutil), and nowhere else."""
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import test_e2e_capture as e2e
import test_rd_page_browser as chromium  # its test class, by module: its own tests are not loaded here
from sim.harness import enter_private_network

BUILD_DIR = os.environ.get("VELM_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("VELM_SOURCE_DIR", "")
SERVICE = os.path.join(BUILD_DIR, "velm_rd_service_dev")
FIREFOX = "/usr/bin/firefox-esr"
CERTUTIL = "/usr/bin/certutil"
NODE_MODULES = os.path.join(BUILD_DIR, "firefox-driver", "node_modules")
BRIDGE = os.path.join(SOURCE_DIR, "tests", "integration", "firefox", "bridge.mjs")
GUARD_SECONDS = 120  # failure guard for one answer of the bridge
# A quiet browser: no first-run pages, no updates or telemetry attempts on the private loopback.
PREFS = {
    "app.update.disabledForTesting": True,
    "browser.shell.checkDefaultBrowser": False,
    "datareporting.policy.dataSubmissionEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
}


def setUpModule():
    if not os.path.exists(SERVICE):
        raise unittest.SkipTest("service not built: " + SERVICE)
    # Installed by scripts/install-deps.sh and the CTest fixture: missing is a failure.
    for path in (FIREFOX, CERTUTIL, os.path.join(NODE_MODULES, "puppeteer-core", "package.json")):
        if not os.path.exists(path):
            raise AssertionError("missing %s (scripts/install-deps.sh, tests/integration/firefox/install.sh)" % path)
    enter_private_network()


def trusting_profile(ca_file):
    """A new private Firefox profile whose certificate database trusts ca_file for web sites."""
    profile = tempfile.mkdtemp(prefix="firefox-profile-", dir=BUILD_DIR or None)
    db = "sql:" + profile
    for argv in ([CERTUTIL, "-N", "-d", db, "--empty-password"],
                 [CERTUTIL, "-A", "-d", db, "-n", "VELM RD Service Local CA", "-t", "C,,", "-i", ca_file]):
        subprocess.run(argv, check=True, capture_output=True, timeout=60)
    return profile


class Firefox:
    """Firefox through tests/integration/firefox/bridge.mjs; the interface of the Chromium
    test's Browser (open, evaluate, close)."""

    def __init__(self, profile, prefs):
        self.profile = profile
        self.proc = subprocess.Popen(["node", BRIDGE, NODE_MODULES, profile], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env={"HOME": profile, "PATH": "/usr/bin:/bin"})
        self._buffer = b""
        self.version = self._ask({"prefs": prefs})

    def _ask(self, command):
        self.proc.stdin.write(json.dumps(command).encode() + b"\n")
        self.proc.stdin.flush()
        deadline = time.monotonic() + GUARD_SECONDS
        out = self.proc.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([out], [], [], left)[0]:
                raise AssertionError("no answer from the browser in time to %r" % command)
            chunk = os.read(out, 65536)
            if not chunk:
                raise AssertionError("the browser bridge ended")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        answer = json.loads(line)
        if "error" in answer:
            raise AssertionError("%r: %s" % (command, answer["error"]))
        return answer["value"]

    def open(self, url):
        self._ask({"open": url})

    def evaluate(self, expression):
        return self._ask({"eval": expression})

    def close(self):
        try:
            self._ask({"close": True})
            self.proc.wait(30)
        except Exception:  # a bridge that does not end is killed below
            pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
        shutil.rmtree(self.profile, ignore_errors=True)


class TestPageInFirefox(chromium.TestPageInChromium):
    """The Chromium test's cases (page over http, service over http and https) in Firefox."""

    def setUp(self):
        e2e.ServiceWithScanner.setUp(self)
        ca = os.path.join(self.tb.install_dir, "velm_localhost_ca.crt")
        self.browser = Firefox(trusting_profile(ca), PREFS)
        self.addCleanup(self.browser.close)
        self.assertTrue(self.browser.version.startswith("firefox/"), self.browser.version)
        self.browser.open(chromium.PAGE)


if __name__ == "__main__":
    unittest.main()
