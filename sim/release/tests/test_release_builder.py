"""The release builder: archives from a build tree, hostile archives for tests, the key file
and the command line."""
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import unittest

from sim.release import build_release, make_archive, release_name, server_file, sign, wrong_signature
from sim.testdirs import scratch_dir

SOURCE = os.environ.get("VELM_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__))))))


class ReleaseBuilder(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_dir("release-builder-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.build = os.path.join(self.dir, "build")
        os.makedirs(self.build)
        for name, data in (("velm_rd_service", b"service binary"), ("velm-support", b"client binary")):
            with open(os.path.join(self.build, name), "wb") as f:
                f.write(data)

    def members(self, data):
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            return {m.name: (m, tar.extractfile(m).read() if m.isfile() else None) for m in tar.getmembers()}

    def test_signatures_verify_with_the_provisioned_dev_key_only_when_made_by_the_maker(self):
        import base64
        from cryptography.exceptions import InvalidSignature
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import padding
        with open(os.path.join(SOURCE, "provision", "keys", "maker_signing_dev.pub.pem"), "rb") as f:
            public = serialization.load_pem_public_key(f.read())
        data = make_archive([{"name": "a", "data": "1"}], mtime=0)
        good = sign(data)
        self.assertTrue(good.endswith("\n"))
        public.verify(base64.b64decode(good), data, padding.PKCS1v15(), hashes.SHA256())
        with self.assertRaises(InvalidSignature):
            public.verify(base64.b64decode(good), data + b"x", padding.PKCS1v15(), hashes.SHA256())
        with self.assertRaises(InvalidSignature):
            public.verify(base64.b64decode(wrong_signature(data)), data, padding.PKCS1v15(), hashes.SHA256())

    def test_release_of_a_build(self):
        release = build_release(self.build, 1, 4, extra={"notes.txt": "hello"}, source_dir=SOURCE)
        self.assertEqual(release.name, release_name(1, 4))
        self.assertEqual(release.name, "velm_rd_service_1.4.tar.gz")
        members = self.members(release.data)
        self.assertEqual(set(members), {"velm_rd_service", "velm-support", "localhost.cer", "localhost_legacy.key",
                                        "velm_localhost_ca.crt", "notes.txt", "release.txt"})
        self.assertEqual(members["velm_rd_service"][1], b"service binary")
        self.assertEqual(members["velm_rd_service"][0].mode, 0o755)
        self.assertEqual(members["velm-support"][0].mode, 0o755)
        self.assertEqual(members["localhost_legacy.key"][0].mode, 0o600)
        for name, (member, _) in members.items():
            self.assertFalse(name.startswith("/") or ".." in name.split("/"), name)
            self.assertEqual((member.uid, member.gid), (0, 0))
        # The manifest names the version and the digest of every other file.
        manifest = members["release.txt"][1].decode().splitlines()
        self.assertEqual(manifest[0], "VERSION:1.4")
        digests = dict(reversed(line.split("  ", 1)) for line in manifest[1:])
        self.assertEqual(set(digests), set(members) - {"release.txt"})
        for name, digest in digests.items():
            self.assertEqual(hashlib.sha256(members[name][1]).hexdigest(), digest, name)

    def test_key_file(self):
        data = b"archive bytes"
        sha = hashlib.sha256(data).hexdigest()
        self.assertEqual(server_file(2, 0, "r.tar.gz", data),
                         "MAJOR_VER:2\nMINOR_VER:0\nCHECKSUM:%s\nFILENAME:r.tar.gz\nFILESIZE:13\n" % sha)
        self.assertEqual(server_file(2, 0, "r.tar.gz", data, crlf=True, blanks=True, leave_out=("CHECKSUM",)),
                         "MAJOR_VER: 2\r\nMINOR_VER: 0\r\nFILENAME: r.tar.gz\r\nFILESIZE: 13\r\n")

    def test_hostile_entries_are_written_as_asked(self):
        data = make_archive([{"name": "../x", "data": "evil"}, {"name": "/abs", "data": b"a"},
                             {"name": "up", "symlink": "../.."}, {"name": "pw", "hardlink": "/etc/passwd"},
                             {"name": "pipe", "fifo": True}, {"name": "d/", "dir": True}], compress=False)
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            m = {x.name: x for x in tar.getmembers()}
        self.assertIn("../x", m)
        self.assertIn("/abs", m)
        self.assertTrue(m["up"].issym() and m["up"].linkname == "../..")
        self.assertTrue(m["pw"].islnk() and m["pw"].linkname == "/etc/passwd")
        self.assertTrue(m["pipe"].isfifo())
        self.assertTrue(m["d"].isdir())

    def test_command_line(self):
        out = os.path.join(self.dir, "out")
        env = dict(os.environ, PYTHONPATH=SOURCE)
        r = subprocess.run([sys.executable, "-m", "sim.release", "--build-dir", self.build, "--version", "3.7",
                            "--out", out, "--crlf"], env=env, cwd=SOURCE, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(out, "velm_rd_service_3.7.tar.gz"), "rb") as f:
            data = f.read()
        with open(os.path.join(out, "velm_server.txt"), "rb") as f:
            text = f.read().decode()
        self.assertIn("CHECKSUM:%s\r\n" % hashlib.sha256(data).hexdigest(), text)
        self.assertIn("FILESIZE:%d\r\n" % len(data), text)
        with open(os.path.join(out, "velm_rd_service_3.7.tar.gz.sig")) as f:
            self.assertEqual(f.read(), sign(data))
        unsigned = os.path.join(self.dir, "unsigned")
        r = subprocess.run([sys.executable, "-m", "sim.release", "--build-dir", self.build, "--version", "3.8",
                            "--out", unsigned, "--unsigned"], env=env, cwd=SOURCE, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(os.listdir(unsigned)), ["velm_rd_service_3.8.tar.gz", "velm_server.txt"])
        bad = subprocess.run([sys.executable, "-m", "sim.release", "--build-dir", self.build, "--version", "3",
                              "--out", out], env=env, cwd=SOURCE, capture_output=True, text=True, timeout=60)
        self.assertEqual(bad.returncode, 2)


if __name__ == "__main__":
    unittest.main()
