#!/usr/bin/python3
"""No key in the production executable may be opened with a private key this repository holds.

Every private key of the source tree (PEM blocks in any file, also inside string literals, and
DER key files) is collected; every certificate and public key embedded in build/velm_rd_service
(as DER, or as Base64 / PEM text) is found; none may share its public key with one of them.
The same scan finds the test keys in the dev executable and in planted blobs, so the check is
known to see what it looks for."""
import base64
import os
import re
import subprocess
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import serialization

SOURCE_DIR = os.environ.get("VELM_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BINARY_DIR = os.environ.get("VELM_BINARY_DIR", os.path.join(SOURCE_DIR, "build"))

PEM_PRIVATE = re.compile(rb"-----BEGIN ((?:RSA |EC |DSA |OPENSSH |ENCRYPTED )?PRIVATE KEY)-----(.*?)"
                         rb"-----END \1-----", re.S)
# Base64 text of at least ~200 bytes, with line breaks (real or as "\n" escapes) allowed inside.
B64_RUN = re.compile(rb"(?:[A-Za-z0-9+/=]|\r|\n|\\n){300,}")
MAX_KEY_FILE = 64 * 1024


def spki(public_key):
    return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def source_files():
    """The files of the project: tracked, or new and not ignored; never build trees."""
    try:
        out = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], check=True, capture_output=True).stdout
        names = [n.decode() for n in out.split(b"\0") if n]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for root, dirs, files in os.walk(SOURCE_DIR):
            dirs[:] = [d for d in dirs if d != ".git" and not d.startswith("build")]
            names += [os.path.relpath(os.path.join(root, f), SOURCE_DIR) for f in files]
    for n in names:
        path = os.path.join(SOURCE_DIR, n)
        if os.path.isfile(path) and not os.path.islink(path):
            yield n, path


def private_keys_in(data):
    """Public keys (SPKI DER) of the private keys in one file's bytes, and those it could not open."""
    found, unreadable = [], []
    for m in PEM_PRIVATE.finditer(data):
        body = re.sub(rb"\\n|[^A-Za-z0-9+/=]", b"", m.group(2))
        kind = m.group(1)
        try:
            der = base64.b64decode(body)
            pem = b"-----BEGIN " + kind + b"-----\n" + base64.encodebytes(der) + b"-----END " + kind + b"-----\n"
            if kind.startswith(b"OPENSSH"):
                key = serialization.load_ssh_private_key(pem, None)
            else:
                key = serialization.load_pem_private_key(pem, None)
            found.append(spki(key.public_key()))
        except Exception as e:  # encrypted or broken: reported, never silently passed
            unreadable.append("%s (%s)" % (kind.decode(), type(e).__name__))
    if not found and len(data) <= MAX_KEY_FILE and data[:1] == b"\x30":
        try:
            found.append(spki(serialization.load_der_private_key(data, None).public_key()))
        except Exception:
            pass
    return found, unreadable


def repository_private_keys():
    keys, unreadable = {}, []
    for name, path in source_files():
        with open(path, "rb") as f:
            data = f.read()
        if b"PRIVATE KEY" not in data and not (len(data) <= MAX_KEY_FILE and data[:1] == b"\x30"):
            continue
        found, bad = private_keys_in(data)
        for k in found:
            keys.setdefault(k, name)
        unreadable += ["%s: %s" % (name, b) for b in bad]
    return keys, unreadable


def der_objects(data):
    """(kind, SPKI DER) of every DER certificate or public key inside data."""
    out = []
    pos = data.find(b"\x30\x82")
    while pos != -1:
        length = 4 + (data[pos + 2] << 8 | data[pos + 3]) if pos + 4 <= len(data) else 0
        if 64 <= length <= 16384 and pos + length <= len(data):
            blob = data[pos:pos + length]
            try:
                out.append(("certificate", spki(x509.load_der_x509_certificate(blob).public_key())))
            except Exception:
                try:
                    out.append(("public key", spki(serialization.load_der_public_key(blob))))
                except Exception:
                    pass
        pos = data.find(b"\x30\x82", pos + 1)
    return out


def embedded_keys(data):
    """(kind, where, SPKI DER) of the certificates and public keys in an executable's bytes."""
    found = [(k, "DER", s) for k, s in der_objects(data)]
    for m in B64_RUN.finditer(data):
        text = re.sub(rb"\\n|[^A-Za-z0-9+/=]", b"", m.group(0))
        for skip in range(4):
            chunk = text[skip:]
            chunk = chunk[:len(chunk) - len(chunk) % 4]
            try:
                decoded = base64.b64decode(chunk)
            except Exception:
                continue
            hits = der_objects(decoded)
            found += [(k, "Base64 at %d" % m.start(), s) for k, s in hits]
            if hits:
                break
    return found


def offending(executable, keys):
    with open(executable, "rb") as f:
        data = f.read()
    return sorted({(kind, where.split(" at ")[0], keys[s]) for kind, where, s in embedded_keys(data) if s in keys})


class ProductionKeysTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys, cls.unreadable = repository_private_keys()

    def test_repository_keys_are_all_read(self):
        self.assertEqual(self.unreadable, [], "private keys the check cannot compare")
        names = set(self.keys.values())
        self.assertIn("sim/keys/uidai_builtin_test.key", names)
        self.assertIn("install/localhost_legacy.key", names)

    def test_production_executable_holds_no_key_of_the_repository(self):
        exe = os.path.join(BINARY_DIR, "velm_rd_service")
        self.assertTrue(os.path.isfile(exe), exe)
        self.assertEqual(offending(exe, self.keys), [],
                         "embedded certificates or public keys whose private key is in the repository")

    def test_the_scan_sees_the_test_certificate_of_the_dev_executable(self):
        exe = os.path.join(BINARY_DIR, "velm_rd_service_dev")
        self.assertTrue(os.path.isfile(exe), exe)
        hits = offending(exe, self.keys)
        self.assertIn(("certificate", "Base64", "sim/keys/uidai_builtin_test.key"), hits)

    def test_the_scan_sees_planted_certificates_in_every_form(self):
        with open(os.path.join(SOURCE_DIR, "sim", "keys", "uidai_prod_test.crt"), "rb") as f:
            pem = f.read()
        der = x509.load_pem_x509_certificate(pem).public_bytes(serialization.Encoding.DER)
        b64 = base64.b64encode(der)
        escaped = pem.replace(b"\n", b"\\n")  # as a C string literal's source text
        noise = os.urandom(4096)
        for form, blob in [("DER", der), ("Base64", b64), ("PEM", pem), ("escaped PEM", escaped)]:
            with self.subTest(form=form):
                found = [s for _, _, s in embedded_keys(noise + b"\0" + blob + b"\0" + noise)]
                self.assertIn("sim/keys/uidai_prod_test.key", [self.keys.get(s) for s in found])
        self.assertEqual([s for _, _, s in embedded_keys(noise)
                          if self.keys.get(s)], [], "random bytes hold no key")


if __name__ == "__main__":
    unittest.main()
