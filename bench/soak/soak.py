"""Soak run of the service: nothing leaks, hangs or is lost under a long mixed load.

The real dev service runs in a umockdev testbed against the scanner twin and the
management-server twin for SOAK_MINUTES minutes (default 20) while:

- three clients ask for captures of every shape (fCount 1 and 2, fType 0-2, format 0 and 1,
  env P, PP and S, with and without Demo, OTP and wadh, windows of 5 and 10 s), over plain
  HTTP and TLS (fresh and resumed sessions) on both ports;
- a prober asks RDSERVICE and DEVICEINFO, plain and TLS;
- the scanner twin now and then answers a capture with a timeout (at once, or by waiting out
  the request's window);
- a conductor unplugs and replugs the scanner, switches the server twin's faults (delay,
  dropped connection, malformed XML, bad signature) on around some of the replugs, publishes
  one newer firmware package midway (the next plug-in upgrades the scanner), and makes one
  clock jump (the scanner twin's clock an hour ahead, the server twin's clock an hour ahead);
- a support tool (velm-support) connects to the support channel, asks for the service details
  or the proxy settings or watches the notifications a while, and leaves.

Every answer is checked: a CAPTURE answer is a PidData document with a Resp errCode, either a
success whose PID block opens with the UIDAI test key of its environment and holds what was
asked, or an error code expected in the situation the request ran in (busy at any time; the
unplugged, timeout and upgrade codes only while such a situation lasted). No request may wait
beyond its bound. Each minute, at a quiet moment (clients paused, no request in flight, the
scanner READY, the process's descriptors and threads steady), RSS, descriptors and threads of
the service process are sampled from /proc.

Beside each sample stand the service's own memory figures, from the line it logs once a
minute: its TLS session cache against its bound, and the heap in use and kept free; and the
resident pages of the files it maps (code run for the first time), against their mapped size.
Growth up to those bounds is told apart from memory that creeps.

The last line:
  soak minutes=M captures=C failed=F rss_growth_pct=R fd_growth=D thread_growth=T
       rss_growth_past_caches_pct=G tls_cache=N/B
(R: growth from the sample at minute 2 - or half the run, when shorter than 4 minutes - to the
one at the end; G: growth from the sample after which the bounded caches kept their size, past
the mapped files' pages; N of B: the TLS session cache at the end). The exit status is 1 when a
request failed, a check failed or a target was missed (G above 2 %, any descriptor or thread
growth).
"""
import collections
import datetime
import itertools
import os
import random
import re
import signal
import ssl
import statistics
import subprocess
import sys
import threading
import time
import traceback
import xml.etree.ElementTree as ET

from capture_support import (BUILTIN_CI, DEMO_PROTOBUF, DEMO_XML, PIDDATA_HEAD, UIDAI_CERT, UIDAI_KEY,
                             MalformedAnswer, PidData, Proc, check_no_sanitizer_report, ci_of, error_document,
                             http_exchange, pct, pid_options, wait_until_settled)
from sim.harness import PRODUCT_APPLICATION, Testbed, enter_private_network
from sim.scanner import pidblock
from sim.scanner.twin import ScannerTwin
from sim.server.twin import CERTIFICATE_PATH, TIME_PATH

MINUTES = float(os.environ.get("SOAK_MINUTES") or 20)
SEED = int(os.environ.get("SOAK_SEED") or int(time.time()))
CLIENTS = 3
SERIAL = "VT0000777001"
MODEL = "TR460U L1"
FIRMWARE_BEFORE, FIRMWARE_AFTER = 204, 205  # the twin's firmware, the package published midway
FIRMWARE_IMAGE_SIZE = 64 * 1024
PORTS = (11100, 11200)  # each port answers plain HTTP and TLS

# Bounds (seconds). A capture is allowed its window per finger plus the service's reply margin
# (10 s) and the 2 s pause after each finger of a multi-finger capture, plus 5 s.
RDSERVICE_BOUND = 3.0
DEVICEINFO_BOUND = 10.0
CAPTURE_REPLY_MARGIN = 10.0
CAPTURE_FINGER_PAUSE = 2.0
CAPTURE_SLACK = 5.0
SUPPORT_BOUND = 5                # velm-support, connection to answer
DISCONNECT_BOUND = 30.0       # unplug to "Device disconnected."
PASS_BOUND = 120.0            # replug to the end of the plug-in pass (with server faults on)
UPGRADE_BOUND = 300.0         # package published to the scanner back on its new firmware
CLOCK_FIX_BOUND = 60.0        # clock jump to the scanner's clock set right again
QUIET_BOUND = 150.0           # waiting for a quiet moment to sample
HANG_EXTRA = 20.0             # beyond its bound a request is given up as hung after this
CLOCK_TOLERANCE = 180         # seconds between a capture's time stamp and the host's India time

# Allowed error answers per situation. Busy is a normal answer at any time with three clients.
BUSY = ("710", "Being used by another application")
UNPLUG_CODES = {
    ("720", "Device not ready. Please connect Fingerprint Scanner"),
    # A capture under way when the tty goes away ends with what the scanner did not answer.
    ("700", "Capture timed out"),
    ("730", "Capture failed."),
    ("999", "Invalid capture response from device."),
    ("999", "Invalid time record received from device."),
    ("999", "Invalid device code received from device."),
    ("999", "Invalid Pid Data Received From Device"),
    ("740", "Device needs to be re-initialized. Please Register/Check Env"),
    ("710", "Registration process working. try again"),
}
SITUATION_CODES = {
    "unplug": UNPLUG_CODES,
    "firmware": UNPLUG_CODES,
    "timeout": {("700", "Capture timed out")},
}
DEVICEINFO_UNPLUGGED = {"Please connect L1 fingerprint scanner device.", "Can't read device information.",
                        "Device registration error."}
DEVICEINFO_BUSY = "RD Service is currently busy with other requests."

FAULTS = [  # kind, target, parameters
    ("delay", "*", {"seconds": 8}),
    ("drop_connection", "*", {}),
    ("malformed_xml", "*", {}),
    ("bad_signature", "GetUIDAICertificates_2019", {}),
]

PASS_END = r"^Notification: Fimware upgrade NOT required\.$"
DISCONNECTED = r"^Notification: Device disconnected\.$"


def india_now():
    return datetime.datetime.fromtimestamp(time.time() + 19800, datetime.timezone.utc).replace(tzinfo=None)


class Log:
    """Run-time lines, stamped with the minute and second of the run."""

    def __init__(self):
        self.start = time.monotonic()
        self._lock = threading.Lock()

    def stamp(self, t=None):
        s = (time.monotonic() if t is None else t) - self.start
        return "%02d:%02d" % (s // 60, s % 60)

    def __call__(self, text):
        with self._lock:
            print("[%s] %s" % (self.stamp(), text), flush=True)


LOG = Log()


class Situations:
    """Intervals during which something other than a plain capture is going on (the scanner
    unplugged, a queued timeout, the firmware upgrade); an answer is judged by the
    situations its request overlapped."""

    SLACK = 1.0

    def __init__(self):
        self._lock = threading.Lock()
        self._items = []  # [kind, start, end or None]

    def begin(self, kind):
        item = [kind, time.monotonic(), None]
        with self._lock:
            self._items.append(item)
        return item

    def end(self, item):
        with self._lock:
            if item[2] is None:
                item[2] = time.monotonic()

    def during(self, t0, t1):
        with self._lock:
            return {k for k, s, e in self._items if s <= t1 and (e is None or e + self.SLACK >= t0)}


class Gate:
    """Lets the workers run, or holds them for a quiet moment: hold() waits until no activity
    is under way and none starts until release()."""

    def __init__(self):
        self._cv = threading.Condition()
        self._active = 0
        self._held = False

    def enter(self, stop):
        with self._cv:
            while self._held and not stop.is_set():
                self._cv.wait(0.5)
            self._active += 1

    def leave(self):
        with self._cv:
            self._active -= 1
            self._cv.notify_all()

    def hold(self, timeout):
        with self._cv:
            self._held = True
            return self._cv.wait_for(lambda: self._active == 0, timeout)

    def release(self):
        with self._cv:
            self._held = False
            self._cv.notify_all()


class Stats:
    """Counts and latencies per request kind, answers per code, and the failures."""

    def __init__(self):
        self._lock = threading.Lock()
        self.latency = collections.defaultdict(list)      # kind -> [seconds]
        self.answers = collections.Counter()               # (kind, code text) -> n
        self.in_situation = collections.Counter()          # (code, info, situations) -> n
        self.failures = []
        self.shapes = collections.Counter()                # successful capture shapes
        self.delivered = []                                # Data of every successful capture

    def record(self, kind, seconds, answer):
        with self._lock:
            self.latency[kind].append(seconds)
            self.answers[(kind, answer)] += 1

    def note_error(self, code, info, situations):
        with self._lock:
            self.in_situation[(code, info, ",".join(sorted(situations)) or "-")] += 1

    def note_success(self, shape, data):
        with self._lock:
            self.shapes[shape.key()] += 1
            self.delivered.append(data)

    def fail(self, what):
        with self._lock:
            self.failures.append(what)
        LOG("FAILURE: " + what)

    def count(self, kind):
        with self._lock:
            return len(self.latency[kind])

    def failed(self):
        with self._lock:
            return len(self.failures)


STATS = Stats()
SITUATIONS = Situations()
GATE = Gate()
STOP = threading.Event()


# ---- HTTP ------------------------------------------------------------------------------------

def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class Transport:
    """Plain or TLS on either port, with a TLS session resumed on every other TLS request."""

    def __init__(self, rng):
        self.rng = rng
        self.ctx = tls_context()
        self.session = None
        self.tls_count = 0

    def request(self, method, path, body, bound):
        port = self.rng.choice(PORTS)
        tls = self.rng.random() < 0.5
        session = None
        if tls:
            self.tls_count += 1
            session = self.session if self.tls_count % 2 == 0 else None
        how = "%s %s:%d" % ("tls" if tls else "plain", method, port)
        t0 = time.monotonic()
        status, text, new_session = http_exchange(method, path, body, port=port, timeout=bound + HANG_EXTRA,
                                                  tls=self.ctx if tls else None, session=session)
        t1 = time.monotonic()
        if tls and new_session is not None:
            self.session = new_session
        return how, status, text, t0, t1


# ---- captures --------------------------------------------------------------------------------

class Shape:
    def __init__(self, fcount, ftype, fmt, env, demo, otp, wadh, timeout, posh):
        self.fcount, self.ftype, self.fmt, self.env = fcount, ftype, fmt, env
        self.demo, self.otp, self.wadh, self.timeout, self.posh = demo, otp, wadh, timeout, posh

    def body(self):
        return pid_options(fcount=str(self.fcount), ftype=self.ftype, fmt=self.fmt, env=self.env,
                           timeout=str(self.timeout), posh=self.posh, otp=self.otp, wadh=self.wadh,
                           demo=DEMO_XML if self.demo else None)

    def bound(self):
        window = self.timeout / 1000.0
        pause = CAPTURE_FINGER_PAUSE if self.fcount > 1 else 0.0
        return self.fcount * (window + CAPTURE_REPLY_MARGIN + pause) + CAPTURE_SLACK

    def key(self):
        return (self.fcount, self.fmt, self.env, bool(self.demo), bool(self.otp), bool(self.wadh))

    def __str__(self):
        return ("fCount=%d fType=%s format=%s env=%s%s%s%s timeout=%d" %
                (self.fcount, self.ftype, self.fmt, self.env, " demo" if self.demo else "",
                 " otp" if self.otp else "", " wadh" if self.wadh else "", self.timeout))


def all_shapes():
    shapes = []
    for i, (fcount, fmt, env, demo, otp, wadh) in enumerate(itertools.product(
            (1, 2), ("0", "1"), ("P", "PP", "S"), (False, True), (False, True), (False, True))):
        posh = "RIGHT_INDEX,LEFT_INDEX" if fcount == 2 else ("LEFT_INDEX" if i % 2 else None)
        shapes.append(Shape(fcount, str(i % 3), fmt, env, demo, "123456" if otp else None,
                            "d2FkaC1oYXNo" if wadh else None, 5000 if i % 4 == 0 else 10000, posh))
    return shapes


# The UIDAI key and certificate identifier of each environment on a production scanner: staging
# requests are sealed for the built-in certificate.
KEY_OF_ENV = {"P": UIDAI_KEY["P"], "PP": UIDAI_KEY["PP"], "S": UIDAI_KEY["builtin"]}
CI_OF_ENV = {"P": ci_of(UIDAI_CERT["P"]), "PP": ci_of(UIDAI_CERT["PP"]), "S": BUILTIN_CI}


def check_success(text, shape, situations):
    """What is wrong with a successful PidData for its request (empty when nothing)."""
    problems = []
    pd = PidData(text)
    resp = pd.resp
    minutiae = resp.get("nmPoints", "").split(",")
    fingers = len(minutiae)
    if resp.get("fCount") != str(shape.fcount) or resp.get("fType") != shape.ftype:
        problems.append("Resp fCount/fType %r/%r" % (resp.get("fCount"), resp.get("fType")))
    # A multi-finger capture keeps its first finger when a later one times out.
    if fingers != shape.fcount and not (fingers < shape.fcount and "timeout" in situations):
        problems.append("%d minutiae values for fCount %d" % (fingers, shape.fcount))
    if not 75 <= int(resp.get("qScore", "0")) <= 97:
        problems.append("qScore %r" % resp.get("qScore"))
    try:
        ts = datetime.datetime.strptime(resp.get("ts", ""), "%Y-%m-%dT%H:%M:%S")
        # A capture already past its clock check when the scanner's clock jumps keeps the
        # jumped time stamp; any other must be on the host's time.
        if abs((ts - india_now()).total_seconds()) > CLOCK_TOLERANCE and "clock" not in situations:
            problems.append("capture time %s is off the host's India time %s" % (ts, india_now()))
    except ValueError:
        problems.append("Resp ts %r" % resp.get("ts"))
    if ("srno", SERIAL) not in pd.info():
        problems.append("DeviceInfo without srno %s" % SERIAL)
    if pd.ci != CI_OF_ENV[shape.env]:
        problems.append("ci %s, want %s" % (pd.ci, CI_OF_ENV[shape.env]))
    if pd.data_type != ("X" if shape.fmt == "0" else "P"):
        problems.append("Data type %s for format %s" % (pd.data_type, shape.fmt))
    try:
        ts_block, block = pd.open(KEY_OF_ENV[shape.env])
    except Exception as e:  # any failure to open is the finding
        return problems + ["PID block does not open with the %s key: %s" % (shape.env, e)]

    names = shape.posh.split(",") if shape.posh else []
    names = (names + ["UNKNOWN"] * shape.fcount)[:fingers]
    types = {"0": ["FMR"], "1": ["FIR"], "2": ["FMR", "FIR"]}[shape.ftype]
    want_bios = [(t, n) for n in names for t in types]
    if shape.fmt == "0":
        pid = ET.fromstring(block.decode("utf-8"))
        bios = [(b.get("type"), b.get("posh")) for b in pid.find("Bios")]
        pv = pid.find("Pv")
        got = {"ts": pid.get("ts"), "wadh": pid.get("wadh"), "otp": pv.get("otp") if pv is not None else None,
               "demo": DEMO_XML.encode() in block}
        want_demo = bool(shape.demo)
        if pid.find("Demo") is not None and not shape.demo:
            problems.append("Demo in a block asked without one")
    else:
        pid = pidblock.decode_protobuf(block)
        bios = [(t, p) for t, p, _ in pid["bios"]]
        got = {"ts": pid.get("ts"), "wadh": pid.get("wadh"), "otp": pid.get("otp"), "demo": pid.get("demo")}
        want_demo = DEMO_PROTOBUF if shape.demo else None
    if bios != want_bios:
        problems.append("Bios %r, want %r" % (bios, want_bios))
    if got["ts"] != ts_block:
        problems.append("block ts %r, Skey ts %r" % (got["ts"], ts_block))
    if got["demo"] != want_demo:
        problems.append("demo %r" % (got["demo"],))
    if got["otp"] != shape.otp or got["wadh"] != shape.wadh:
        problems.append("otp/wadh %r/%r, want %r/%r" % (got["otp"], got["wadh"], shape.otp, shape.wadh))
    return problems


def judge_capture(how, shape, status, text, t0, t1):
    """Records one CAPTURE answer; a failure when it is not what the situation allows. True
    when the answer was the busy one."""
    elapsed = t1 - t0
    situations = SITUATIONS.during(t0, t1)
    where = "%s %s (%.2f s; %s)" % (how, shape, elapsed, ",".join(sorted(situations)) or "plain")
    if elapsed > shape.bound():
        STATS.fail("CAPTURE over its bound of %.0f s: %s" % (shape.bound(), where))
    if not status.startswith("HTTP/1.1 200") or not text.startswith(PIDDATA_HEAD):
        STATS.record("capture", elapsed, "malformed")
        STATS.fail("CAPTURE answer is not a PidData document: %s: %s %r" % (where, status, text[:300]))
        return
    try:
        root = ET.fromstring(text)
        resp = root.find("Resp")
        code, info = resp.get("errCode"), resp.get("errInfo")
        if code is None:
            raise ValueError("no errCode")
    except (ET.ParseError, AttributeError, ValueError) as e:
        STATS.record("capture", elapsed, "malformed")
        STATS.fail("CAPTURE answer is not well formed (%s): %s: %r" % (e, where, text[:300]))
        return
    STATS.record("capture", elapsed, code)
    if code == "0":
        problems = check_success(text, shape, situations)
        if problems:
            STATS.fail("CAPTURE success with a bad PidData: %s: %s" % (where, "; ".join(problems)))
        else:
            STATS.note_success(shape, root.find("Data").text)
        return
    if text != error_document(code, info):
        STATS.fail("CAPTURE error answer %s %r is not the error document: %s: %r" % (code, info, where, text[:300]))
        return
    allowed = {BUSY}
    for s in situations:
        allowed |= SITUATION_CODES.get(s, set())
    STATS.note_error(code, info, situations)
    if (code, info) not in allowed:
        STATS.fail("CAPTURE unexpected error %s %r: %s" % (code, info, where))
    return (code, info) == BUSY


def capture_client(n, rng):
    shapes = all_shapes()
    rng.shuffle(shapes)
    transport = Transport(rng)
    for shape in itertools.cycle(shapes):
        if STOP.is_set():
            return
        GATE.enter(STOP)
        try:
            if STOP.is_set():
                return
            try:
                how, status, text, t0, t1 = transport.request("CAPTURE", "/rd/capture", shape.body(), shape.bound())
            except (OSError, MalformedAnswer) as e:
                STATS.record("capture", 0.0, "transport")
                STATS.fail("CAPTURE client %d %s: %s: %s" % (n, shape, type(e).__name__, e))
                continue
            busy = judge_capture(how, shape, status, text, t0, t1)
        finally:
            GATE.leave()
        # After a busy answer a client tries again a little later, as an application would.
        STOP.wait(rng.uniform(0.3, 1.0) if busy else rng.uniform(0.0, 0.3))


# ---- probes ----------------------------------------------------------------------------------

def judge_probe(kind, how, status, text, t0, t1, firmware_versions):
    elapsed = t1 - t0
    situations = SITUATIONS.during(t0, t1)
    unplugged = bool(situations & {"unplug", "firmware"})
    bound = RDSERVICE_BOUND if kind == "RDSERVICE" else DEVICEINFO_BOUND
    where = "%s (%.2f s; %s)" % (how, elapsed, ",".join(sorted(situations)) or "plain")
    if elapsed > bound:
        STATS.fail("%s over its bound of %.0f s: %s" % (kind, bound, where))
    try:
        if not status.startswith("HTTP/1.1 200"):
            raise ValueError("status " + status)
        root = ET.fromstring(text)
    except (ET.ParseError, ValueError) as e:
        STATS.record(kind.lower(), elapsed, "malformed")
        STATS.fail("%s answer is not well formed (%s): %s: %r" % (kind, e, where, text[:300]))
        return
    if kind == "RDSERVICE":
        state = root.get("status") if root.tag == "RDService" else None
        STATS.record("rdservice", elapsed, state or "malformed")
        if state not in ("READY", "USED") and not (state == "NOTREADY" and unplugged):
            STATS.fail("RDSERVICE status %r: %s: %r" % (state, where, text[:300]))
        return
    error = root.get("error") if root.tag == "DeviceInfo" else None
    STATS.record("deviceinfo", elapsed, "ok" if error == "" else (error or "malformed"))
    if error is None:
        STATS.fail("DEVICEINFO is not a DeviceInfo document: %s: %r" % (where, text[:300]))
    elif error == "":
        info = {e.get("name"): e.get("value") for e in root.iter("Info")}
        if info.get("srno") != SERIAL or info.get("FwVer") not in firmware_versions:
            STATS.fail("DEVICEINFO srno/FwVer %r/%r: %s" % (info.get("srno"), info.get("FwVer"), where))
    elif error != DEVICEINFO_BUSY and not (error in DEVICEINFO_UNPLUGGED and unplugged):
        STATS.fail("DEVICEINFO error %r: %s" % (error, where))


def prober(rng, firmware_versions):
    transport = Transport(rng)
    for i in itertools.count():
        if STOP.is_set():
            return
        kind, method, path = (("RDSERVICE", "RDSERVICE", "/rd") if i % 2 == 0
                              else ("DEVICEINFO", "DEVICEINFO", "/rd/info"))
        bound = RDSERVICE_BOUND if kind == "RDSERVICE" else DEVICEINFO_BOUND
        GATE.enter(STOP)
        try:
            if STOP.is_set():
                return
            try:
                how, status, text, t0, t1 = transport.request(method, path, b"", bound)
            except (OSError, MalformedAnswer) as e:
                STATS.record(kind.lower(), 0.0, "transport")
                STATS.fail("%s: %s: %s" % (kind, type(e).__name__, e))
                continue
            judge_probe(kind, how, status, text, t0, t1, firmware_versions)
        finally:
            GATE.leave()
        STOP.wait(rng.uniform(0.3, 1.0))


# ---- scanner timeouts ------------------------------------------------------------------------

class SoakTwin(ScannerTwin):
    """A scanner twin that tells when a queued capture scenario is used."""

    def __init__(self, fd, **kwargs):
        super().__init__(fd, **kwargs)
        self.on_scenario_used = None

    def _scenario_for(self, position):
        scenario = super()._scenario_for(position)
        hook = self.on_scenario_used
        if "soak_situation" in scenario and hook is not None:
            hook(scenario["soak_situation"])
        return scenario


def timeout_injector(twin, rng):
    """Now and then the next capture gets no finger: answered at once, or when its window ends."""
    lock = threading.Lock()
    pending = {}
    counts = collections.Counter()

    def used(token):
        with lock:
            item = pending.pop(token, None)
        if item is not None:
            SITUATIONS.end(item)

    twin.on_scenario_used = used
    for token in itertools.count():
        if STOP.wait(rng.uniform(15, 35)):
            break
        with lock:
            if pending:
                continue  # the last one has not been used yet
            scenario = {"result": "timeout"} if token % 2 == 0 else {"finger_after": 600}
            pending[token] = SITUATIONS.begin("timeout")
        scenario["soak_situation"] = token
        twin.queue_capture(scenario)
        counts["at once" if token % 2 == 0 else "window"] += 1
    twin.clear_captures()
    with lock:
        for item in pending.values():
            SITUATIONS.end(item)
    return counts


# ---- support tool ----------------------------------------------------------------------------

RD_DETAILS = re.compile(r"^\d+,(Y,%s,%s|N)$" % (re.escape(MODEL), re.escape(SERIAL)))
PROXY_DETAILS = re.compile(r"^(TRUE|FALSE)?,[^,]*,[^,]*,[^,]*,[^,]*$")


def support_tool(client, rng, results):
    """Now and then a support tool connects (velm-support), asks for the service details or the
    proxy settings, or watches the notifications a few seconds, and leaves."""
    for i in itertools.count():
        if STOP.wait(rng.uniform(15, 40)):
            return
        GATE.enter(STOP)
        try:
            if STOP.is_set():
                return
            what = ("GET_RD_DETAILS", "--watch", "GET_PROXY_DETAILS")[i % 3]
            t0 = time.monotonic()
            if what == "--watch":
                proc = subprocess.Popen([client, "--watch"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                time.sleep(rng.uniform(2, 8))
                proc.send_signal(signal.SIGINT)
                try:
                    out, err = proc.communicate(timeout=SUPPORT_BOUND)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    out, err = proc.communicate()
                    STATS.fail("velm-support --watch still running %.0f s after SIGINT" % SUPPORT_BOUND)
                lines = out.splitlines()
                if proc.returncode != 0:
                    STATS.fail("velm-support --watch ended with %s: %s" % (proc.returncode, err.strip()[:300]))
                results["watched"] += len(lines)
            else:
                try:
                    r = subprocess.run([client, "--timeout", "%d" % SUPPORT_BOUND, what], capture_output=True,
                                       text=True, timeout=SUPPORT_BOUND + HANG_EXTRA)
                except subprocess.TimeoutExpired:
                    STATS.fail("velm-support %s hung" % what)
                    continue
                t1 = time.monotonic()
                lines = r.stdout.splitlines()
                unplugged = bool(SITUATIONS.during(t0, t1) & {"unplug", "firmware"})
                rx = RD_DETAILS if what == "GET_RD_DETAILS" else PROXY_DETAILS
                answers = [line for line in lines if rx.match(line)]
                results["answer_s"].append(t1 - t0)
                if r.returncode != 0 or len(answers) != 1:
                    STATS.fail("velm-support %s: status %s, output %r, %s"
                               % (what, r.returncode, lines[:10], r.stderr.strip()[:300]))
                elif answers[0].endswith(",N") and what == "GET_RD_DETAILS" and not unplugged:
                    STATS.fail("velm-support GET_RD_DETAILS says no scanner: %r" % answers[0])
                if t1 - t0 > SUPPORT_BOUND:
                    STATS.fail("velm-support %s over its bound of %.0f s: %.2f s" % (what, SUPPORT_BOUND, t1 - t0))
                results["notifications"] += len(lines) - len(answers)
            results[what] += 1
        finally:
            GATE.leave()


# ---- the service process ---------------------------------------------------------------------

Sample = collections.namedtuple("Sample", "minute rss anon file fds threads kinds memory files")


def mapped_files(pid):
    """{path: (mapped KiB, resident KiB)} of the files the process maps (its executable and
    libraries). Their resident pages are code and data first used: they grow up to the mapped
    size, and the kernel may drop them again."""
    out = {}
    path = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split(None, 5)
            if head and "-" in head[0] and not head[0].endswith(":"):
                path = head[5].strip() if len(head) > 5 and head[5].startswith("/") else None
            elif path is not None and head[0] in ("Size:", "Rss:"):
                size, rss = out.get(path, (0, 0))
                out[path] = (size + int(head[1]), rss) if head[0] == "Size:" else (size, rss + int(head[1]))
    return out

# The service's own memory figures, logged once a minute: its bounded caches against their
# bounds, and the heap (in use, and free but kept by the allocator).
MEMORY_LINE = re.compile(r"Memory: TLS session cache (\d+) of (\d+) entries; heap in use (\d+) KiB, free (\d+) KiB")
Memory = collections.namedtuple("Memory", "tls_cache tls_cache_bound heap_used heap_free")


def memory_figures(tb):
    """The latest memory line of the service's log as a Memory, or None before the first."""
    found = MEMORY_LINE.findall(tb.log_text())
    return Memory(*(int(v) for v in found[-1])) if found else None


def caches_settled(samples, base):
    """The first sample from base on after which the bounded caches kept their size (full, or
    no longer filling); None without memory figures."""
    tail = [s for s in samples[samples.index(base):] if s.memory is not None]
    if not tail:
        return None
    settled = tail[-1]
    for s in reversed(tail):
        if s.memory.tls_cache != tail[-1].memory.tls_cache:
            break
        settled = s
    return settled


class Conductor:
    """Runs the scheduled events and takes the per-minute samples, one thing at a time."""

    def __init__(self, tb, twin, proc, firmware_versions, rng):
        self.tb = tb
        self.twin = twin
        self.proc = proc
        self.firmware_versions = firmware_versions
        self.rng = rng
        self.samples = []   # Sample
        self.upgraded_before_sample = None  # index of the first sample after the firmware upgrade
        self.events = collections.Counter()
        self.disconnect_s = []
        self.pass_s = []
        self.fault_hits = collections.Counter()
        self.upgrade_s = None
        self.clock_fix_s = None

    # -- helpers
    def line(self, pattern, start, bound, what):
        try:
            return self.tb.service.wait_for_line(pattern, timeout=bound, start=start)
        except AssertionError as e:
            STATS.fail("%s not within %.0f s: %s" % (what, bound, str(e).splitlines()[0]))
            return None

    def ready(self, bound, what):
        try:
            self.tb.wait_for(lambda: self.tb.status() == "READY", timeout=bound, interval=0.1, what=what)
            return True
        except AssertionError as e:
            STATS.fail(str(e))
            return False

    def replug(self, why):
        """Unplug, a pause, replug; back when the plug-in pass has ended and RDSERVICE is READY."""
        item = SITUATIONS.begin("unplug")
        try:
            mark = self.tb.service.line_count()
            t0 = time.monotonic()
            self.tb.unplug()
            if self.line(DISCONNECTED, mark, DISCONNECT_BOUND, "Device disconnected after an unplug") is not None:
                self.disconnect_s.append(time.monotonic() - t0)
            STOP.wait(self.rng.uniform(0.5, 5.0))
            mark = self.tb.service.line_count()
            t0 = time.monotonic()
            self.tb.plug(twin=self.twin, product=PRODUCT_APPLICATION)
            if self.line(PASS_END, mark, PASS_BOUND, "end of the plug-in pass (%s)" % why) is not None:
                self.pass_s.append(time.monotonic() - t0)
            self.ready(30, "READY after a replug")
        finally:
            SITUATIONS.end(item)
        self.events["replug"] += 1

    # -- events
    def fault_round(self, kind, target, params):
        server = self.tb.server
        before = len(server.requests())
        server.set_fault(target, kind, **params)
        LOG("server fault %s on (%s); replug" % (kind, target))
        try:
            self.replug("server fault " + kind)
        finally:
            server.clear_faults()
        hits = [r for r in server.requests()[before:] if target == "*" or r.get("soap_action") == target]
        self.fault_hits[kind] += len(hits)
        LOG("server fault %s off: %d requests met it" % (kind, len(hits)))
        self.events["fault " + kind] += 1

    def plain_replug(self):
        LOG("unplug and replug")
        self.replug("plain replug")

    def firmware_upgrade(self):
        server = self.tb.server
        server.clear_faults()
        server.firmware.publish_package(MODEL, FIRMWARE_AFTER, from_versions=[FIRMWARE_BEFORE],
                                        image_size=FIRMWARE_IMAGE_SIZE)
        want = "%d.%02d" % (FIRMWARE_AFTER // 100, FIRMWARE_AFTER % 100)
        self.firmware_versions.add(want)
        LOG("firmware %s published; replug to let the service find it" % want)
        item = SITUATIONS.begin("firmware")
        t0 = time.monotonic()
        try:
            mark = self.tb.service.line_count()
            self.tb.unplug()
            self.line(DISCONNECTED, mark, DISCONNECT_BOUND, "Device disconnected before the upgrade")
            mark = self.tb.service.line_count()
            self.tb.plug(twin=self.twin, product=PRODUCT_APPLICATION)
            at = self.line(r"^Notification: Firmware upgraded to V" + re.escape(want) + "$", mark, UPGRADE_BOUND,
                           "firmware upgrade to V" + want)
            if at is not None:
                self.upgrade_s = time.monotonic() - t0
                self.line(PASS_END, at, PASS_BOUND, "end of the plug-in pass after the upgrade")
                self.ready(30, "READY after the upgrade")
                if self.twin.firmware_version != want or self.twin.mode != "normal":
                    STATS.fail("after the upgrade the scanner runs %s firmware %s"
                               % (self.twin.mode, self.twin.firmware_version))
                LOG("firmware upgraded to V%s in %.1f s" % (want, self.upgrade_s))
                self.upgraded_before_sample = len(self.samples)
        finally:
            SITUATIONS.end(item)
            self.firmware_versions.discard("%d.%02d" % (FIRMWARE_BEFORE // 100, FIRMWARE_BEFORE % 100))
        self.events["firmware upgrade"] += 1

    def clock_jump(self):
        offset = self.twin.clock_offset_seconds()
        self.twin.shift_clock(3600)
        self.tb.server.set_time_offset(3600)
        item = SITUATIONS.begin("clock")
        LOG("clock jump: scanner and server clocks an hour ahead")
        t0 = time.monotonic()
        end = t0 + CLOCK_FIX_BOUND
        while time.monotonic() < end and not STOP.is_set():
            if abs(self.twin.clock_offset_seconds() - offset) < 10:
                self.clock_fix_s = time.monotonic() - t0
                LOG("scanner clock set right again after %.1f s" % self.clock_fix_s)
                break
            STOP.wait(0.2)
        else:
            if not STOP.is_set():
                STATS.fail("the scanner's clock was not set right within %.0f s of the jump" % CLOCK_FIX_BOUND)
        SITUATIONS.end(item)
        self.events["clock jump"] += 1

    # -- samples
    def sample(self, minute):
        """RSS, descriptors and threads at a quiet moment."""
        held = GATE.hold(QUIET_BOUND)
        try:
            if not held:
                STATS.fail("no quiet moment within %.0f s for the sample at minute %.1f" % (QUIET_BOUND, minute))
            self.ready(60, "READY for the sample")
            # Steady: the same descriptors and threads over five readings 200 ms apart.
            readings = []
            end = time.monotonic() + 30
            while time.monotonic() < end:
                readings.append((self.proc.fds(), self.proc.threads()))
                if len(readings) >= 5 and len(set(readings[-5:])) == 1:
                    break
                time.sleep(0.2)
            memory, kinds, threads = self.proc.memory_kib(), self.proc.fd_kinds(), self.proc.threads()
        finally:
            GATE.release()
        figures = memory_figures(self.tb)
        sample = Sample(minute, memory["VmRSS"], memory["RssAnon"], memory["RssFile"], sum(kinds.values()), threads,
                        kinds, figures, mapped_files(self.proc.pid))
        self.samples.append(sample)
        LOG("sample minute %4.1f: rss %d KiB (anon %d, file %d), fds %d, threads %d; captures %d, failures %d%s"
            % (minute, sample.rss, sample.anon, sample.file, sample.fds, threads, STATS.count("capture"),
               STATS.failed(), "; TLS session cache %d of %d, heap in use %d KiB, free %d KiB" % figures
               if figures else ""))

    def schedule(self, total):
        """(second, name, args) of the events: every half round a replug, every other one with
        a server fault on; the upgrade at 45 % of the run and the clock jump at 70 %."""
        round_s = max(30.0, min(120.0, total / 10.0))
        events = []
        t, i = round_s / 4, 0  # between the minute samples
        while t < total - 15:
            if i % 2 == 0:
                events.append((t, "fault_round", FAULTS[(i // 2) % len(FAULTS)]))
            else:
                events.append((t, "plain_replug", ()))
            t += round_s / 2
            i += 1
        events.append((total * 0.45, "firmware_upgrade", ()))
        events.append((total * 0.70, "clock_jump", ()))
        return sorted(events, key=lambda e: e[0])

    def run(self, total):
        start = LOG.start
        self.sample(0.0)
        next_sample = start + 60
        events = self.schedule(total)
        while not STOP.is_set():
            now = time.monotonic()
            if now - start >= total:
                break
            if now >= next_sample:
                self.sample((now - start) / 60.0)
                next_sample += 60
                continue
            if events and events[0][0] <= now - start:
                _, name, args = events.pop(0)
                try:
                    getattr(self, name)(*args)
                except Exception:
                    STATS.fail("event %s raised:\n%s" % (name, traceback.format_exc()))
                continue
            wake = min(next_sample, start + total, start + events[0][0] if events else start + total)
            STOP.wait(max(0.05, min(1.0, wake - time.monotonic())))
        # A short run whose replugs took longer than planned still gets its upgrade and jump.
        for _, name, args in events:
            if name in ("firmware_upgrade", "clock_jump"):
                getattr(self, name)(*args)


def growth(samples, minutes):
    """(baseline sample, last sample): the one nearest minute 2 (half the run if shorter than
    4 minutes) and the last one."""
    base_minute = 2.0 if minutes >= 4 else minutes / 2.0
    base = min(samples, key=lambda s: abs(s[0] - base_minute))
    return base, samples[-1]


def main(build_dir):
    enter_private_network()
    rng = random.Random(SEED)
    total = MINUTES * 60.0
    LOG("soak for %.1f minutes, seed %d, %d capture clients" % (MINUTES, SEED, CLIENTS))
    bounds = ("bounds: RDSERVICE %.0f s, DEVICEINFO %.0f s, CAPTURE fCount x (window + %.0f s + %.0f s pause "
              "when fCount > 1) + %.0f s, velm-support answer %.0f s, unplug to disconnected %.0f s, replug to "
              "the end of the plug-in pass %.0f s, firmware upgrade %.0f s, clock set right %.0f s"
              % (RDSERVICE_BOUND, DEVICEINFO_BOUND, CAPTURE_REPLY_MARGIN, CAPTURE_FINGER_PAUSE, CAPTURE_SLACK,
                 SUPPORT_BOUND, DISCONNECT_BOUND, PASS_BOUND, UPGRADE_BOUND, CLOCK_FIX_BOUND))
    LOG(bounds)
    firmware_versions = {"%d.%02d" % (FIRMWARE_BEFORE // 100, FIRMWARE_BEFORE % 100)}
    support = collections.Counter()
    support["answer_s"] = []
    with Testbed(build_dir, twin_factory=lambda fd, **kw: SoakTwin(fd, **kw)) as tb:
        tb.start_server()
        twin = tb.plug(model=MODEL, serial=SERIAL, firmware_version="%d.%02d" % (FIRMWARE_BEFORE // 100,
                                                                                  FIRMWARE_BEFORE % 100))
        tb.start_service()
        tb.wait_for_port()
        wait_until_settled(tb)
        tb.service.wait_for_line(PASS_END, timeout=PASS_BOUND)
        proc = Proc(tb.service.proc.pid)
        LOG.start = time.monotonic()  # the run's clock starts with the load
        LOG("service pid %d (%s) settled with the scanner registered"
            % (proc.pid, os.path.basename(os.readlink("/proc/%d/exe" % proc.pid))))

        workers = []

        def spawn(name, fn, *args):
            result = {}

            def body():
                try:
                    result["value"] = fn(*args)
                except Exception:
                    STATS.fail("%s raised:\n%s" % (name, traceback.format_exc()))
            t = threading.Thread(target=body, name=name, daemon=True)
            t.start()
            workers.append((t, result))
            return result

        for n in range(CLIENTS):
            spawn("client-%d" % n, capture_client, n, random.Random(rng.random()))
        spawn("prober", prober, random.Random(rng.random()), firmware_versions)
        injected = spawn("timeouts", timeout_injector, twin, random.Random(rng.random()))
        client = os.path.join(build_dir, "velm-support")
        support_state = "velm-support" if os.path.exists(client) else "not built"
        if os.path.exists(client):
            spawn("support", support_tool, client, random.Random(rng.random()), support)
        LOG("support tool: %s" % support_state)

        conductor = Conductor(tb, twin, proc, firmware_versions, rng)
        try:
            conductor.run(total)
        finally:
            STOP.set()
            for t, _ in workers:
                t.join(120)
                if t.is_alive():
                    STATS.fail("worker %s still running 120 s after the stop" % t.name)
        conductor.sample((time.monotonic() - LOG.start) / 60.0)

        # Nothing lost or mixed up: every PID block delivered is one the scanner made, once.
        produced = {p["data"] for p in twin.pids}
        delivered = STATS.delivered
        strays = [d for d in delivered if d not in produced]
        if strays:
            STATS.fail("%d delivered PID blocks were never made by the scanner" % len(strays))
        if len(set(delivered)) != len(delivered):
            STATS.fail("%d PID blocks delivered more than once" % (len(delivered) - len(set(delivered))))
        LOG("PID blocks: %d made by the scanner, %d delivered in successful answers, each once"
            % (len(produced), len(delivered)))

        facts = {
            "conductor": conductor, "support_state": support_state, "support": support,
            "injected": injected.get("value") or {}, "dates": [d["args"] for d in tb.recorded("date")],
            "time_requests": len([r for r in tb.server.requests() if r["path"] == TIME_PATH]),
            "cert_requests": len([r for r in tb.server.requests() if r["path"] == CERTIFICATE_PATH]),
        }
        service = tb.service
        rc = tb.stop_service()
        facts["output"] = output = service.output()
    if rc != 0:
        STATS.fail("service exited with %r" % rc)
    try:
        check_no_sanitizer_report(output)
    except AssertionError:
        STATS.fail("sanitizer report from the service")
    return report(**facts)


def report(conductor, support_state, support, injected, dates, time_requests, cert_requests, output):
    """Prints the figures and the last line; the exit status."""
    print("", flush=True)
    print("per-minute samples (quiet moments; RSS = anon (heap, stacks) + file (mapped code); the service's own "
          "figures from its latest memory line: TLS session cache entries, heap in use and heap kept free):")
    for i, s in enumerate(conductor.samples):
        print("  minute %5.1f  rss %6d KiB  anon %6d KiB  file %6d KiB  fds %3d  threads %3d%s%s"
              % (s.minute, s.rss, s.anon, s.file, s.fds, s.threads,
                 "  tls cache %4d/%d  heap used %6d KiB  free %5d KiB" % s.memory if s.memory else "",
                 "   (first after the firmware upgrade)" if i == conductor.upgraded_before_sample else ""))
    base, last = growth(conductor.samples, MINUTES)
    rss_growth = (last.rss - base.rss) * 100.0 / base.rss
    fd_growth = last.fds - base.fds
    thread_growth = last.threads - base.threads
    if fd_growth:
        diff = {k: last.kinds[k] - base.kinds[k] for k in set(base.kinds) | set(last.kinds)
                if last.kinds[k] != base.kinds[k]}
        print("descriptor kinds that changed from minute %.1f to the end: %r" % (base.minute, diff))
    print("growth from minute %.1f to the end (minute %.1f): rss %+.2f%% (anon %+d KiB, file %+d KiB), fds %+d, "
          "threads %+d" % (base.minute, last.minute, rss_growth, last.anon - base.anon, last.file - base.file,
                           fd_growth, thread_growth))
    after = conductor.upgraded_before_sample
    if after is not None and after < len(conductor.samples):
        first = conductor.samples[after]
        print("growth from the first sample after the firmware upgrade (minute %.1f) to the end: rss %+.2f%% "
              "(anon %+d KiB, file %+d KiB)" % (first.minute, (last.rss - first.rss) * 100.0 / first.rss,
                                               last.anon - first.anon, last.file - first.file))

    # Growth while a bounded cache fills is growth up to a known bound; the target holds for
    # what grows past the point where the caches keep their size. The resident pages of the
    # mapped files (code run for the first time: the firmware upgrade's, say) are bounded by
    # the files' mapped size and are told apart the same way.
    files_mapped = sum(size for size, _ in last.files.values())
    files_grown = sorted(((last.files[p][1] - base.files.get(p, (0, 0))[1], p) for p in last.files), reverse=True)
    print("resident pages of mapped files from minute %.1f to the end: %+d KiB, %d of %d KiB mapped; most grown: %s"
          % (base.minute, last.file - base.file, last.file, files_mapped,
             ", ".join("%s %+d KiB" % (os.path.basename(p), kib) for kib, p in files_grown[:4] if kib) or "none"))
    settled = caches_settled(conductor.samples, base)
    judged = rss_growth
    if settled is not None and base.memory is not None:
        bound = last.memory.tls_cache_bound
        print("bounded caches from minute %.1f to the end: TLS session cache %d -> %d of %d entries (%s from minute "
              "%.1f); heap in use %+d KiB, kept free %+d KiB"
              % (base.minute, base.memory.tls_cache, last.memory.tls_cache, bound,
                 "full" if last.memory.tls_cache >= bound else "steady", settled.minute,
                 last.memory.heap_used - base.memory.heap_used, last.memory.heap_free - base.memory.heap_free))
        judged = ((last.rss - last.file) - (settled.rss - settled.file)) * 100.0 / settled.rss
        print("growth from minute %.1f (bounded caches at their final size) to the end, past the mapped files' pages: "
              "rss %+.2f%% (anon %+d KiB, heap in use %+d KiB)"
              % (settled.minute, judged, last.anon - settled.anon, last.memory.heap_used - settled.memory.heap_used))
    else:
        print("bounded caches: no memory figures in the service's log")

    print("requests:")
    for kind in ("capture", "rdservice", "deviceinfo"):
        lat = STATS.latency[kind]
        answers = sorted((a, n) for (k, a), n in STATS.answers.items() if k == kind)
        if lat:
            print("  %-10s %6d  p50 %.3f s  p99 %.3f s  max %.3f s  answers %s"
                  % (kind, len(lat), statistics.median(lat), pct(lat, 99), max(lat),
                     ", ".join("%s: %d" % a for a in answers)))
    print("  capture shapes answered with a verified PID block: %d of %d"
          % (len(STATS.shapes), len(all_shapes())))
    print("  capture errors by situation:")
    for (code, info, sit), n in sorted(STATS.in_situation.items()):
        print("    %s %-58r %-22s %d" % (code, info, sit, n))
    print("scanner timeouts injected: %s" % (dict(injected) or "none"))
    print("events: %s" % ", ".join("%s %d" % e for e in sorted(conductor.events.items())))
    if conductor.disconnect_s:
        print("  unplug to 'Device disconnected.': max %.2f s; replug to the end of the plug-in pass: "
              "p50 %.1f s, max %.1f s" % (max(conductor.disconnect_s), statistics.median(conductor.pass_s or [0]),
                                          max(conductor.pass_s or [0])))
    print("  server faults met by requests: %s" % dict(conductor.fault_hits))
    print("  firmware upgrade: %s" % ("%.1f s" % conductor.upgrade_s if conductor.upgrade_s else "not completed"))
    print("  clock jump: scanner clock set right %s; server time asked %d times (start-up and checks), "
          "certificate answers %d; recorded date -s calls: %s"
          % ("after %.1f s" % conductor.clock_fix_s if conductor.clock_fix_s is not None else "never",
             time_requests, cert_requests, dates))
    if support_state == "velm-support":
        answer_s = support["answer_s"]
        print("support tool: GET_RD_DETAILS %d, GET_PROXY_DETAILS %d (answer p50 %.3f s, max %.3f s, "
              "%d notifications meanwhile); --watch %d sessions, %d notifications"
              % (support["GET_RD_DETAILS"], support["GET_PROXY_DETAILS"],
                 statistics.median(answer_s) if answer_s else 0.0, max(answer_s) if answer_s else 0.0,
                 support["notifications"], support["--watch"], support["watched"]))
    else:
        print("support tool: velm-support not built: part skipped")
    notes = collections.Counter(l for l in output.splitlines() if l.startswith("Notification: ")
                                and re.search(r"Error|Can't|ERR|failed|Invalid", l))
    if notes:
        print("error notifications of the service (from the faults and unplugs):")
        for text, n in notes.most_common(20):
            print("  %4d  %s" % (n, text))

    failed = STATS.failed()
    if failed:
        print("failures (%d):" % failed)
        for f in STATS.failures[:50]:
            print("  " + f.splitlines()[0][:400])
    targets = [("no failed request", failed == 0),
               ("rss growth past the bounded caches within 2%", judged <= 2.0),
               ("no descriptor growth", fd_growth <= 0), ("no thread growth", thread_growth <= 0)]
    print("targets: " + ", ".join("%s %s" % (name, "met" if ok else "MISSED") for name, ok in targets))
    print("soak minutes=%g captures=%d failed=%d rss_growth_pct=%.2f fd_growth=%d thread_growth=%d "
          "rss_growth_past_caches_pct=%.2f tls_cache=%s"
          % (MINUTES, STATS.count("capture"), failed, rss_growth, fd_growth, thread_growth, judged,
             "%d/%d" % (last.memory.tls_cache, last.memory.tls_cache_bound) if last.memory else "-"), flush=True)
    return 0 if all(ok for _, ok in targets) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
