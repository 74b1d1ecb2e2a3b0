"""Motorola S-record images: writer and reader.

The writer makes the files the maker ships: an S0 header, data records (S1, S2 or S3, 32 bytes
each by default), an S7/S8/S9 start record, and optionally the upgrade rule as a comment line
("//:updateGUI:<type>:<version>: <from> ... :") first in the file.
"""

ADDRESS_BYTES = {0: 2, 1: 2, 2: 3, 3: 4, 5: 2, 6: 3, 7: 4, 8: 3, 9: 2}
START_FOR_DATA = {1: 9, 2: 8, 3: 7}


def checksum(body):
    """One's complement of the low byte of the sum of count, address and data bytes."""
    return (~sum(body)) & 0xFF


def record(rtype, address, data=b""):
    """One record line without line end."""
    n = ADDRESS_BYTES[rtype]
    body = bytes([n + len(data) + 1]) + address.to_bytes(n, "big") + bytes(data)
    return "S%d%s%02X" % (rtype, body.hex().upper(), checksum(body))


def rule_line(image_type, version, from_versions):
    """The upgrade rule comment: //:updateGUI:type:version: v1 v2 :"""
    listed = "".join(" %d" % v for v in from_versions)
    return "//:updateGUI:%d:%d:%s :" % (image_type, version, listed)


def write(image, address, rtype=3, per_record=32, header="VELM", start=None, rule=None, line_end="\n"):
    """S-record text of `image` (bytes) placed at `address`."""
    lines = []
    if rule:
        lines.append(rule)
    lines.append(record(0, 0, header.encode()))
    for off in range(0, len(image), per_record):
        lines.append(record(rtype, address + off, image[off:off + per_record]))
    lines.append(record(START_FOR_DATA[rtype], address if start is None else start))
    return line_end.join(lines) + line_end


def read(text):
    """(lowest address, bytes from lowest to highest with 0xFF gaps, header) of S-record text.

    Raises ValueError for a line that is not a record (comments and blank lines are skipped)."""
    chunks, header = [], None
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.strip()
        if len(line) <= 2 or line.startswith("//"):
            continue
        if line[0] != "S" or not line[1].isdigit():
            raise ValueError("line %d: not a record" % number)
        rtype = int(line[1])
        body = bytes.fromhex(line[2:])
        if checksum(body[:-1]) != body[-1] or body[0] != len(body) - 1:
            raise ValueError("line %d: bad count or checksum" % number)
        n = ADDRESS_BYTES.get(rtype)
        if n is None or rtype in (5, 6):
            raise ValueError("line %d: unsupported type %d" % (number, rtype))
        address = int.from_bytes(body[1:1 + n], "big")
        data = body[1 + n:-1]
        if rtype == 0:
            header = data.decode("latin-1")
        elif rtype in (1, 2, 3) and data:
            chunks.append((address, data))
    if not chunks:
        raise ValueError("no data records")
    low = min(a for a, _ in chunks)
    high = max(a + len(d) for a, d in chunks)
    out = bytearray(b"\xff" * (high - low))
    for a, d in chunks:
        out[a - low:a - low + len(d)] = d
    return low, bytes(out), header
