"""The twin's self-update endpoints: the key file and the archive in every scenario."""
import gzip
import hashlib
import http.client
import ssl
import unittest
import zlib

from sim.release import make_archive, sign
from sim.server import ServerTwin
from sim.server.releases import DOWNLOAD_PATH, SCENARIOS, SERVER_FILE_PATH, SIGNATURES, ReleaseShelf
from sim.testdirs import scratch_dir


class ReleaseEndpoints(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.twin = ServerTwin(scratch_dir("releases-"), port=0).start()
        cls.ctx = ssl.create_default_context(cafile=cls.twin.ca_path)

    @classmethod
    def tearDownClass(cls):
        cls.twin.stop()

    def setUp(self):
        self.twin.reset()
        self.shelf = ReleaseShelf(self.twin)
        self.archive = make_archive([{"name": "velm_rd_service", "data": b"binary", "mode": 0o755}])

    def get(self, path):
        conn = http.client.HTTPSConnection("127.0.0.1", self.twin.port, context=self.ctx, timeout=30)
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def keys(self):
        status, body = self.get(SERVER_FILE_PATH)
        self.assertEqual(status, 200)
        return body

    def test_nothing_published_answers_404(self):
        self.assertEqual(self.get(SERVER_FILE_PATH)[0], 404)
        self.shelf.publish_bytes(1, 4, "rel_1.4.tar.gz", self.archive)
        self.assertEqual(self.get(SERVER_FILE_PATH)[0], 200)
        self.shelf.withdraw()
        self.assertEqual(self.get(SERVER_FILE_PATH)[0], 404)
        self.assertEqual(self.get(DOWNLOAD_PATH + "rel_1.4.tar.gz")[0], 404)

    def test_scenarios(self):
        sha = hashlib.sha256(self.archive).hexdigest()
        size = len(self.archive)
        base = ["MAJOR_VER:1", "MINOR_VER:4", "CHECKSUM:" + sha, "FILENAME:rel_1.4.tar.gz", "FILESIZE:%d" % size]
        expected_files = {
            "normal": "\n".join(base) + "\n",
            "crlf": "\r\n".join(base) + "\r\n",
            "blanks": "\n".join(l.replace(":", ": ", 1) for l in base) + "\n",
            "incomplete": "\n".join(base[:4]) + "\n",
            "missing_archive": "\n".join(base) + "\n",
            "non_numeric_version": "\n".join(["MAJOR_VER:one"] + base[1:]) + "\n",
        }
        for scenario in SCENARIOS:
            with self.subTest(scenario=scenario):
                self.shelf.publish_bytes(1, 4, "rel_1.4.tar.gz", self.archive, scenario=scenario)
                text = self.keys().decode()
                status, served = self.get(DOWNLOAD_PATH + "rel_1.4.tar.gz")
                fields = dict(l.split(":", 1) for l in text.splitlines())
                if scenario in expected_files:
                    self.assertEqual(text, expected_files[scenario])
                if scenario == "missing_archive":
                    self.assertEqual(status, 404)
                    continue
                self.assertEqual(status, 200)
                self.assertEqual(served, self.shelf.served_archive())
                if scenario == "corrupt_archive":
                    self.assertNotEqual(served, self.archive)
                    self.assertEqual(fields["CHECKSUM"], hashlib.sha256(served).hexdigest())
                    with self.assertRaises((OSError, EOFError, zlib.error)):
                        gzip.decompress(served)
                elif scenario == "checksum_mismatch":
                    self.assertEqual(served, self.archive)
                    self.assertNotEqual(fields["CHECKSUM"], sha)
                    self.assertEqual(len(fields["CHECKSUM"]), 64)
                else:
                    self.assertEqual(served, self.archive)

    def test_republishing_under_another_name(self):
        self.shelf.publish_bytes(1, 4, "rel_1.4.tar.gz", self.archive)
        self.shelf.publish_bytes(1, 5, "rel_1.5.tar.gz", self.archive + b"")
        self.assertIn(b"FILENAME:rel_1.5.tar.gz\n", self.keys())
        self.assertEqual(self.get(DOWNLOAD_PATH + "rel_1.4.tar.gz")[0], 404)
        self.assertEqual(self.get(DOWNLOAD_PATH + "rel_1.5.tar.gz")[0], 200)
        self.assertEqual(self.shelf.archive_path(), DOWNLOAD_PATH + "rel_1.5.tar.gz")

    def test_delayed_archive_is_a_one_time_fault(self):
        self.shelf.publish_bytes(1, 4, "rel_1.4.tar.gz", self.archive)
        self.shelf.delay_archive(0.2)
        faults = self.twin.state()["faults"]
        self.assertEqual(faults[DOWNLOAD_PATH + "rel_1.4.tar.gz"]["delay"], {"count": 1, "seconds": 0.2})
        self.assertEqual(self.get(DOWNLOAD_PATH + "rel_1.4.tar.gz")[1], self.archive)
        self.assertEqual(self.twin.state()["faults"].get(DOWNLOAD_PATH + "rel_1.4.tar.gz"), {})

    def test_held_archive_waits_for_the_test(self):
        import threading
        self.shelf.publish_bytes(1, 4, "rel_1.4.tar.gz", self.archive)
        self.shelf.hold_archive()
        got = {}
        t = threading.Thread(target=lambda: got.update(r=self.get(DOWNLOAD_PATH + "rel_1.4.tar.gz")))
        t.start()
        self.assertTrue(self.shelf.archive_requested.wait(30))
        self.assertNotIn("r", got)
        self.shelf.release_archive()
        t.join(30)
        self.assertEqual(got["r"], (200, self.archive))

    def test_signatures(self):
        sig = DOWNLOAD_PATH + "rel_1.4.tar.gz.sig"
        for mode in SIGNATURES:
            with self.subTest(mode):
                self.shelf.publish_bytes(1, 4, "rel_1.4.tar.gz", self.archive, signature=mode)
                status, body = self.get(sig)
                if mode == "none":
                    self.assertEqual(status, 404)
                    continue
                self.assertEqual(status, 200)
                self.assertEqual(body.decode(), self.shelf.signature_text())
                self.assertEqual(body.decode() == sign(self.archive), mode == "signed")
        # Like the checksum, the signature is of the bytes served (a damaged archive included).
        self.shelf.publish_bytes(1, 4, "rel_1.4.tar.gz", self.archive, scenario="corrupt_archive", signature="signed")
        self.assertEqual(self.get(sig)[1].decode(), sign(self.shelf.served_archive()))
        with self.assertRaises(ValueError):
            self.shelf.publish_bytes(1, 4, "rel_1.4.tar.gz", self.archive, signature="maybe")

    def test_unknown_scenario_is_refused(self):
        with self.assertRaises(ValueError):
            self.shelf.set_scenario("flaky")


if __name__ == "__main__":
    unittest.main()
