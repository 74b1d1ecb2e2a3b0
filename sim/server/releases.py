"""Self-update endpoints of the management-server twin: the key file that announces the
current release (GET /download/updates/linux/velm_server.txt) and the release archive it
names (GET /download/updates/linux/<FILENAME>), with scenario controls for the ways a
publication goes wrong.

    shelf = ReleaseShelf(twin)          # registers the endpoints on a ServerTwin
    shelf.publish(release)              # a sim.release.Release (or publish_bytes)
    shelf.publish(release, signature="signed")   # also <FILENAME>.sig, see SIGNATURES
    shelf.set_scenario("crlf")          # see SCENARIOS
    shelf.delay_archive(8)              # the archive answers only after 8 s
    shelf.hold_archive()                # downloads of the archive wait ...
    shelf.release_archive()             # ... until the test lets them go

Without a published release the key file answers 404.
"""
import threading

from sim.release.builder import server_file, sha256_hex, sign, wrong_signature

from .twin import Response

SERVER_FILE_PATH = "/download/updates/linux/velm_server.txt"
DOWNLOAD_PATH = "/download/updates/linux/"
# Longest a held download waits (a test that forgets to release it does not hang).
HOLD_LIMIT = 120

SCENARIOS = {
    "normal": "LF lines, all five keys, the archive as published",
    "crlf": "the key file's lines end in CR LF",
    "blanks": "a blank after every colon of the key file",
    "incomplete": "the key file leaves FILESIZE out",
    "missing_archive": "the key file names the archive, but GET of the archive answers 404",
    "corrupt_archive": "the archive served is damaged (its CHECKSUM is of the damaged bytes)",
    "checksum_mismatch": "the archive is intact, but CHECKSUM is of other bytes",
    "non_numeric_version": "MAJOR_VER reads \"one\"",
}


SIGNATURES = {
    "none": "no <FILENAME>.sig (GET answers 404)",
    "signed": "<FILENAME>.sig is the maker's signature of the archive",
    "wrong": "<FILENAME>.sig is a well-formed signature by another key",
    "garbage": "<FILENAME>.sig is not a signature at all",
}


def _corrupt(data):
    """The archive with its compressed middle damaged and its tail cut off."""
    damaged = bytearray(data[: max(32, len(data) * 2 // 3)])
    for i in range(min(len(damaged) // 2, len(damaged) - 1), min(len(damaged), len(damaged) // 2 + 16)):
        damaged[i] ^= 0x5A
    return bytes(damaged)


class ReleaseShelf:
    def __init__(self, twin):
        self.twin = twin
        self._lock = threading.Lock()
        self._major = self._minor = None
        self._name = None
        self._data = None
        self._scenario = "normal"
        self._signature = "none"
        self._open = threading.Event()
        self._open.set()
        self.archive_requested = threading.Event()
        twin.register_get(SERVER_FILE_PATH, self._serve_server_file)

    # ---- control ------------------------------------------------------------------------------

    def publish(self, release, scenario="normal", signature="none"):
        """Publishes a sim.release.Release."""
        self.publish_bytes(release.major, release.minor, release.name, release.data, scenario, signature)

    def publish_bytes(self, major, minor, name, data, scenario="normal", signature="none"):
        """Publishes `data` as archive `name` with version major.minor, and its signature as
        SIGNATURES says."""
        if signature not in SIGNATURES:
            raise ValueError("unknown signature %r; known: %s" % (signature, ", ".join(SIGNATURES)))
        with self._lock:
            old = self._name
            self._major, self._minor, self._name, self._data = major, minor, name, bytes(data)
            self._signature = signature
        if old != name:
            self.twin.register_get(DOWNLOAD_PATH + name, self._serve_archive_named(name))
            self.twin.register_get(DOWNLOAD_PATH + name + ".sig", self._serve_signature_named(name))
        self.set_scenario(scenario)

    def set_scenario(self, scenario):
        if scenario not in SCENARIOS:
            raise ValueError("unknown scenario %r; known: %s" % (scenario, ", ".join(SCENARIOS)))
        with self._lock:
            self._scenario = scenario

    def withdraw(self):
        """No release published: the key file answers 404."""
        with self._lock:
            self._major = self._minor = self._name = self._data = None

    def delay_archive(self, seconds):
        """The next download of the archive answers only after `seconds`."""
        with self._lock:
            name = self._name
        self.twin.set_fault(DOWNLOAD_PATH + name, "delay", count=1, seconds=seconds)

    def hold_archive(self):
        """Downloads of the archive wait (at most HOLD_LIMIT seconds) until release_archive()."""
        self.archive_requested.clear()
        self._open.clear()

    def release_archive(self):
        self._open.set()

    def archive_path(self):
        with self._lock:
            return DOWNLOAD_PATH + self._name if self._name else None

    def served_archive(self):
        """The bytes a download of the archive gets in the current scenario."""
        with self._lock:
            return self._archive_bytes()

    def server_file_text(self):
        with self._lock:
            return self._server_file()

    def signature_text(self):
        """The text of <FILENAME>.sig as served, or None when none is published."""
        with self._lock:
            return self._signature_text()

    # ---- handlers -----------------------------------------------------------------------------

    def _signature_text(self):
        if self._signature == "none":
            return None
        if self._signature == "garbage":
            return "this is not a signature\n"
        data = self._archive_bytes()
        return sign(data) if self._signature == "signed" else wrong_signature(data)

    def _archive_bytes(self):
        return _corrupt(self._data) if self._scenario == "corrupt_archive" else self._data

    def _server_file(self):
        s = self._scenario
        served = self._archive_bytes()
        return server_file("one" if s == "non_numeric_version" else self._major, self._minor, self._name, served,
                           crlf=s == "crlf", blanks=s == "blanks",
                           leave_out=("FILESIZE",) if s == "incomplete" else (),
                           checksum=sha256_hex(served + b"other") if s == "checksum_mismatch" else None)

    def _serve_server_file(self, twin, record):
        with self._lock:
            if self._name is None:
                return Response(404, "<html><body>Not Found</body></html>", "text/html")
            text = self._server_file()
        return Response(200, text, "text/plain")

    def _serve_archive_named(self, name):
        def serve(twin, record):
            self.archive_requested.set()
            self._open.wait(HOLD_LIMIT)
            with self._lock:
                if self._name != name or self._scenario == "missing_archive":
                    return Response(404, "<html><body>Not Found</body></html>", "text/html")
                data = self._archive_bytes()
            return Response(200, data, "application/gzip")
        return serve

    def _serve_signature_named(self, name):
        def serve(twin, record):
            with self._lock:
                text = self._signature_text() if self._name == name else None
            if text is None:
                return Response(404, "<html><body>Not Found</body></html>", "text/html")
            return Response(200, text, "text/plain")
        return serve
