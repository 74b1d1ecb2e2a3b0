"""Firmware packages: the image, its S-record file, the key block, the EUPK and the zip archive.

Image (the memory image the S-record file describes), as the twins read it:
  0   8  magic b"VELMIMG1"
  8   1  model code (1 TR460U L1, 2 BRX500)
  9   3  zero
  12  4  version number, least significant byte first (125 is firmware "1.25")
  16  4  image length, least significant byte first
  20  .. payload (deterministic pseudo-random bytes)

Package (zip, one directory level, per model prefix velmtr460l1 / velmbrx500l1):
  <prefix>_<version>.bin    Base64 of the 128-byte key block: macKey, package value, HMAC of
                            the EUPK file's text, HMAC of the image file's text (SHA-256)
  <prefix>_<version>.eupk   Base64 of the EUPK: the maker's RSA signature (PKCS#1 v1.5,
                            SHA-256) over the image, with the test signing key of sim/keys
  <prefix>_<version>.ssrec  the S-record file, its first line the upgrade rule comment

Package value: SHA-256 of b"VELM package value" + image; the update firmware recomputes it.
"""
import base64
import hashlib
import hmac
import io
import os
import stat
import zipfile

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from . import srec

MAGIC = b"VELMIMG1"
MODEL_CODES = {"TR460U L1": 1, "BRX500": 2}
PREFIXES = {"TR460U L1": "velmtr460l1", "BRX500": "velmbrx500l1"}
HARDWARE_IDS = {"TR460U L1": "VELM100", "BRX500": "VELM200"}
IMAGE_ADDRESS = 0x00060000

_SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIGNING_KEY = os.path.join(_SOURCE_ROOT, "sim", "keys", "maker_signing_test.key")


def version_text(version):
    """125 -> "1.25" (the scanner's firmware version text)."""
    return "%d.%02d" % (version // 100, version % 100)


def version_number(text):
    """ "V1.25" or "1.25" -> 125."""
    return int(text.replace("V", "").replace(".", ""))


def build_image(model, version, size):
    if size < 20:
        raise ValueError("an image has at least 20 bytes")
    head = MAGIC + bytes([MODEL_CODES[model], 0, 0, 0]) + version.to_bytes(4, "little") + size.to_bytes(4, "little")
    payload = bytearray()
    seed = hashlib.sha256(b"%s|%d" % (model.encode(), version)).digest()
    counter = 0
    while len(payload) < size - len(head):
        payload += hashlib.sha256(seed + counter.to_bytes(4, "little")).digest()
        counter += 1
    return head + bytes(payload[:size - len(head)])


def image_info(image):
    """(model, version) of an image; ValueError when it is not one."""
    if len(image) < 20 or image[:8] != MAGIC:
        raise ValueError("image has no header")
    models = {v: k for k, v in MODEL_CODES.items()}
    if image[8] not in models:
        raise ValueError("image for unknown model code %d" % image[8])
    length = int.from_bytes(image[16:20], "little")
    if length != len(image):
        raise ValueError("image length %d, header says %d" % (len(image), length))
    return models[image[8]], int.from_bytes(image[12:16], "little")


def package_value(image):
    return hashlib.sha256(b"VELM package value" + image).digest()


def _signing_key():
    with open(SIGNING_KEY, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def eupk(image):
    return _signing_key().sign(image, padding.PKCS1v15(), hashes.SHA256())


def eupk_signs(eupk_bytes, image):
    try:
        _signing_key().public_key().verify(eupk_bytes, image, padding.PKCS1v15(), hashes.SHA256())
        return True
    except (InvalidSignature, ValueError):
        return False


def key_block(mac_key, value, eupk_text, image_text):
    return (mac_key + value + hmac.new(mac_key, eupk_text, hashlib.sha256).digest()
            + hmac.new(mac_key, image_text, hashlib.sha256).digest())


def list_size(zip_data, name, listed):
    """The zip archive with member `name` listing `listed` bytes (uncompressed) in both its local
    header and its central directory entry, whatever its data inflates to."""
    data = bytearray(zip_data)
    try:
        info = zipfile.ZipFile(io.BytesIO(bytes(data))).getinfo(name)
    except KeyError:
        raise ValueError("no member %r" % name) from None
    # Local header: uncompressed size at offset 22; central directory entry: at offset 24.
    local = info.header_offset
    assert data[local:local + 4] == b"PK\x03\x04"
    data[local + 22:local + 26] = listed.to_bytes(4, "little")
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        length = int.from_bytes(data[at + 28:at + 30], "little")
        if bytes(data[at + 46:at + 46 + length]) == name.encode():
            data[at + 24:at + 28] = listed.to_bytes(4, "little")
            return bytes(data)
        at = data.find(b"PK\x01\x02", at + 4)
    raise ValueError("no central directory entry for %r" % name)


def build_inflating_package(model="TR460U L1", version=125, listed=1000, real=64 << 20):
    """A package whose image member lists `listed` bytes but inflates to `real` zero bytes (the
    key file and EUPK as usual): what a broken or hostile server could send."""
    good, meta = build_package(model=model, version=version)
    image_name = "%s_%d.ssrec" % (PREFIXES[model], version)
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(good)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for info in src.infolist():
            z.writestr(info.filename, b"\0" * real if info.filename == image_name else src.read(info))
    return list_size(out.getvalue(), image_name, listed), dict(meta, inflated=image_name)


def build_package(model="TR460U L1", version=125, from_versions=(120, 123), image_size=4096, image_type=1,
                  rule="default", tamper_image=False, bad_eupk_mac=False, key_block_bytes=None, omit=(),
                  extra_entries=(), links=(), image=None, record_type=3):
    """Zip archive bytes of a package, and a description of what is in it.

    Options for tests: rule (None: no rule line; a text: that line), tamper_image (one hex
    digit of a data record changed after the HMACs were made), bad_eupk_mac, key_block_bytes
    (how many key-block bytes the key file holds), omit ("bin", "eupk", "ssrec"),
    extra_entries ((name, bytes) stored as they are), links ((name, target) symbolic links)."""
    prefix = "%s_%d" % (PREFIXES[model], version)
    if image is None:
        image = build_image(model, version, image_size)
    if rule == "default":
        rule = srec.rule_line(image_type, version, from_versions)
    image_text = srec.write(image, IMAGE_ADDRESS, rtype=record_type, rule=rule).encode()
    eupk_bytes = eupk(image)
    eupk_text = base64.b64encode(eupk_bytes)
    mac_key = hashlib.sha256(b"mac key|" + prefix.encode()).digest()
    block = key_block(mac_key, package_value(image), eupk_text, image_text)
    if bad_eupk_mac:
        block = block[:64] + bytes([block[64] ^ 1]) + block[65:]
    if key_block_bytes is not None:
        block = block[:key_block_bytes]
    if tamper_image:
        # One byte of the image changed in its data record, the record's checksum made to fit:
        # a well-formed S-record file whose HMAC no longer matches the key block.
        lines = image_text.split(b"\n")
        i = next(n for n, line in enumerate(lines) if line[:2] in (b"S1", b"S2", b"S3"))
        rtype = int(lines[i][1:2])
        body = bytearray(bytes.fromhex(lines[i][2:-2].decode()))
        body[1 + srec.ADDRESS_BYTES[rtype]] ^= 0x01
        lines[i] = ("S%d%s%02X" % (rtype, body.hex().upper(), srec.checksum(body))).encode()
        image_text = b"\n".join(lines)
    files = {prefix + ".bin": base64.b64encode(block), prefix + ".eupk": eupk_text, prefix + ".ssrec": image_text}
    for role in omit:
        files.pop(prefix + "." + role)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
        for name, data in extra_entries:
            z.writestr(zipfile.ZipInfo(name), data)
        for name, target in links:
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(info, target)
    return out.getvalue(), {"name": prefix + ".zip", "model": model, "version": version, "image": image,
                            "package_value": package_value(image), "eupk": eupk_bytes, "files": sorted(files)}
