"""Update-mode binary frames of the scanner twin."""

import threading
import unittest

from sim.fwpkg import identity, package
from sim.scanner import frames
from scanner_host import Host

CMD, DATA = frames.CMD_START, frames.DATA_START


def be(*nums):
    return b"".join(n.to_bytes(4, "big") for n in nums)


class FrameCodecTest(unittest.TestCase):
    def test_known_frames(self):
        self.assertEqual(frames.build(CMD, 0x3D, b"\x01").hex(), "0100023d01c003")
        self.assertEqual(frames.build(CMD, 0x70).hex(), "010001708f03")
        self.assertEqual(frames.build(CMD, 0x48).hex(), "01000148b703")
        f, used = frames.parse(bytes.fromhex("81000212" "00ec03") + b"\x01")
        self.assertEqual((f.command, f.payload, used), (0x12, b"\x00", 7))

    def test_parse_partial_and_malformed(self):
        whole = frames.build(CMD, 0x12, be(0x40000, 0xE6FFF))
        for n in range(len(whole)):
            self.assertEqual(frames.parse(whole[:n]), (None, 0))
        bad_sum = whole[:-2] + bytes([whole[-2] ^ 1]) + whole[-1:]
        bad_end = whole[:-1] + b"\x04"
        for name, raw, consumed in (("checksum", bad_sum, len(whole)), ("end byte", bad_end, len(whole)),
                                    ("start byte", b"\x55" + whole, 1)):
            with self.subTest(name):
                with self.assertRaises(frames.FrameError) as cm:
                    frames.parse(raw)
                self.assertEqual(cm.exception.consumed, consumed)


class UpdateModeTest(unittest.TestCase):
    def setUp(self):
        self.modes = []
        self.mode_changed = threading.Event()

        def on_change(twin, mode):
            self.modes.append(mode)
            self.mode_changed.set()

        self.h = Host(mode="update", serial="VT5", chip_number=0x12345678, firmware_version="2.03",
                      on_mode_change=on_change)

    def tearDown(self):
        self.h.close()

    def test_queries(self):
        h = self.h
        chip = h.exchange(CMD, frames.CHIP_NUMBER)
        self.assertEqual((chip.start, chip.command, chip.payload), (0x81, 0x48, bytes.fromhex("78563412")))
        self.assertEqual(h.exchange(CMD, frames.SERIAL_NUMBER).payload, b"VT5")
        self.assertEqual(len(h.exchange(CMD, frames.KEY_STRING).payload), 64)
        ver = h.exchange(CMD, frames.VERSION).payload
        n = ver[0]
        recs = [ver[4 + 8 * i:12 + 8 * i] for i in range(n)]
        self.assertEqual([(r[0], int.from_bytes(r[4:8], "little")) for r in recs], [(1, 203), (130, 7)])
        self.assertIn("OEMRXMODE", h.command("VELM_ReadMI "))

    def write_blob(self, blob, address=0x00050000):
        h = self.h
        last = address + ((len(blob) + 127) // 128) * 128 - 1
        self.assertEqual(h.exchange(CMD, frames.WRITE, be(address, last)).command, 0x13)
        for i in range(0, len(blob), 1024):
            chunk = blob[i:i + 1024]
            chunk += b"\xff" * (-len(chunk) % 128)
            ack = h.exchange(DATA, frames.WRITE, chunk)
            self.assertEqual(ack.command, 0x13, "data packet at %d refused" % i)

    def blob(self, serial="VT5", model="TR460U L1", version=125, eupk_len=256, image=None):
        image = image or package.build_image(model, version, 3000)
        block = identity.secret_block_secret(serial, model) + package.package_value(image) + package.eupk(image)
        block = block[:288 + eupk_len]
        return len(block).to_bytes(4, "big") + block + len(image).to_bytes(4, "big") + image

    def test_erase_write_apply(self):
        h = self.h
        blob = self.blob()
        # Writing before an erase is refused when the flash holds data.
        h.twin.flash[0x50000] = 0
        self.assertEqual(h.exchange(CMD, frames.WRITE, be(0x50000, 0x500FF)).command, 0x13)
        self.assertEqual(h.exchange(DATA, frames.WRITE, b"\0" * 256).command, 0x93)
        self.assertEqual(h.exchange(CMD, frames.ERASE, be(0x40000, 0xE6FFF)).command, 0x12)
        self.write_blob(blob)
        self.assertEqual(h.twin.flash_blob(), (blob[4:4 + 544], blob[-3000:]))
        self.assertEqual(h.exchange(CMD, frames.APPLY, b"\x01").command, 0x3D)
        # The acknowledgement goes out before the device restarts into its normal firmware,
        # which then reports the version of the image.
        self.assertTrue(self.mode_changed.wait(10))
        self.assertEqual((h.twin.applied, h.twin.mode, self.modes), (1, "normal", ["normal"]))
        self.assertEqual((h.twin.firmware_version, h.twin.last_apply), ("1.25", {"ok": True, "version": 125}))

    def test_apply_whose_answer_is_lost_still_restarts(self):
        h = self.h
        h.exchange(CMD, frames.ERASE, be(0x40000, 0xE6FFF))
        self.write_blob(self.blob())
        h.twin.set_frame_fault(frames.APPLY, "lost", count=1)
        h.send(frames.build(CMD, frames.APPLY, b"\x01"))
        self.assertTrue(self.mode_changed.wait(10))
        self.assertEqual((h.twin.applied, h.twin.firmware_version), (1, "1.25"))
        # Back in its normal firmware, and no acknowledgement went out before.
        self.assertEqual(h.command("VELM_ReadSRNO "), "VT5")

    def test_apply_checks_the_blob(self):
        image = package.build_image("TR460U L1", 125, 3000)
        other = package.build_image("TR460U L1", 126, 3000)
        good = self.blob(image=image)
        s = 4 + 544
        cases = {
            "another device's secret": self.blob(serial="VT6", image=image),
            "a BRX500 secret offset": len(good[4:s]).to_bytes(4, "big")
                                      + identity.device_secret("VT5", 288)[32:288] + good[4 + 256:],
            "package value of another image": good[:4 + 256] + package.package_value(other) + good[4 + 288:],
            "EUPK of another image": good[:4 + 288] + package.eupk(other) + good[s:],
            "image for another model": self.blob(image=package.build_image("BRX500", 125, 3000)),
            "no EUPK": self.blob(eupk_len=0),
        }
        for name, blob in cases.items():
            with self.subTest(name):
                self.h.exchange(CMD, frames.ERASE, be(0x40000, 0xE6FFF))
                self.write_blob(blob)
                self.assertEqual(self.h.exchange(CMD, frames.APPLY, b"\x01").command, 0xBD)
                self.assertFalse(self.h.twin.last_apply["ok"])
        # The blob must have been erased in this session, not only be in flash.
        self.h.twin.set_mode("normal", notify=False)
        self.h.twin.set_mode("update", notify=False)
        self.assertEqual(self.h.exchange(CMD, frames.APPLY, b"\x01").command, 0xBD)
        self.assertIn("not erased", self.h.twin.last_apply["reason"])
        self.assertEqual((self.h.twin.applied, self.h.twin.firmware_version), (0, "2.03"))

    def test_refused_frames(self):
        h = self.h
        cases = {
            "erase outside flash": (CMD, frames.ERASE, be(0x40000, 0x200000)),
            "erase of the update firmware": (CMD, frames.ERASE, be(0x30000, 0xE6FFF)),
            "write across regions": (CMD, frames.WRITE, be(0xFF80, 0x1007F)),
            "write unaligned": (CMD, frames.WRITE, be(0x50001, 0x500FF)),
            "data without write": (DATA, frames.WRITE, b"\xff" * 128),
            "apply with empty flash": (CMD, frames.APPLY, b"\x01"),
            "unknown command": (CMD, 0x55, b""),
        }
        for name, (start, cmd, payload) in cases.items():
            with self.subTest(name):
                ack = h.exchange(start, cmd, payload)
                self.assertEqual(ack.command, cmd | 0x80)
        # A frame with a bad checksum is refused too.
        raw = bytearray(frames.build(CMD, frames.SERIAL_NUMBER)); raw[-2] ^= 1
        h.send(bytes(raw))
        self.assertEqual(h.read_frame().command, 0xF0)
        self.assertEqual(h.twin.applied, 0)

    def test_data_packet_past_range_refused(self):
        h = self.h
        h.exchange(CMD, frames.ERASE, be(0x40000, 0xE6FFF))
        h.exchange(CMD, frames.WRITE, be(0x50000, 0x5007F))
        self.assertEqual(h.exchange(DATA, frames.WRITE, b"\1" * 256).command, 0x93)
        self.assertEqual(h.twin.flash_read(0x50000, 128), b"\xff" * 128)

    def test_injected_faults(self):
        h = self.h
        h.twin.set_frame_fault(frames.ERASE, "refuse", count=1)
        self.assertEqual(h.exchange(CMD, frames.ERASE, be(0x40000, 0xE6FFF)).command, 0x92)
        self.assertEqual(h.exchange(CMD, frames.ERASE, be(0x40000, 0xE6FFF)).command, 0x12)
        h.twin.set_frame_fault(frames.ERASE, "wrong_command", count=1)
        self.assertEqual(h.exchange(CMD, frames.ERASE, be(0x40000, 0xE6FFF)).command, 0x13)
        h.twin.set_frame_fault(frames.CHIP_NUMBER, "bad_start", count=1)
        h.send(frames.build(CMD, frames.CHIP_NUMBER))
        self.assertEqual(h.read_until(b"\x03")[:4], bytes.fromhex("01000548"))
        h.twin.set_frame_fault(frames.SERIAL_NUMBER, "short", count=1)
        h.send(frames.build(CMD, frames.SERIAL_NUMBER))
        self.assertEqual(h.read_until(b"V"), bytes.fromhex("81000470") + b"V")
        h.twin.set_frame_fault(frames.APPLY, "silent", count=1)
        h.send(frames.build(CMD, frames.APPLY, b"\x01"))
        # Nothing came back for the apply: the next answer is the chip number's.
        h.buf.clear()
        self.assertEqual(h.exchange(CMD, frames.CHIP_NUMBER).command, 0x48)


if __name__ == "__main__":
    unittest.main()
