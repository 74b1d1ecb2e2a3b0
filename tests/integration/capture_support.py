"""Shared pieces of the capture end-to-end tests and the benchmarks: PidOptions documents,
PidData parsing and opening, the UIDAI test keys, scanner twins with a gate and with byte
accounting, the waits that tell when a freshly plugged scanner is ready for requests, one HTTP
exchange (plain or TLS) with its framing checked, and the counters of a process from /proc."""
import collections
import datetime
import os
import re
import socket
import ssl
import threading
import time
import unittest
import xml.etree.ElementTree as ET
from xml.sax.saxutils import quoteattr

from cryptography import x509

from sim.scanner import crypto, pidverify
from sim.scanner.twin import ScannerTwin

SOURCE_DIR = os.environ.get("VELM_SOURCE_DIR") or os.path.dirname(
    os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KEYS_DIR = os.path.join(SOURCE_DIR, "sim", "keys")

PIDDATA_HEAD = ('<PidData xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
                'xmlns:xsd="http://www.w3.org/2001/XMLSchema" >')

# Which UIDAI test key opens the PID block of a request, by environment ("builtin": env S on a
# scanner whose own environment is P).
UIDAI_KEY = {
    "P": os.path.join(KEYS_DIR, "uidai_prod_test.key"),
    "PP": os.path.join(KEYS_DIR, "uidai_preprod_test.key"),
    "S": os.path.join(KEYS_DIR, "uidai_stage_test.key"),
    "builtin": os.path.join(KEYS_DIR, "uidai_builtin_test.key"),
}
UIDAI_CERT = {
    "P": os.path.join(KEYS_DIR, "uidai_prod_test.crt"),
    "PP": os.path.join(KEYS_DIR, "uidai_preprod_test.crt"),
    "S": os.path.join(KEYS_DIR, "uidai_stage_test.crt"),
}
BUILTIN_CI = "20431023"

# A Demo element and the same data as the protobuf message the service makes of it for format 1:
# lang 6; Pi { ms 1, name "Asha Rao", gender 1 }.
DEMO_XML = '<Demo lang="06"><Pi ms="E" name="Asha Rao" gender="F"/></Demo>'
DEMO_PROTOBUF = bytes([0x08, 0x06, 0x12, 0x0E, 0x08, 0x01, 0x12, 0x08]) + b"Asha Rao" + bytes([0x30, 0x01])


def error_document(code, info):
    """The whole CAPTURE answer for an error, byte for byte."""
    return (PIDDATA_HEAD + '<Resp fType="" iCount="" iType="" pCount="" errCode="%s" errInfo="%s" '
            'fCount="" nmPoints="" qScore=""/><DeviceInfo /><Data /><SKey /><Hmac /></PidData>' % (code, info))


def pid_options(fcount="1", ftype="0", fmt="0", env="P", pidver="2.0", timeout="10000", posh=None,
                otp=None, wadh=None, demo=None):
    """A PidOptions document; None leaves an attribute out."""
    attrs = [("fCount", fcount), ("fType", ftype), ("format", fmt), ("pidVer", pidver),
             ("timeout", timeout), ("posh", posh), ("otp", otp), ("wadh", wadh), ("env", env)]
    opts = " ".join("%s=%s" % (k, quoteattr(str(v))) for k, v in attrs if v is not None)
    return '<PidOptions ver="1.0"><Opts %s/>%s</PidOptions>' % (opts, demo or "")


def ci_of(cert_path):
    """The certificate identifier the service keeps for a certificate: its expiry date on
    India time, as YYYYMMDD."""
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    not_after = getattr(cert, "not_valid_after_utc", None) or cert.not_valid_after.replace(
        tzinfo=datetime.timezone.utc)
    return (not_after + datetime.timedelta(hours=5, minutes=30)).strftime("%Y%m%d")


class PidData:
    """A successful PidData document taken apart."""

    def __init__(self, text):
        self.text = text
        self.root = ET.fromstring(text)
        if self.root.tag != "PidData":
            raise AssertionError("root element is %r" % self.root.tag)
        self.resp = self.root.find("Resp").attrib
        self.device_info = self.root.find("DeviceInfo")
        data, skey, hmac = self.root.find("Data"), self.root.find("Skey"), self.root.find("Hmac")
        if data is None or skey is None or hmac is None:
            raise AssertionError("no Data, Skey or Hmac in %s" % text[:400])
        self.data_type = data.get("type")
        self.ci = skey.get("ci")
        self.data, self.skey, self.hmac = data.text or "", skey.text or "", hmac.text or ""

    def info(self, block="Additional_Info", tag="Info"):
        """The name/value entries of one of the two information blocks of DeviceInfo."""
        el = self.device_info.find(block)
        return [(e.get("name"), e.get("value")) for e in el.findall(tag)] if el is not None else []

    def open(self, key_path):
        """(ts, plain PID block bytes): Skey under the private key, then Data, then Hmac."""
        return pidverify.verify_raw(self.skey, self.data, self.hmac, key_path)


def capture_requests(twin, since=0):
    """The decoded capture requests the twin got, from entry `since` of its received list."""
    out = []
    for e in twin.received()[since:]:
        if e.get("command") == "VELM_SnapFinger" and e.get("plain"):
            out.append(crypto.check_plain("capture", bytes.fromhex(e["plain"])))
    return out


def commands(twin, since=0):
    return [e.get("command") for e in twin.received()[since:]]


class GatedTwin(ScannerTwin):
    """A scanner twin whose capture answer can be held back until the test lets it go."""

    def __init__(self, fd, **kwargs):
        super().__init__(fd, **kwargs)
        self._gate = threading.Event()
        self._gate.set()
        self.capture_arrived = threading.Event()

    def hold_captures(self):
        self.capture_arrived.clear()
        self._gate.clear()

    def release_captures(self):
        self._gate.set()

    def _cmd_SnapFinger(self, payload, entry):
        if not self._gate.is_set():
            self.capture_arrived.set()
            self._gate.wait(120)  # bounded: a test that forgets to release does not hang
        return super()._cmd_SnapFinger(payload, entry)


class CountingTwin(ScannerTwin):
    """A scanner twin that counts what the service writes: for every command line its length
    on the wire (the line plus CR LF) and how long the twin took to answer it."""

    def __init__(self, fd, **kwargs):
        super().__init__(fd, **kwargs)
        self._count_lock = threading.Lock()
        self.lines = []  # (bytes on the wire, seconds spent answering)

    def _handle_line(self, line):
        # Counted before the answer goes out: the service may finish its request before this
        # thread comes back from writing the reply.
        row = [len(line) + 2, 0.0]
        with self._count_lock:
            self.lines.append(row)
        start = time.perf_counter()
        super()._handle_line(line)
        row[1] = time.perf_counter() - start

    def take_lines(self):
        """[(bytes, seconds)] since the last call."""
        with self._count_lock:
            out, self.lines = self.lines, []
        return [tuple(r) for r in out]


def wait_until_settled(tb, start=0, timeout=60):
    """Waits until the plug-in sequence of the scanner that came up after console line `start`
    has finished with the scanner registered: the service then leaves the link alone.

    The registration notification is the pass's last step with this build; the wait then goes
    on until RDSERVICE reports the scanner as ready (connected, no request holding it)."""
    line = tb.service.wait_for_line(r"^Notification: Device is registered with UIDAI\.$", timeout=timeout,
                                    start=start)
    tb.wait_for(lambda: tb.status() == "READY", timeout=timeout, interval=0.05, what="RDSERVICE READY")
    return line


def wait_until_plugin_done(tb, start=0, timeout=60):
    """wait_until_settled, and then until the plug-in sequence has run to its end (its last step
    is the firmware check), so that none of its notifications comes later."""
    line = wait_until_settled(tb, start=start, timeout=timeout)
    return tb.service.wait_for_line(r"^Notification: Fimware upgrade NOT required\.$", timeout=timeout, start=line)


def check_no_sanitizer_report(output):
    """Fails when the service's output holds a sanitizer report (sanitizer builds; UBSan
    reports without the word "Sanitizer")."""
    for marker in ("Sanitizer", "runtime error:"):
        if marker in output:
            raise AssertionError("sanitizer report from the service:\n" + output[-4000:])


def stop_cleanly(tb):
    """Stops the testbed's service and closes the testbed; fails when the service did not exit
    with status 0 or (in sanitizer builds) reported anything."""
    service = tb.service
    try:
        rc = tb.stop_service()
        output = service.output() if service else ""
    finally:
        tb.close()
    check_no_sanitizer_report(output)
    if rc not in (0, None):
        raise AssertionError("service exited with %r:\n%s" % (rc, output[-4000:]))


class TestbedCase(unittest.TestCase):
    """A test with a testbed of its own (self.tb, made by setUp): start() starts the service,
    which is stopped at clean-up and must not have reported anything."""

    def start(self):
        service = self.tb.start_service()
        self.addCleanup(self.check_stopped_cleanly, service)
        self.tb.wait_for_port()
        return service

    def check_stopped_cleanly(self, service):
        # Stops the service if the test did not.
        self.tb.stop_service()
        check_no_sanitizer_report(service.output())


class MalformedAnswer(AssertionError):
    """An answer that is not one well-framed HTTP response."""


def http_exchange(method, path, body, port=11100, timeout=60.0, tls=None, session=None):
    """One request on a fresh connection, read to the end of the stream.

    tls: an ssl.SSLContext for HTTPS (session: a TLS session to resume), None for plain HTTP.
    Returns (status line, body text, the connection's TLS session or None). The answer must
    carry one Content-Length that is exactly the length of its body (MalformedAnswer)."""
    if isinstance(body, str):
        body = body.encode("utf-8")
    head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n"
            "Connection: close\r\n\r\n" % (method, path, port, len(body))).encode()
    raw = bytearray()
    new_session = None
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as plain:
        plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock = tls.wrap_socket(plain, session=session) if tls is not None else plain
        try:
            sock.sendall(head + body)
            while True:
                try:
                    chunk = sock.recv(65536)
                except ssl.SSLEOFError:
                    break  # closed without close_notify: the framing below judges the answer
                if not chunk:
                    break
                raw += chunk
            if tls is not None:
                new_session = sock.session
        finally:
            if sock is not plain:
                sock.close()
    head_end = raw.find(b"\r\n\r\n")
    if head_end < 0:
        raise MalformedAnswer("no complete response head in %d bytes: %r" % (len(raw), bytes(raw[:200])))
    lines = raw[:head_end].decode("latin-1").split("\r\n")
    lengths = [int(m.group(1)) for m in (re.match(r"content-length: *(\d+)$", h, re.I) for h in lines[1:]) if m]
    if len(lengths) != 1:
        raise MalformedAnswer("%d Content-Length headers: %r" % (len(lengths), lines))
    body_bytes = bytes(raw[head_end + 4:])
    if len(body_bytes) != lengths[0]:
        raise MalformedAnswer("body of %d bytes, Content-Length %d" % (len(body_bytes), lengths[0]))
    return lines[0], body_bytes.decode("utf-8", "replace"), new_session


def raw_request(method, path, body, port=11100, timeout=60.0):
    """One plain HTTP request on a fresh connection; returns (status line, body text)."""
    status, text, _ = http_exchange(method, path, body, port=port, timeout=timeout)
    return status, text


class Proc:
    """Counters of one process from /proc, for the benchmarks."""

    def __init__(self, pid):
        self.pid = pid
        self.hz = os.sysconf("SC_CLK_TCK")

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / self.hz  # utime + stime

    def memory_kib(self):
        """VmRSS and its parts RssAnon (heap, stacks) and RssFile (mapped files: code of the
        executable and its libraries), in KiB."""
        out = {}
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                name = line.split(":", 1)[0]
                if name in ("VmRSS", "RssAnon", "RssFile"):
                    out[name] = int(line.split()[1])
        if "VmRSS" not in out:
            raise RuntimeError("no VmRSS for process %d" % self.pid)
        return out

    def rss_kib(self):
        return self.memory_kib()["VmRSS"]

    def fds(self):
        return len(os.listdir("/proc/%d/fd" % self.pid))

    def fd_kinds(self):
        """Open descriptors by what they are (a path, "socket:", "pipe:", "anon_inode:[eventfd]")."""
        out = collections.Counter()
        for fd in os.listdir("/proc/%d/fd" % self.pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (self.pid, fd))
            except OSError:
                continue  # closed meanwhile
            out[re.sub(r"\[\d+\]$", "", target)] += 1
        return out

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.pid))


def pct(values, p):
    """The p-th percentile of values (nearest rank), for the benchmarks."""
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]
