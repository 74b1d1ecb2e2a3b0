"""What the scanner's update firmware checks before it starts a new image.

The service erases the application area, writes the blob at 0x00050000 and asks for the
apply. The blob (lengths big-endian):

  0        4  secret block length S (288 + EUPK length)
  4        S  secret block: 256 bytes of this device's firmware secret (as the update service
              issued it for this very device; for a BRX500 it is the secret from byte 32 on),
              the package value of the image (32 bytes), the EUPK (1..1024 bytes)
  4 + S    4  image length N
  8 + S    N  image

The update firmware starts the image only when every part fits: the erase covered the blob,
the secret is this device's, the package value and the EUPK belong to this image, and the
image is for this model. See sim/fwpkg for how packages are made.
"""
from sim.fwpkg import identity, package

APPLICATION_FIRST = 0x00040000  # below: the update firmware itself, never erased
APPLICATION_LAST = 0x000FFFFF
BLOB_ADDRESS = 0x00050000
MAX_EUPK = 1024


def check_erase_range(first, last):
    """ValueError unless [first, last] lies inside the application area."""
    if first > last:
        raise ValueError("erase range %#x..%#x is empty" % (first, last))
    if first < APPLICATION_FIRST:
        raise ValueError("erase range %#x..%#x would erase the update firmware" % (first, last))
    if last > APPLICATION_LAST:
        raise ValueError("erase range %#x..%#x runs past the code flash" % (first, last))


def read_blob(flash, address=BLOB_ADDRESS):
    """(secret block, image) of the blob at address; ValueError when there is none."""
    s = int.from_bytes(flash[address:address + 4], "big")
    if s == 0xFFFFFFFF or address + 8 + s > len(flash):
        raise ValueError("no blob at %#x" % address)
    block = bytes(flash[address + 4:address + 4 + s])
    n = int.from_bytes(flash[address + 4 + s:address + 8 + s], "big")
    if n == 0xFFFFFFFF or address + 8 + s + n > len(flash):
        raise ValueError("blob at %#x has no image length" % address)
    return block, bytes(flash[address + 8 + s:address + 8 + s + n])


def check_blob(flash, serial, model, erased):
    """Checks the blob for this device; returns the image's version number.

    erased: the ranges erased since the update firmware started. ValueError says what is wrong."""
    block, image = read_blob(flash)
    end = BLOB_ADDRESS + 8 + len(block) + len(image) - 1
    if not any(first <= BLOB_ADDRESS and end <= last for first, last in erased):
        raise ValueError("the blob %#x..%#x was not erased before it was written" % (BLOB_ADDRESS, end))
    if not 288 < len(block) <= 288 + MAX_EUPK:
        raise ValueError("secret block of %d bytes" % len(block))
    if block[:256] != identity.secret_block_secret(serial, model):
        raise ValueError("the secret block does not carry this device's secret")
    if block[256:288] != package.package_value(image):
        raise ValueError("the package value does not belong to this image")
    if not package.eupk_signs(block[288:], image):
        raise ValueError("the EUPK does not sign this image")
    image_model, version = package.image_info(image)
    if image_model != model:
        raise ValueError("the image is for %s, not for %s" % (image_model, model))
    return version
