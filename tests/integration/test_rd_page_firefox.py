"""The integrators' test page (web/index.html) in Firefox ESR: the same checks as the Chromium
test (discovery, DEVICEINFO, capture and credentialed calls, over http and https) with the
system's firefox-esr, headless, driven over WebDriver BiDi by puppeteer-core (installed into the
build tree by tests/integration/firefox/install.sh, a CTest fixture). Firefox trusts the local
CA through its private profile's certificate database (certutil), and nowhere else. And a
public web portal, which reaches the service only when the administrator's policies.json (put
in place in a private mount namespace) names it."""
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import test_e2e_capture as e2e
import test_rd_page_browser as chromium  # its test class, by module: its own tests are not loaded here
from sim.demo import serve_pages
from sim.harness import enter_private_network

BUILD_DIR = os.environ.get("VELM_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("VELM_SOURCE_DIR", "")
SERVICE = os.path.join(BUILD_DIR, "velm_rd_service_dev")
FIREFOX = "/usr/bin/firefox-esr"
CERTUTIL = "/usr/bin/certutil"
NODE_MODULES = os.path.join(BUILD_DIR, "firefox-driver", "node_modules")
BRIDGE = os.path.join(SOURCE_DIR, "tests", "integration", "firefox", "bridge.mjs")
SANDBOX = os.path.join(SOURCE_DIR, "tests", "integration", "service_sandbox.py")
# Firefox reads policies.json from /etc/firefox/policies/ or, as here, from the distribution
# directory of its installation: the same document either way.
POLICIES_DIR = "/usr/lib/firefox-esr/distribution"
GUARD_SECONDS = 120  # failure guard for one answer of the bridge
HTTPS_PAGE_PORT = 8443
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
    for path in (FIREFOX, CERTUTIL, POLICIES_DIR, os.path.join(NODE_MODULES, "puppeteer-core", "package.json")):
        if not os.path.exists(path):
            raise AssertionError("missing %s (scripts/install-deps.sh, tests/integration/firefox/install.sh)" % path)
    enter_private_network()


def trusting_profile(ca_file):
    """A new private Firefox profile whose certificate database trusts ca_file for web sites
    (none: a profile that trusts only what Firefox trusts anyway)."""
    profile = tempfile.mkdtemp(prefix="firefox-profile-", dir=BUILD_DIR or None)
    if ca_file:
        db = "sql:" + profile
        for argv in ([CERTUTIL, "-N", "-d", db, "--empty-password"],
                     [CERTUTIL, "-A", "-d", db, "-n", "VELM RD Service Local CA", "-t", "C,,", "-i", ca_file]):
            subprocess.run(argv, check=True, capture_output=True, timeout=60)
    return profile


def policies_dir(policies):
    """A stand-in for Firefox's distribution directory holding the administrator's
    policies.json (and what the package ships there), for a private mount namespace; returns
    its path."""
    root = os.path.join(tempfile.mkdtemp(prefix="firefox-policies-", dir=BUILD_DIR or None), "distribution")
    shutil.copytree(POLICIES_DIR, root, symlinks=True)
    with open(os.path.join(root, "policies.json"), "w", encoding="utf-8") as f:
        json.dump({"policies": policies}, f)
    return root


class Firefox:
    """Firefox through tests/integration/firefox/bridge.mjs; the interface of the Chromium
    test's Browser (open, evaluate, close). With policies (a directory from policies_dir),
    Firefox runs in a mount namespace of its own where that directory stands in for its
    distribution directory (service_sandbox.py binds it)."""

    def __init__(self, profile, prefs, policies=None):
        self.profile = profile
        self.policies = policies
        argv = ["node", BRIDGE, NODE_MODULES, profile]
        if policies:
            argv = ["unshare", "--mount", "--propagation", "private", "/usr/bin/python3", SANDBOX,
                    "--root", policies, "--devroot", POLICIES_DIR, "--", "/usr/bin/node"] + argv[1:]
        # A process group of its own: a bridge that does not end is killed with its browser.
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env={"HOME": profile, "PATH": "/usr/bin:/bin"}, start_new_session=True)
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
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()
        shutil.rmtree(self.profile, ignore_errors=True)
        if self.policies:
            shutil.rmtree(os.path.dirname(self.policies), ignore_errors=True)


class TestPageInFirefox(chromium.TestPageInChromium):
    """The Chromium test's cases (page over http, service over http and https) in Firefox."""

    def setUp(self):
        e2e.ServiceWithScanner.setUp(self)
        ca = os.path.join(self.tb.install_dir, "velm_localhost_ca.crt")
        self.browser = Firefox(trusting_profile(ca), PREFS)
        self.addCleanup(self.browser.close)
        self.assertTrue(self.browser.version.startswith("firefox/"), self.browser.version)
        self.browser.open(chromium.PAGE)

    def test_page_served_over_https(self):
        # The page itself over https (a secure context, as a portal is): it reaches the service
        # over https, and over http too, since loopback addresses are not mixed content.
        pages = serve_pages(port=HTTPS_PAGE_PORT, tls=(os.path.join(self.tb.install_dir, "localhost.cer"),
                                                       os.path.join(self.tb.install_dir, "localhost_legacy.key")))
        self.addCleanup(pages.server_close)
        self.addCleanup(pages.shutdown)
        b = self.browser
        b.open("https://127.0.0.1:%d/" % HTTPS_PAGE_PORT)
        self.assertTrue(b.evaluate("window.isSecureContext"))
        b.evaluate("rdTestPage.ready")
        b.evaluate("rdTestPage.discover('https').then(() => rdTestPage.deviceInfo())")
        self.check_service("https")
        b.evaluate("rdTestPage.discover('http').then(() => rdTestPage.deviceInfo())")
        self.check_service("http")

    @unittest.skip("WebDriver BiDi does not tell a connection's TLS version; the Chromium test checks it")
    def test_tls_negotiated_with_the_service(self):
        pass

    def test_https_needs_the_local_ca(self):
        # A profile without the CA: the https ports do not count as the service, http still does.
        bare = Firefox(trusting_profile(None), PREFS)
        self.addCleanup(bare.close)
        bare.open(chromium.PAGE)
        bare.evaluate("rdTestPage.ready")
        self.assertEqual(bare.evaluate("rdTestPage.discover('https').then((d) => d.services)"), [])
        self.assertEqual(len(bare.evaluate("rdTestPage.discover('http').then((d) => d.services)")), 2)


class PortalInFirefox(chromium.ServiceWithPages):
    """A web portal on the public internet calling the service, and the administrator's
    policies.json that lets it through: LocalNetworkAccess/SkipDomains naming the portal's host,
    and Certificates/Install with the local CA (what velm-local-trust installs). The portal is
    the test page under a public name: Firefox resolves the name to the loopback and counts the
    page server's address as public (test-only preferences); policies.json is read from a
    stand-in for Firefox's distribution directory in a private mount namespace."""

    PORTAL_HOST = "portal.example.org"
    PORTAL = "http://portal.example.org:8000/"
    PREFS = dict(PREFS, **{
        "network.dns.localDomains": "portal.example.org",
        "network.lna.address_space.public.override": "127.0.0.1:8000",
    })

    def portal(self, policies):
        b = Firefox(trusting_profile(None), self.PREFS, policies=policies_dir(policies))
        self.addCleanup(b.close)
        b.open(self.PORTAL)
        b.evaluate("rdTestPage.ready")
        return b

    def found(self, browser, scheme):
        return {s["base"]: s["status"] for s in
                browser.evaluate("rdTestPage.discover('%s').then((d) => d.services)" % scheme)}

    def test_the_administrators_policy_lets_an_approved_portal_through(self):
        ca = os.path.join(self.tb.install_dir, "velm_localhost_ca.crt")
        ready = {"%s://127.0.0.1:11100": "READY", "%s://127.0.0.1:11200": "READY"}
        cases = [
            # policies, what the portal finds over http, over https
            # No policy: Firefox holds the portal's calls for the user's answer to its prompt,
            # which never comes here; the discovery's short timeouts give up.
            ({}, {}, {}),
            ({"LocalNetworkAccess": {"SkipDomains": ["other-portal.example.org"]}, "Certificates": {"Install": [ca]}},
             {}, {}),
            # The approved portal's host: through; https also needs the CA.
            ({"LocalNetworkAccess": {"SkipDomains": [self.PORTAL_HOST]}}, ready, {}),
            ({"LocalNetworkAccess": {"SkipDomains": [self.PORTAL_HOST]}, "Certificates": {"Install": [ca]}},
             ready, ready),
            # Naming the service's address instead lets every site through: what never to do.
            ({"LocalNetworkAccess": {"SkipDomains": ["127.0.0.1"]}}, ready, {}),
        ]
        for policies, over_http, over_https in cases:
            with self.subTest(policies=policies):
                b = self.portal(policies)
                self.assertEqual(self.found(b, "http"), {k % "http": v for k, v in over_http.items()})
                self.assertEqual(self.found(b, "https"), {k % "https": v for k, v in over_https.items()})
                if over_https:
                    capture = b.evaluate("rdTestPage.capture()")
                    self.assertEqual(capture["errCode"], "0", capture["xml"][:400])
                    self.assertEqual(b.evaluate("rdTestPage.credentialedCalls()"),
                                     {"xhr": True, "fetch": True, "xhrStatus": 200, "fetchStatus": 200})


if __name__ == "__main__":
    unittest.main()
