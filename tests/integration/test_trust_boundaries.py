"""End to end: the boundaries of the real dev service towards other host names and towards
files that land in its installation directory, with the twins in a umockdev testbed."""
import os
import shutil
import subprocess
import unittest

from capture_support import TestbedCase
from sim.harness import Testbed, enter_private_network

BUILD_DIR = os.environ.get("VELM_BINARY_DIR", "")
SOURCE_DIR = os.environ.get("VELM_SOURCE_DIR", "")
SERVICE = os.path.join(BUILD_DIR, "velm_rd_service_dev")
CA_NAME = "velm_localhost_ca.crt"
CA_FILE = os.path.join(SOURCE_DIR, "install", CA_NAME)


def setUpModule():
    if not os.path.exists(SERVICE):
        raise unittest.SkipTest("service not built: " + SERVICE)
    enter_private_network()


def curl(url, *args):
    """curl's status, and the response head and body it received."""
    r = subprocess.run(["curl", "-sS", "-i", "--http1.1", "--max-time", "20", "--cacert", CA_FILE] + list(args) +
                       [url], capture_output=True, timeout=60)
    return r.returncode, r.stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


class HostAndLocalCa(TestbedCase):
    def setUp(self):
        self.tb = Testbed(BUILD_DIR)
        self.addCleanup(self.tb.close)
        self.tb.start_server()
        self.store_ca = os.path.join(self.tb.devroot, "usr", "local", "share", "ca-certificates", CA_NAME)
        self.install_ca = os.path.join(self.tb.install_dir, CA_NAME)

    def test_foreign_host_names_get_403_plain_and_tls(self):
        self.start()
        forbidden = b"HTTP/1.1 403 Forbidden\r\nCache-Control: No-Cache\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
        for port in (11100, 11200):
            for scheme in ("http", "https"):
                url = "%s://127.0.0.1:%d/" % (scheme, port)
                with self.subTest(url=url):
                    for extra in (["-X", "RDSERVICE"],
                                  ["-X", "OPTIONS", "-H", "Access-Control-Request-Method: CAPTURE",
                                   "-H", "Origin: http://rebind.example"],
                                  ["-X", "CAPTURE", "--data-binary", "<PidOptions/>"]):
                        rc, out = curl(url, "-H", "Host: rebind.example", *extra)
                        self.assertEqual((rc, out), (0, forbidden), extra)
                    # A loopback name, and no Host at all, are served.
                    rc, out = curl(url, "-X", "RDSERVICE", "-H", "Host: LOCALHOST:%d" % port)
                    self.assertEqual(rc, 0)
                    self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n"), out[:200])
                    self.assertIn(b"<RDService ", out)
                    rc, out = curl(url, "-X", "RDSERVICE", "-H", "Host:")
                    self.assertEqual(rc, 0)
                    self.assertTrue(out.startswith(b"HTTP/1.1 200 OK\r\n"), out[:200])

    def test_only_the_ca_this_installation_made_reaches_the_trust_store(self):
        # First start: the CA made at installation goes in, and the store is refreshed.
        self.start()
        self.assertEqual(read(self.store_ca), read(self.install_ca))
        self.assertEqual(len(self.tb.recorded("update-ca-certificates")), 1)
        self.assertEqual(self.tb.stop_service(), 0)

        # A release replaces the CA file in the installation directory: the next start leaves
        # it out and says so; the store keeps the CA that was made here.
        made = read(self.install_ca)
        shutil.copyfile(os.path.join(SOURCE_DIR, "install", "localhost.cer"), self.install_ca)
        os.unlink(self.store_ca)
        self.start()
        self.assertFalse(os.path.exists(self.store_ca))
        self.assertEqual(len(self.tb.recorded("update-ca-certificates")), 1)
        self.assertIn("left out of the trust store: the CA certificate is not the one this installation made",
                      self.tb.log_text())
        self.assertEqual(self.tb.stop_service(), 0)

        # The CA made here back in place: installed again at the next start.
        with open(self.install_ca, "wb") as f:
            f.write(made)
        self.start()
        self.assertEqual(read(self.store_ca), made)
        self.assertEqual(len(self.tb.recorded("update-ca-certificates")), 2)


if __name__ == "__main__":
    unittest.main()
