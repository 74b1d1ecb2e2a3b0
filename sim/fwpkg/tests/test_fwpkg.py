"""The package builder: S-record round trips, the package layout and its HMACs, and the
variants tests use to break a package on purpose."""
import base64
import hashlib
import hmac
import io
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

from sim.fwpkg import identity, package, srec


def unpack(data):
    z = zipfile.ZipFile(io.BytesIO(data))
    return {i.filename: z.read(i) for i in z.infolist()}, z.infolist()


class SrecTest(unittest.TestCase):
    def test_round_trips(self):
        image = bytes((i * 37) & 0xFF for i in range(1000))
        for rtype, address in ((1, 0x1000), (2, 0x123400), (3, 0x00060000)):
            for per_record in (1, 16, 32, 250 - rtype):
                with self.subTest(rtype=rtype, per_record=per_record):
                    text = srec.write(image, address, rtype=rtype, per_record=per_record, header="HDR",
                                      rule=srec.rule_line(1, 125, (120, 123)))
                    self.assertEqual(srec.read(text), (address, image, "HDR"))

    def test_known_records(self):
        self.assertEqual(srec.record(0, 0, b"HDR"), "S00600004844521B")
        self.assertEqual(srec.rule_line(1, 125, (120, 123)), "//:updateGUI:1:125: 120 123 :")
        self.assertEqual(srec.record(9, 0), "S9030000FC")

    def test_reader_refuses_damage(self):
        good = srec.record(1, 0x10, b"\x01\x02")
        for bad in (good[:-1] + ("0" if good[-1] != "0" else "1"), "X" + good[1:], srec.record(5, 1)):
            with self.subTest(bad=bad):
                with self.assertRaises(ValueError):
                    srec.read(good + "\n" + bad + "\n")
        with self.assertRaises(ValueError):
            srec.read("S00600004844521B\n")


class PackageTest(unittest.TestCase):
    def test_layout_and_macs(self):
        data, info = package.build_package("BRX500", 131, (125, 130), image_size=5000)
        files, infos = unpack(data)
        self.assertEqual(sorted(files), ["velmbrx500l1_131.bin", "velmbrx500l1_131.eupk", "velmbrx500l1_131.ssrec"])
        self.assertEqual(info["name"], "velmbrx500l1_131.zip")
        block = base64.b64decode(files["velmbrx500l1_131.bin"])
        self.assertEqual(len(block), 128)
        mac_key, value, eupk_mac, image_mac = block[:32], block[32:64], block[64:96], block[96:]
        self.assertEqual(value, package.package_value(info["image"]))
        self.assertEqual(eupk_mac, hmac.new(mac_key, files["velmbrx500l1_131.eupk"], hashlib.sha256).digest())
        self.assertEqual(image_mac, hmac.new(mac_key, files["velmbrx500l1_131.ssrec"], hashlib.sha256).digest())
        text = files["velmbrx500l1_131.ssrec"].decode()
        self.assertTrue(text.startswith("//:updateGUI:1:131: 125 130 :\n"))
        address, image, _ = srec.read(text)
        self.assertEqual((address, image), (package.IMAGE_ADDRESS, info["image"]))
        self.assertEqual(package.image_info(image), ("BRX500", 131))
        self.assertTrue(package.eupk_signs(base64.b64decode(files["velmbrx500l1_131.eupk"]), image))
        self.assertFalse(package.eupk_signs(base64.b64decode(files["velmbrx500l1_131.eupk"]), image[:-1] + b"\0"))

    def test_variants_for_tests(self):
        base, _ = package.build_package()
        good, _ = unpack(base)
        tampered, _ = unpack(package.build_package(tamper_image=True)[0])
        name = "velmtr460l1_125.ssrec"
        # One image byte differs; the file is still a valid S-record file with the same key block.
        _, a, _ = srec.read(good[name].decode())
        _, b, _ = srec.read(tampered[name].decode())
        self.assertEqual(sum(x != y for x, y in zip(a, b)), 1)
        self.assertEqual(tampered["velmtr460l1_125.bin"], good["velmtr460l1_125.bin"])
        self.assertEqual(len(base64.b64decode(unpack(package.build_package(key_block_bytes=100)[0])[0]
                                              ["velmtr460l1_125.bin"])), 100)
        files, infos = unpack(package.build_package(omit=("eupk",), extra_entries=(("../x", b"1"),),
                                                    links=(("l.bin", "/etc/passwd"),))[0])
        self.assertNotIn("velmtr460l1_125.eupk", files)
        self.assertIn("../x", files)
        link = next(i for i in infos if i.filename == "l.bin")
        self.assertEqual(link.external_attr >> 28, 0o12)
        self.assertFalse(unpack(package.build_package(rule=None)[0])[0][name].startswith(b"//"))

    def test_inflating_package_lists_less_than_it_holds(self):
        data, meta = package.build_inflating_package(listed=1000, real=1 << 20)
        self.assertLess(len(data), 64 * 1024)
        z = zipfile.ZipFile(io.BytesIO(data))
        info = z.getinfo(meta["inflated"])
        self.assertEqual(info.file_size, 1000)
        inflated = zlib.decompressobj(-15).decompress(
            data[info.header_offset + 30 + len(info.filename):][:info.compress_size])
        self.assertEqual(inflated, b"\0" * (1 << 20))
        good, _ = unpack(package.build_package()[0])
        self.assertEqual(z.read("velmtr460l1_125.bin"), good["velmtr460l1_125.bin"])
        with self.assertRaises(ValueError):
            package.list_size(data, "missing.bin", 1)

    def test_cli_builds_from_an_srec_file(self):
        with tempfile.TemporaryDirectory() as d:
            image = package.build_image("TR460U L1", 140, 3000)
            src = os.path.join(d, "in.srec")
            with open(src, "w") as f:
                f.write(srec.write(image, 0x60000))
            out = subprocess.run([sys.executable, "-m", "sim.fwpkg", "--version", "140", "--from", "125", "--srec", src,
                                  "--out", d], check=True, capture_output=True, text=True, timeout=60).stdout.strip()
            self.assertEqual(os.path.basename(out), "velmtr460l1_140.zip")
            with open(out, "rb") as f:
                files, _ = unpack(f.read())
            self.assertEqual(srec.read(files["velmtr460l1_140.ssrec"].decode())[1], image)


class IdentityTest(unittest.TestCase):
    def test_secrets_are_per_device_and_prefix_stable(self):
        a, b = identity.device_secret("VT1", 288), identity.device_secret("VT2", 288)
        self.assertNotEqual(a, b)
        self.assertEqual(identity.device_secret("VT1", 256), a[:256])
        self.assertEqual(identity.secret_block_secret("VT1", "TR460U L1"), a[:256])
        self.assertEqual(identity.secret_block_secret("VT1", "BRX500"), a[32:288])
        self.assertEqual(len(identity.oem_key("VT1")), 64)
        self.assertEqual(identity.device_key_string("VT1").split(",")[0], identity.request_key("VT1"))


if __name__ == "__main__":
    unittest.main()
