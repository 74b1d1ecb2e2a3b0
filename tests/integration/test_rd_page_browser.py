"""The integrators' test page (web/index.html) in a real browser: headless Chromium loads it from
the demo's page server and, against the real service with the scanner and server twins, finds
the service, reads DEVICEINFO, captures and makes credentialed calls, over http and https. The
test reads the page's results, and the TLS connections Chromium made (protocol version, key
exchange, cipher), through the DevTools protocol (over a pipe). Everything runs in
this test's own network namespace; Chromium trusts the local certificate through a flag naming
its key, in a throwaway profile, and nowhere else."""
import base64
import hashlib
import json
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import serialization

import test_e2e_capture as e2e  # its fixture class, by module: no test of it is loaded here
from capture_support import PidData
from rdclient import mbedtls_version
from sim.demo import serve_pages
from sim.harness import enter_private_network

BUILD_DIR = os.environ.get("VELM_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("VELM_SOURCE_DIR", "")
SERVICE = os.path.join(BUILD_DIR, "velm_rd_service_dev")
CHROMIUM = next((p for p in ("/usr/lib/chromium/chromium", "/usr/bin/chromium") if os.path.exists(p)), None)
PAGE = "http://127.0.0.1:8000/"
GUARD_SECONDS = 120  # failure guard for one DevTools answer


def setUpModule():
    if not os.path.exists(SERVICE):
        raise unittest.SkipTest("service not built: " + SERVICE)
    if CHROMIUM is None:
        raise unittest.SkipTest("chromium is not installed (scripts/install-deps.sh installs it)")
    enter_private_network()


def spki_hash(cert_path):
    """base64 SHA-256 of a certificate's public key, the form Chromium's SPKI allow-list takes."""
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    der = cert.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(hashlib.sha256(der).digest()).decode()


class Browser:
    """Headless Chromium driven over --remote-debugging-pipe (file descriptors 3 and 4)."""

    def __init__(self, extra_args):
        self.profile = tempfile.mkdtemp(prefix="chromium-profile-", dir=BUILD_DIR or None)
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()

        def wire_pipes():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--no-default-browser-check", "--user-data-dir=" + self.profile, "--remote-debugging-pipe"]
        self.proc = subprocess.Popen(args + extra_args + ["about:blank"], preexec_fn=wire_pipes, pass_fds=(3, 4),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env={"HOME": self.profile, "PATH": "/usr/bin:/bin"})
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._next = 0
        self._buffer = b""
        self.events = []
        self.session = None

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._from_browser], [], [], left)[0]:
                raise AssertionError("no answer from the browser in time")
            chunk = os.read(self._from_browser, 65536)
            if not chunk:
                raise AssertionError("the browser closed its pipe")
            self._buffer += chunk
        raw, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=True):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self._to_browser, data):]
        deadline = time.monotonic() + GUARD_SECONDS
        while True:
            m = self._read_message(deadline)
            if m.get("id") == self._next:
                if "error" in m:
                    raise AssertionError("%s: %s" % (method, m["error"]))
                return m["result"]
            self.events.append(m)

    def wait_event(self, method):
        deadline = time.monotonic() + GUARD_SECONDS
        for i, e in enumerate(self.events):
            if e.get("method") == method:
                return self.events.pop(i)
        while True:
            m = self._read_message(deadline)
            if m.get("method") == method:
                return m
            self.events.append(m)

    def open(self, url):
        target = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.call("Page.enable")
        self.call("Network.enable")
        self.call("Page.navigate", {"url": url})
        self.wait_event("Page.loadEventFired")

    def responses(self, url_prefix):
        """The responses received so far for URLs that start with url_prefix (Network domain)."""
        self.call("Runtime.evaluate", {"expression": "0"})  # takes in the events sent before now
        return [e["params"]["response"] for e in self.events
                if e.get("method") == "Network.responseReceived"
                and e["params"]["response"]["url"].startswith(url_prefix)]

    def evaluate(self, expression):
        """The JSON value of a page expression (a promise is awaited)."""
        r = self.call("Runtime.evaluate", {"expression": "Promise.resolve(%s).then(v => JSON.stringify(v))" % expression,
                                           "awaitPromise": True, "returnByValue": True})
        if "exceptionDetails" in r:
            raise AssertionError("page error: %r" % r["exceptionDetails"])
        return json.loads(r["result"]["value"])

    def close(self):
        try:
            self.call("Browser.close", session=False)
            self.proc.wait(30)
        except Exception:  # a browser that does not close is killed below
            pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for fd in (self._to_browser, self._from_browser):
            os.close(fd)
        shutil.rmtree(self.profile, ignore_errors=True)


class ServiceWithPages(e2e.ServiceWithScanner):
    """One service with a scanner (the capture tests' fixture) and the demo's page server."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.pages = serve_pages()
        except Exception:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.pages.shutdown()
        cls.pages.server_close()
        super().tearDownClass()


class TestPageInChromium(ServiceWithPages):

    def setUp(self):
        super().setUp()
        cert = os.path.join(SOURCE_DIR, "install", "localhost.cer")
        self.browser = Browser(["--ignore-certificate-errors-spki-list=" + spki_hash(cert)])
        self.addCleanup(self.browser.close)
        self.browser.open(PAGE)

    def check_service(self, scheme):
        b = self.browser
        discovery = b.evaluate("rdTestPage.state.discovery")
        found = {s["base"]: s["status"] for s in discovery["services"]}
        self.assertEqual(found, {"%s://127.0.0.1:11100" % scheme: "READY", "%s://127.0.0.1:11200" % scheme: "READY"})
        self.assertEqual(b.evaluate("rdTestPage.state.selected.interfaces"),
                         {"CAPTURE": "/rd/capture", "DEVICEINFO": "/rd/info"})
        # Device information as the page shows it.
        info = b.evaluate("rdTestPage.state.deviceInfo")
        self.assertEqual(info["status"], 200)
        self.assertEqual(info["attributes"]["error"], "")
        self.assertEqual(info["attributes"]["mi"], "TR460U L1")
        self.assertEqual(info["additional"].get("srno"), e2e.SERIAL)
        # A capture, and its error code as the page shows it.
        capture = b.evaluate("rdTestPage.capture()")
        self.assertEqual(capture["errCode"], "0", capture["xml"][:400])
        self.assertEqual(PidData(capture["xml"]).resp["errCode"], "0")
        self.assertEqual(b.evaluate("document.getElementById('errcode').textContent"), "0")
        # Credentialed XMLHttpRequest and fetch from the page's origin to the service's.
        self.assertEqual(b.evaluate("rdTestPage.credentialedCalls()"),
                         {"xhr": True, "fetch": True, "xhrStatus": 200, "fetchStatus": 200})

    def test_page_over_http(self):
        self.browser.evaluate("rdTestPage.ready")
        self.check_service("http")

    def test_page_over_https(self):
        self.browser.evaluate("rdTestPage.ready")
        self.browser.evaluate("rdTestPage.discover('https').then(() => rdTestPage.deviceInfo())")
        self.check_service("https")

    def test_tls_negotiated_with_the_service(self):
        # What the browser negotiated with the service over https: TLS 1.3 where the service's
        # TLS library speaks it (the 3.x line), else 1.2; an ECDHE key exchange and an AEAD
        # cipher either way.
        self.browser.evaluate("rdTestPage.ready")
        self.browser.evaluate("rdTestPage.discover('https').then(() => rdTestPage.deviceInfo())")
        expected = "TLS 1.3" if mbedtls_version()[0] >= 3 else "TLS 1.2"
        for port in (11100, 11200):
            responses = self.browser.responses("https://127.0.0.1:%d/" % port)
            self.assertTrue(responses, "no https response from port %d" % port)
            seen = set()
            for r in responses:
                d = r.get("securityDetails")
                self.assertIsNotNone(d, "an https response without TLS details: %r" % r)
                seen.add((d["protocol"], d["keyExchange"], d.get("keyExchangeGroup"), d["cipher"]))
            print("port %d: %s" % (port, sorted(seen)))
            for protocol, key_exchange, group, cipher in seen:
                self.assertEqual(protocol, expected)
                self.assertIn(cipher, ("AES_128_GCM", "AES_256_GCM", "CHACHA20_POLY1305"))
                # 1.3 names no key exchange apart from its group (always (EC)DHE there).
                self.assertIn(key_exchange, ("ECDHE_ECDSA", "ECDHE_RSA") if expected == "TLS 1.2" else ("",))
                self.assertIn(group, ("X25519", "P-256", "P-384", "P-521"))


if __name__ == "__main__":
    unittest.main()
