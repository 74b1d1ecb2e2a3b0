"""Per-device values that the scanner twin and the management-server twin derive alike.

The real scanner and the maker's server share these through the maker's records; the twins
derive them from the serial number with test-only constants, so that the server issues the
secret that this very scanner expects, and a secret issued for another device is refused.
"""
import base64
import hashlib

_SECRET_MASTER = b"VELM test firmware secret master (sim only)"

SECRET_BYTES = {"TR460U L1": 256, "BRX500": 288}
SECRET_OFFSET = {"TR460U L1": 0, "BRX500": 32}
HARDWARE_IDS = {"VELM100": "TR460U L1", "VELM200": "BRX500"}


def request_key(serial):
    return base64.b64encode(hashlib.sha256(serial.encode() + b"req").digest()).decode()


def session_key(serial):
    return base64.b64encode(hashlib.sha256(serial.encode() + b"ses").digest()).decode()


def device_key_string(serial, lot="LOT2026A"):
    """What the normal firmware answers to VELM_GetKey: request, session key, lot code."""
    return "%s,%s,%s" % (request_key(serial), session_key(serial), lot)


def oem_key(serial):
    """The key bytes the update firmware answers to the key query (0x71)."""
    return hashlib.sha256(serial.encode() + b"oem").digest() * 2


def device_secret(serial, length=288):
    """The firmware secret of a device: `length` bytes derived from its serial number."""
    out = b""
    counter = 0
    while len(out) < length:
        out += hashlib.sha512(_SECRET_MASTER + b"|" + serial.encode() + b"|" + bytes([counter])).digest()
        counter += 1
    return out[:length]


def secret_block_secret(serial, model):
    """The 256 secret bytes the update firmware expects at the start of its secret block."""
    off = SECRET_OFFSET[model]
    return device_secret(serial, 288)[off:off + 256]
