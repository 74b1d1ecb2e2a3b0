"""Release archives of the service, as the maker publishes them for the self-update.

A release is a gzip-compressed tar archive whose entries are paths relative to the
installation directory (the service unpacks it there), plus the key file that announces it:

    MAJOR_VER:<major>
    MINOR_VER:<minor>
    CHECKSUM:<SHA-256 of the archive, hex>
    FILENAME:<archive name>
    FILESIZE:<archive size in bytes>

`build_release` makes one from a build tree: the production executable, the support client,
the local TLS material of install/ and a manifest (`release.txt`) naming the version and the
SHA-256 of every file. `make_archive` makes an archive of arbitrary entries, hostile ones
included, for tests of the service's checks.

The maker signs a release: `sign` gives the text of `<FILENAME>.sig`, the Base64 of an RSA
PKCS#1 v1.5 signature over the SHA-256 of the whole archive, made with the maker's signing
key (sim/keys/maker_signing_test.key, whose public half the dev profile is provisioned with).
`wrong_signature` gives one made with another key.
"""
import base64
import functools
import hashlib
import io
import os
import tarfile
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Files of a build that make up a release, with their modes: (path in the build, name in the
# installation directory, mode).
BUILD_FILES = [
    ("velm_rd_service", "velm_rd_service", 0o755),
    ("velm-support", "velm-support", 0o755),
]
INSTALL_FILES = [
    ("install/localhost.cer", "localhost.cer", 0o644),
    ("install/localhost_legacy.key", "localhost_legacy.key", 0o600),
    ("install/velm_localhost_ca.crt", "velm_localhost_ca.crt", 0o644),
]


SIGNING_KEY = os.path.join(SOURCE_DIR, "sim", "keys", "maker_signing_test.key")


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


@functools.lru_cache(maxsize=None)
def _signing_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


@functools.lru_cache(maxsize=None)
def _other_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def sign(data, key_path=SIGNING_KEY):
    """The text of <FILENAME>.sig for archive bytes `data`."""
    signature = _signing_key(key_path).sign(data, padding.PKCS1v15(), hashes.SHA256())
    return base64.b64encode(signature).decode() + "\n"


def wrong_signature(data):
    """A well-formed signature of `data` by a key that is not the maker's."""
    return base64.b64encode(_other_key().sign(data, padding.PKCS1v15(), hashes.SHA256())).decode() + "\n"


def make_archive(entries, compress=True, mtime=None):
    """A tar archive (bytes) of `entries`, in order. Each entry is a dict:
    {"name", "data"} a file (optional "mode"), {"name", "dir": True} a directory,
    {"name", "symlink": TARGET}, {"name", "hardlink": TARGET}, {"name", "fifo": True}."""
    mtime = int(time.time()) if mtime is None else mtime
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz" if compress else "w", format=tarfile.GNU_FORMAT) as tar:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.mtime = mtime
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            data = None
            if e.get("dir"):
                info.type = tarfile.DIRTYPE
                info.mode = e.get("mode", 0o755)
            elif "symlink" in e:
                info.type = tarfile.SYMTYPE
                info.linkname = e["symlink"]
                info.mode = 0o777
            elif "hardlink" in e:
                info.type = tarfile.LNKTYPE
                info.linkname = e["hardlink"]
                info.mode = e.get("mode", 0o644)
            elif e.get("fifo"):
                info.type = tarfile.FIFOTYPE
                info.mode = 0o644
            else:
                data = e["data"] if isinstance(e["data"], bytes) else e["data"].encode()
                info.size = len(data)
                info.mode = e.get("mode", 0o644)
            tar.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def server_file(major, minor, name, data, crlf=False, blanks=False, leave_out=(), checksum=None, size=None):
    """The key file announcing an archive. `blanks` puts a blank after each colon; `leave_out`
    names keys to omit; `checksum`/`size` replace the true values."""
    values = [("MAJOR_VER", str(major)), ("MINOR_VER", str(minor)),
              ("CHECKSUM", sha256_hex(data) if checksum is None else checksum),
              ("FILENAME", name), ("FILESIZE", str(len(data)) if size is None else str(size))]
    sep = ": " if blanks else ":"
    end = "\r\n" if crlf else "\n"
    return "".join(k + sep + v + end for k, v in values if k not in leave_out)


class Release:
    """A release archive and what announces it."""

    def __init__(self, major, minor, name, data, files):
        self.major, self.minor, self.name, self.data = major, minor, name, data
        self.files = files  # name in the installation directory -> bytes

    @property
    def sha256(self):
        return sha256_hex(self.data)

    def server_file(self, **kwargs):
        return server_file(self.major, self.minor, self.name, self.data, **kwargs)


def release_name(major, minor):
    return "velm_rd_service_%s.%s.tar.gz" % (major, minor)


def build_release(build_dir, major, minor, extra=None, name=None, source_dir=SOURCE_DIR):
    """A release of the build in `build_dir` with version major.minor. `extra` maps further
    installation-directory names to file contents (bytes or text)."""
    files = {}
    modes = {}
    for rel, inst, mode in BUILD_FILES:
        with open(os.path.join(build_dir, rel), "rb") as f:
            files[inst] = f.read()
        modes[inst] = mode
    for rel, inst, mode in INSTALL_FILES:
        path = os.path.join(source_dir, rel)
        if os.path.exists(path):
            with open(path, "rb") as f:
                files[inst] = f.read()
            modes[inst] = mode
    for inst, data in (extra or {}).items():
        files[inst] = data if isinstance(data, bytes) else data.encode()
        modes[inst] = 0o644
    manifest = "VERSION:%s.%s\n" % (major, minor) + "".join(
        "%s  %s\n" % (sha256_hex(files[n]), n) for n in sorted(files))
    files["release.txt"] = manifest.encode()
    modes["release.txt"] = 0o644
    entries = [{"name": n, "data": files[n], "mode": modes[n]} for n in sorted(files)]
    return Release(major, minor, name or release_name(major, minor), make_archive(entries), files)
