#!/usr/bin/python3
"""The package test (`make test-package`): the built Debian package in a throwaway Debian root
(Debian 12 unless --dist names another release: `make test-package DIST=trixie`).

    tests/package/run.py --deb-dir BUILD/deb --work-dir BUILD/package-test

Outside any namespace it prepares: an "older" build of the package (the same files repacked with
a lower version, the previous release to upgrade from), a root of the release made with mmdebstrap
and cached under the work directory (remade only when the package's dependencies change), and a
fresh copy of that root for this run. Then it runs itself again inside new mount, network and
PID namespaces (`--inside`), where it:

  - installs the older build with apt, checks that install enabled and started the units;
  - checks the per-installation TLS material and every trust entry it added;
  - runs the installed production executable against the management-server twin, reached as
    rdmgmt.velmora.example through a test address (the twin's CA is trusted by the throwaway
    root only), without CAP_SYS_TIME and with a recording `date` first on PATH, and gives it
    data to keep (configuration store, UIDAI certificates, firmware files, logs);
  - asks the service through the installed velm-support (GET_RD_DETAILS, SET_PROXY);
  - upgrades to the new build with apt and checks that the data and the TLS material are kept;
  - checks the files, their modes, the units (`systemd-analyze verify`) and the udev rule;
  - has TLS material near its expiry renewed by reconfiguring, with every trust entry;
  - runs the executable again: RDSERVICE over HTTP, and over HTTPS from a client that trusts
    only the CA in the Chromium policy that postinst wrote;
  - writes the restart marker, and has the service write it (ENABLE_HTTPS through the installed
    velm-support), and runs what the path unit triggers: one marker, one restart;
  - removes the package (data kept, trust withdrawn) and purges it (nothing left).

systemd is not PID 1 in the root: a recording stand-in takes the place of systemctl, the
maintainer scripts' systemctl calls are checked against it, and the path unit is played by
this script (its PathExists= condition, then its unit's ExecStart= lines in order), so the
unit's own commands do the restart. The last line is "N passed, N failed".
"""
import argparse
import base64
import contextlib
import hashlib
import json
import os
import re
import select
import shutil
import signal
import socket
import queue
import ssl
import subprocess
import sys
import threading
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "packaging"))
import render  # noqa: E402
from debroot import Failure, cached_root, fresh_root, guarded, run  # noqa: E402

PKG = "velm-rd-service"
SERVICE_DIR = "/opt/VELM_L1_RD_Service"
SERVER_NAME = "rdmgmt.velmora.example"
SERVER_ADDRESS = "127.0.0.2"  # the test address the production server name maps to
DEFAULT_SUITE = "bookworm"
# Besides the package's own dependencies: systemd-analyze, and systemctl's binary for the
# maintainer scripts' checks of /run/systemd/system (the stand-in takes its place).
EXTRA_ROOT_PACKAGES = ["systemd"]
UNITS = ["velm-rd-service.service", "velm-rd-service-restart.path", "velm-rd-service-restart.service"]
TEST_DIR = "/velm-test"  # inside the root: debs, stand-ins, records
GUARD = 60  # seconds: upper bound of every single wait
# Parts of the root that change whatever a package does.
VOLATILE = ("proc", "dev", "run", "tmp", "velm-test", "var/lib/dpkg", "var/lib/apt", "var/cache", "var/log",
            # the backups the shadow tools keep when the package adds and removes its group
            "etc/group-", "etc/gshadow-")
# The management twin's CA, trusted by the throwaway root so that the service reaches the twin.
TWIN_CA_IN_ROOT = "/usr/local/share/ca-certificates/velm-test-management-ca.crt"
FIREFOX_ADMIN_POLICY = '{ "policies": { "DisableTelemetry": true } }\n'


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
            print("  ok    " + what, flush=True)
        else:
            self.failed += 1
            print("  FAIL  " + what, flush=True)
        return ok

    def equal(self, got, want, what):
        ok = got == want
        self.check(ok, what if ok else "%s: got %r, want %r" % (what, got, want))
        return ok


@contextlib.contextmanager
def step(name):
    print("== " + name, flush=True)
    start = time.monotonic()
    try:
        yield
    except Failure as e:
        raise Failure("%s: %s" % (name, e))
    print("   (%.1f s)" % (time.monotonic() - start), flush=True)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# ---- outside the namespaces: the packages and the root -------------------------------------

def find_deb(deb_dir):
    debs = [f for f in os.listdir(deb_dir) if f.startswith(PKG + "_") and f.endswith(".deb")]
    if len(debs) != 1:
        raise Failure("want exactly one %s_*.deb in %s, found %s" % (PKG, deb_dir, debs))
    return os.path.join(deb_dir, debs[0])


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def make_previous_build(deb, out_dir):
    """The same package with a lower version: the release an upgrade starts from."""
    version = field(deb, "Version")
    previous = version + "~prev"
    tree = os.path.join(out_dir, "prev-tree")
    shutil.rmtree(tree, ignore_errors=True)
    run(["dpkg-deb", "-R", deb, tree])
    control = os.path.join(tree, "DEBIAN", "control")
    with open(control, encoding="utf-8") as f:
        text = f.read()
    with open(control, "w", encoding="utf-8") as f:
        f.write(re.sub(r"(?m)^Version: .*$", "Version: " + previous, text))
    out = os.path.join(out_dir, "%s_%s_prev.deb" % (PKG, version))
    run(["dpkg-deb", "--root-owner-group", "-b", tree, out], timeout=300)
    shutil.rmtree(tree)
    return out, previous, version


def root_packages(deb):
    names = []
    for alternative in field(deb, "Depends").split(","):
        name = alternative.split("|")[0].strip().split(" ")[0]
        if name and name not in names:
            names.append(name)
    return sorted(set(names + EXTRA_ROOT_PACKAGES))


def prepare_test_dir(root, debs):
    test_dir = root + TEST_DIR
    for sub in ("debs", "bin", "records"):
        os.makedirs(os.path.join(test_dir, sub))
    for name, path in debs.items():
        shutil.copy(path, os.path.join(test_dir, "debs", name + ".deb"))
    shutil.copy(os.path.join(SOURCE_DIR, "tests", "package", "fake_systemctl"), os.path.join(test_dir, "systemctl"))
    # The recording `date`: records and prints what it was asked to set, sets nothing.
    date = os.path.join(test_dir, "bin", "date")
    with open(date, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n"
                "for a in \"$@\"; do [ \"$a\" = -s ] && { echo \"$*\" >> %s/records/date; echo recorded; exit 0; }; done\n"
                "exec /usr/bin/date \"$@\"\n" % TEST_DIR)
    os.chmod(date, 0o755)


# ---- inside the namespaces ----------------------------------------------------------------

class Root:
    def __init__(self, path):
        self.path = path

    def __call__(self, rel):
        return os.path.join(self.path, rel.lstrip("/"))

    def run(self, argv, timeout=GUARD, check=True, env=None, **kwargs):
        base = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8",
                "DEBIAN_FRONTEND": "noninteractive", "HOME": "/root"}
        base.update(env or {})
        return run(["chroot", self.path, "/usr/bin/env", "-i"] + ["%s=%s" % kv for kv in base.items()] + argv,
                   timeout=timeout, check=check, **kwargs)

    def apt(self, *args):
        return self.run(["apt-get", "-y", "-q", "-o", "Dpkg::Use-Pty=0"] + list(args), timeout=600)

    def read(self, rel, mode="r"):
        with open(self(rel), mode) as f:
            return f.read()

    def write(self, rel, text):
        os.makedirs(os.path.dirname(self(rel)), exist_ok=True)
        with open(self(rel), "w", encoding="utf-8") as f:
            f.write(text)

    def systemctl_calls(self):
        path = self(TEST_DIR + "/records/systemctl.jsonl")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def clear_systemctl_calls(self):
        path = self(TEST_DIR + "/records/systemctl.jsonl")
        if os.path.exists(path):
            os.unlink(path)

    def snapshot(self):
        """Every path of the root outside the volatile parts, with its type, mode and content."""
        out = {}

        def volatile(rel):
            return any(rel == v or rel.startswith(v + "/") for v in VOLATILE)

        for top, dirs, files in os.walk(self.path):
            rel_top = os.path.relpath(top, self.path)
            dirs[:] = [d for d in dirs if not volatile(os.path.normpath(os.path.join(rel_top, d)))]
            for name in dirs + files:
                rel = os.path.normpath(os.path.join(rel_top, name))
                if volatile(rel):
                    continue
                full = os.path.join(top, name)
                st = os.lstat(full)
                if os.path.islink(full):
                    out[rel] = ("link", os.readlink(full))
                elif os.path.isdir(full):
                    out[rel] = ("dir", st.st_mode, st.st_uid, st.st_gid)
                elif os.path.isfile(full):
                    out[rel] = ("file", st.st_mode, st.st_uid, st.st_gid, sha256(full))
                else:
                    out[rel] = ("other", st.st_mode)
        return out


def mount_root(root, work_dir):
    """Private /dev, /proc and /run for the root; the stand-in in place of systemctl; loopback
    up; the production server name mapped to the test address, for the root and for the twin."""
    run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", root("/dev")])
    for dev in ("null", "zero", "full", "random", "urandom", "tty"):
        open(root("/dev/" + dev), "w").close()
        run(["mount", "--bind", "/dev/" + dev, root("/dev/" + dev)])
    os.symlink("/proc/self/fd", root("/dev/fd"))
    run(["mount", "-t", "proc", "proc", root("/proc")])
    run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", root("/run")])
    # The maintainer scripts talk to systemd only when this directory exists.
    os.makedirs(root("/run/systemd/system"))
    open(root(TEST_DIR + "/systemctl.real"), "w").close()
    run(["mount", "--bind", root("/usr/bin/systemctl"), root(TEST_DIR + "/systemctl.real")])
    run(["mount", "--bind", root(TEST_DIR + "/systemctl"), root("/usr/bin/systemctl")])
    run(["ip", "link", "set", "lo", "up"])
    hosts = "127.0.0.1 localhost\n::1 localhost\n%s %s\n" % (SERVER_ADDRESS, SERVER_NAME)
    root.write("/etc/hosts", hosts)
    host_hosts = os.path.join(work_dir, "hosts")
    with open(host_hosts, "w", encoding="utf-8") as f:
        f.write(hosts)
    run(["mount", "--bind", host_hosts, "/etc/hosts"])


class Twin:
    """The management-server twin on port 443 of the production server's name."""

    def __init__(self, work_dir):
        state = os.path.join(work_dir, "twin")
        shutil.rmtree(state, ignore_errors=True)
        env = dict(os.environ, PYTHONPATH=SOURCE_DIR, PYTHONDONTWRITEBYTECODE="1")
        self.proc = subprocess.Popen(["/usr/bin/python3", "-m", "sim.server", "--state-dir", state,
                                      "--host", SERVER_NAME, "--port", "443", "--control-port", "0"],
                                     cwd=SOURCE_DIR, env=env, stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], GUARD)
        if not ready:
            self.stop()
            raise Failure("the management-server twin did not start")
        self.info = json.loads(self.proc.stdout.readline())
        self.ca = self.info["ca"]

    def requests(self):
        with socket.create_connection((SERVER_ADDRESS, self.info["control_port"]), timeout=GUARD) as s:
            s.sendall(b"GET /requests HTTP/1.0\r\nHost: twin\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        return json.loads(data.split(b"\r\n\r\n", 1)[1])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(GUARD)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Service:
    """The installed production executable, started in the root the way its unit starts it, but
    without CAP_SYS_TIME and with the recording `date` first on PATH."""

    def __init__(self, root):
        env = ["PATH=%s/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" % TEST_DIR, "LC_ALL=C"]
        self.proc = subprocess.Popen(
            ["setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time", "--",
             "chroot", root.path, "/bin/sh", "-c", 'cd "$0" && exec "$@"', SERVICE_DIR,
             "/usr/bin/env", "-i"] + env + [SERVICE_DIR + "/velm_rd_service"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self._queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.started = self.wait_for("VELM RD server started on ports: ")

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line)
        self._queue.put(None)

    def wait_for(self, prefix):
        deadline = time.monotonic() + GUARD
        while True:
            try:
                line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise Failure("no line %r within %d s; output:\n%s" % (prefix, GUARD, "".join(self.lines)))
            if line is None:
                raise Failure("the service ended before %r; its output:\n%s" % (prefix, "".join(self.lines)))
            self.lines.append(line)
            if line.startswith(prefix):
                return line.strip()

    def stop(self):
        """SIGTERM, as systemd stops it; returns the seconds until it ended."""
        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=GUARD)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("the service did not stop within %d s of SIGTERM" % GUARD)
        return time.monotonic() - start, self.proc.returncode


def rd_request(port, tls_context=None, server_hostname=None):
    raw = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
    sock = tls_context.wrap_socket(raw, server_hostname=server_hostname) if tls_context else raw
    with sock:
        sock.sendall(b"RDSERVICE / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        data = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except (ssl.SSLEOFError, ConnectionResetError):
                break
            if not chunk:
                break
            data += chunk
    return data.decode(errors="replace")


def wait_for_file(path):
    deadline = time.monotonic() + GUARD
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return True
        time.sleep(0.05)
    return False


def unit_settings(text):
    """KEY=VALUE lines of a unit file, in order, as (key, value) pairs."""
    out = []
    for line in text.splitlines():
        line = line.strip()
        if line and not line.startswith(("#", ";", "[")) and "=" in line:
            key, value = line.split("=", 1)
            out.append((key.strip(), value.strip()))
    return out


def play_path_unit(root, results):
    """What systemd does for the marker's path unit: while its PathExists= path exists, start its
    Unit=, that is run the unit's ExecStart= lines in order (a failing line ends the run unless
    it starts with "-"). Returns how many times the unit ran (at most 5)."""
    path_unit = unit_settings(root.read("/lib/systemd/system/velm-rd-service-restart.path"))
    watched = [v for k, v in path_unit if k == "PathExists"]
    restart_unit = unit_settings(root.read("/lib/systemd/system/" + dict(path_unit)["Unit"]))
    runs = 0
    while any(os.path.exists(root(p)) for p in watched) and runs < 5:
        runs += 1
        for key, command in restart_unit:
            if key != "ExecStart":
                continue
            rc = root.run(command.lstrip("-").split(), check=False).returncode
            if rc != 0 and not command.startswith("-"):
                results.check(False, "%s exited with %d" % (command, rc))
                break
    return runs


def data_files(root):
    """The data an upgrade and a removal must keep, with their hashes."""
    out = {}
    for top, _, files in os.walk(root(SERVICE_DIR)):
        for name in files:
            full = os.path.join(top, name)
            rel = os.path.relpath(full, root(SERVICE_DIR))
            if rel not in ("velm_rd_service", "velm-support"):
                out[rel] = sha256(full)
    return out


def pem_of_der(der):
    return ssl.DER_cert_to_PEM_cert(der)


def inside(args):
    results = Results()
    root = Root(args.root)
    work_dir = args.work_dir
    timings = {}
    t0 = time.monotonic()
    twin = None
    service = None
    try:
        with step("namespaces: private /dev, /proc, /run, loopback, the server name"):
            mount_root(root, work_dir)
            twin = Twin(work_dir)
            shutil.copy(twin.ca, root(TWIN_CA_IN_ROOT))
            root.run(["update-ca-certificates"])
            # An administrator's own Firefox ESR policies, which the package must keep.
            root.write("/etc/firefox-esr/policies/policies.json", FIREFOX_ADMIN_POLICY)
            before_install = root.snapshot()
            opt_was_empty_and_unowned = (os.listdir(root("/opt")) == []
                                         and root.run(["dpkg-query", "-S", "/opt"], check=False).returncode != 0)
            private_keys_before = {p for p, v in before_install.items() if v[0] == "file"
                                   and b"PRIVATE KEY" in open(root(p), "rb").read()}

        with step("install the previous build with apt"):
            start = time.monotonic()
            root.apt("install", TEST_DIR + "/debs/previous.deb")
            timings["install"] = time.monotonic() - start
            results.equal(root.run(["dpkg-query", "-W", "-f", "${Version}", PKG]).stdout, args.previous_version,
                          "installed version")
            for unit in ("velm-rd-service.service", "velm-rd-service-restart.path"):
                results.check(os.path.islink(root("/etc/systemd/system/multi-user.target.wants/" + unit)),
                              "%s enabled at boot (multi-user.target.wants)" % unit)
            started = [c for c in root.systemctl_calls() if "start" in c]
            results.check(any("velm-rd-service.service" in c and "velm-rd-service-restart.path" in c for c in started),
                          "install started the service and the marker watch: %s" % started)
            results.check(not os.path.exists(root("/etc/systemd/system/multi-user.target.wants/"
                                                  "velm-rd-service-restart.service")),
                          "the restart job itself is not enabled (the watch starts it)")

        with step("per-installation TLS material"):
            ca_path, cert_path, key_path = (root(SERVICE_DIR + "/" + n) for n in
                                            ("velm_localhost_ca.crt", "localhost.cer", "localhost_legacy.key"))
            for path, mode in ((ca_path, 0o644), (cert_path, 0o644), (key_path, 0o600)):
                results.equal(oct(os.stat(path).st_mode & 0o7777), oct(mode), "mode of " + os.path.basename(path))
            shipped = open(os.path.join(SOURCE_DIR, "install", "velm_localhost_ca.crt"), "rb").read()
            ca_pem = open(ca_path, "rb").read()
            results.check(ca_pem != shipped, "the CA is this installation's own, not the one in the repository")
            results.check(root.run(["openssl", "verify", "-CAfile", SERVICE_DIR + "/velm_localhost_ca.crt",
                                    SERVICE_DIR + "/localhost.cer"], check=False).returncode == 0,
                          "the localhost certificate verifies against the CA")
            constraints = root.run(["openssl", "x509", "-noout", "-ext", "nameConstraints,basicConstraints",
                                    "-in", SERVICE_DIR + "/velm_localhost_ca.crt"]).stdout
            results.check("critical" in constraints and "DNS:localhost" in constraints
                          and "IP:127.0.0.1/255.255.255.255" in constraints and "CA:TRUE" in constraints,
                          "the CA is name-constrained to localhost and loopback:\n" + constraints)
            after = root.snapshot()
            new_keys = {p for p, v in after.items() if v[0] == "file" and p not in private_keys_before
                        and b"PRIVATE KEY" in open(root(p), "rb").read()}
            results.equal(new_keys, {SERVICE_DIR.lstrip("/") + "/localhost_legacy.key"},
                          "the only private key the package left is the localhost key (the CA's is destroyed)")
            key_pub = root.run(["openssl", "pkey", "-pubout", "-in", SERVICE_DIR + "/localhost_legacy.key"]).stdout
            ca_pub = root.run(["openssl", "x509", "-noout", "-pubkey", "-in", SERVICE_DIR + "/velm_localhost_ca.crt"]).stdout
            cert_pub = root.run(["openssl", "x509", "-noout", "-pubkey", "-in", SERVICE_DIR + "/localhost.cer"]).stdout
            results.check(key_pub == cert_pub and key_pub != ca_pub, "the key belongs to the certificate, not the CA")

        with step("give the installation data to keep"):
            # The service's own files: its log and log date, written by a run.
            service = Service(root)
            if args.with_support:
                # The configuration store, written by the service for the installed support client
                # (and left without a proxy, so that the next run reaches the server twin).
                for command in ("SET_PROXY,TRUE,proxy.example,3128", "SET_PROXY,FALSE"):
                    answer = root.run([SERVICE_DIR + "/velm-support", command], check=False)
                    results.check(answer.returncode == 0 and "SUCCESS" in answer.stdout,
                                  "velm-support %s: %r" % (command, answer.stdout))
            seconds, rc = service.stop()
            service = None
            timings["idle stop"] = seconds
            results.equal(rc, 0, "the service ends with status 0 on SIGTERM (%.2f s)" % seconds)
            # The files its other parts keep (byte content is all the package may not touch).
            if not args.with_support:
                with open(root(SERVICE_DIR + "/config_data"), "wb") as f:
                    f.write(base64.b64encode(os.urandom(48)))
            for name in ("uidai_prod_l1.cer", "uidai_stage_l1.cer", "uidai_preprod_l1.cer"):
                root.write(SERVICE_DIR + "/" + name, "certificate %s\n" % name)
            root.write(SERVICE_DIR + "/Firmware/FirmwareTR460.ver", "1.2.3")
            root.write(SERVICE_DIR + "/Firmware/velmtr460_1.2.3.srec", "S00600004844521B\n")
            data = data_files(root)
            for name in ("config_data", "uidai_prod_l1.cer", "Firmware/FirmwareTR460.ver", "last_log_date.dat",
                         "localhost.cer", "localhost_legacy.key", "velm_localhost_ca.crt"):
                results.check(name in data, "data file %s present" % name)
            results.check(any(n.startswith("Logs/rd_") for n in data), "a log file present")

        with step("upgrade to the new build with apt"):
            root.clear_systemctl_calls()
            start = time.monotonic()
            root.apt("install", TEST_DIR + "/debs/current.deb")
            timings["upgrade"] = time.monotonic() - start
            results.equal(root.run(["dpkg-query", "-W", "-f", "${Version}", PKG]).stdout, args.version,
                          "upgraded version")
            results.equal(data_files(root), data, "configuration store, UIDAI certificates, firmware, logs and "
                                                  "TLS material are kept")
            calls = root.systemctl_calls()
            results.check(any("restart" in c and "velm-rd-service.service" in c for c in calls),
                          "the upgrade restarted the service: %s" % calls)
            results.check(not any("stop" in c for c in calls), "the upgrade did not stop the service for good")

        with step("files, modes, units and udev rule"):
            expected = {
                SERVICE_DIR: (0o775, "dir"),
                SERVICE_DIR + "/velm_rd_service": (0o755, "file"),
                SERVICE_DIR + "/Logs": (0o775, "dir"),
                SERVICE_DIR + "/Firmware": (0o775, "dir"),
                "/lib/udev/rules.d/90-velm-scanner.rules": (0o644, "file"),
                "/usr/libexec/velm-rd-service/velm-local-trust": (0o755, "file"),
                "/usr/libexec/velm-rd-service/make-local-tls.sh": (0o755, "file"),
                "/usr/share/doc/velm-rd-service/README.Debian.gz": (0o644, "file"),
                "/usr/share/doc/velm-rd-service/examples/chromium-loopback-portals.json": (0o644, "file"),
            }
            if args.with_support:
                expected[SERVICE_DIR + "/velm-support"] = (0o755, "file")
                # (Between top-level directories a package's links are absolute.)
                results.equal(os.readlink(root("/usr/bin/velm-support")), SERVICE_DIR + "/velm-support",
                              "velm-support on PATH: /usr/bin/velm-support links to it")
            for page in ("man1/velm-support.1.gz", "man8/velm-rd-service.8.gz"):
                expected["/usr/share/man/" + page] = (0o644, "file")
            for unit in UNITS:
                expected["/lib/systemd/system/" + unit] = (0o644, "file")
            for path, (mode, kind) in sorted(expected.items()):
                full = root(path)
                is_kind = os.path.isdir(full) if kind == "dir" else os.path.isfile(full)
                if results.check(is_kind, "%s is a %s" % (path, kind)):
                    st = os.stat(full)
                    results.equal((oct(st.st_mode & 0o7777), st.st_uid, st.st_gid), (oct(mode), 0, 0),
                                  "mode and owner of " + path)
            for unit in UNITS:
                results.equal(root.read("/lib/systemd/system/" + unit),
                              open(os.path.join(SOURCE_DIR, "packaging", unit), encoding="utf-8").read(),
                              "installed %s is packaging/%s" % (unit, unit))
            verify = root.run(["systemd-analyze", "verify", "--man=no"] + ["/lib/systemd/system/" + u for u in UNITS],
                              check=False)
            results.check(verify.returncode == 0 and not verify.stdout.strip(),
                          "systemd-analyze verify passes without a remark: %r" % verify.stdout)
            service_unit = dict(unit_settings(root.read("/lib/systemd/system/velm-rd-service.service")))
            results.equal(service_unit.get("CapabilityBoundingSet"), "CAP_SYS_TIME", "one capability: CAP_SYS_TIME")
            results.equal(service_unit.get("Restart"), "always", "restarted whenever it ends")
            results.equal(root.read("/lib/udev/rules.d/90-velm-scanner.rules"), render.rendered(),
                          "the installed udev rule is the one rendered from provision/provision.json")

        with step("trust entries"):
            ca_pem = root.read(SERVICE_DIR + "/velm_localhost_ca.crt")
            ca_der = ssl.PEM_cert_to_DER_cert(ca_pem)
            results.equal(root.read("/usr/local/share/ca-certificates/velm_localhost_ca.crt"), ca_pem,
                          "system trust store: the CA under the name the service uses")
            bundle = root.read("/etc/ssl/certs/ca-certificates.crt")
            results.check(ca_pem.strip() in bundle, "update-ca-certificates put the CA into the bundle")
            results.equal(root.read("/var/lib/velm-rd-service/local-ca.sha256").strip(),
                          hashlib.sha256(ca_der).hexdigest(), "the CA's fingerprint is recorded for the service")
            results.check(root.run(["getent", "group", "velm-admin"], check=False).returncode == 0,
                          "the administrators' group exists")
            for path in ("/etc/chromium/policies/managed/velm-rd-service.json",
                         "/etc/opt/chrome/policies/managed/velm-rd-service.json"):
                policy = json.loads(root.read(path))
                results.equal(policy, {"CACertificates": [base64.b64encode(ca_der).decode()]},
                              path + " holds the CA in base64 DER")
            esr = json.loads(root.read("/etc/firefox-esr/policies/policies.json"))
            results.equal(esr, {"policies": {"DisableTelemetry": True, "Certificates": {
                "Install": ["/usr/local/share/ca-certificates/velm_localhost_ca.crt"]}}},
                "firefox-esr: the administrator's policy kept, the CA added")
            ff = json.loads(root.read("/etc/firefox/policies/policies.json"))
            results.equal(ff, {"policies": {"Certificates": {
                "Install": ["/usr/local/share/ca-certificates/velm_localhost_ca.crt"]}}}, "firefox: the CA")
            loopback = json.loads(root.read("/usr/share/doc/velm-rd-service/examples/chromium-loopback-portals.json"))
            results.check("*" not in json.dumps(loopback["LoopbackNetworkAllowedForUrls"]),
                          "the Local Network Access example names portals, never every origin")
            results.check(not any("LoopbackNetworkAllowedForUrls" in open(os.path.join(d, f)).read()
                                  for d in (root("/etc/chromium/policies/managed"),
                                            root("/etc/opt/chrome/policies/managed"))
                                  for f in os.listdir(d)),
                          "no Local Network Access policy is installed")

        with step("material near its expiry is renewed, and the trust with it"):
            root.run(["/usr/bin/env", "VELM_TLS_DAYS=10", "/usr/libexec/velm-rd-service/make-local-tls.sh", SERVICE_DIR])
            expiring = root.read(SERVICE_DIR + "/velm_localhost_ca.crt")
            root.apt("install", "--reinstall", TEST_DIR + "/debs/current.deb")
            renewed = root.read(SERVICE_DIR + "/velm_localhost_ca.crt")
            results.check(renewed != expiring, "reconfiguring replaced a CA 10 days from its end")
            bundle = root.read("/etc/ssl/certs/ca-certificates.crt")
            results.check(renewed.strip() in bundle and expiring.strip() not in bundle,
                          "the bundle holds the new CA, not the old one")
            results.check(root.run(["openssl", "verify", "-CApath", "/etc/ssl/certs", SERVICE_DIR + "/localhost.cer"],
                                   check=False).returncode == 0, "the system store verifies the new certificate")
            policy = json.loads(root.read("/etc/chromium/policies/managed/velm-rd-service.json"))
            results.equal(policy["CACertificates"], [base64.b64encode(ssl.PEM_cert_to_DER_cert(renewed)).decode()],
                          "the Chromium policy holds the new CA")

        with step("run the installed production executable"):
            service = Service(root)
            results.equal(service.started, "VELM RD server started on ports: 11100 and 11200", "server start line")
            plain = rd_request(11100)
            results.check(plain.startswith("HTTP/1.1 200") and "<RDService" in plain, "RDSERVICE over HTTP")
            # A client that trusts nothing but the CA in the Chromium policy postinst wrote.
            policy = json.loads(root.read("/etc/chromium/policies/managed/velm-rd-service.json"))
            only_policy = ssl.create_default_context(cadata=pem_of_der(base64.b64decode(policy["CACertificates"][0])))
            for port in (11100, 11200):
                for name in ("127.0.0.1", "localhost"):
                    answer = rd_request(port, only_policy, name)
                    results.check(answer.startswith("HTTP/1.1 200") and "<RDService" in answer,
                                  "RDSERVICE over HTTPS on %d as %s, trusting only the policy's CA" % (port, name))
            untrusting = ssl.create_default_context(cafile=twin.ca)
            try:
                rd_request(11100, untrusting, "127.0.0.1")
                results.check(False, "a client without the CA is refused")
            except ssl.SSLCertVerificationError:
                results.check(True, "a client without the CA is refused")
            results.equal(root.read("/usr/local/share/ca-certificates/velm_localhost_ca.crt"),
                          root.read(SERVICE_DIR + "/velm_localhost_ca.crt"),
                          "the service's own copy into the trust store agrees with postinst's")
            paths = [r["path"] for r in twin.requests()]
            results.check("/TR460_REGISTRATION_SERVICE/time_sync.html" in paths,
                          "the service reached the management server by its production name: %s" % paths)
            date_calls = root.read(TEST_DIR + "/records/date") if os.path.exists(root(TEST_DIR + "/records/date")) else ""
            results.check("-s" in date_calls, "the clock setting went to the recording date: %r" % date_calls)
            if args.with_support:
                details = root.run(["velm-support", "GET_RD_DETAILS"], check=False)  # found on PATH
                results.check(details.returncode == 0 and "11100,N" in details.stdout,
                              "velm-support GET_RD_DETAILS: %r" % details.stdout)

        with step("restart marker: one marker, one restart"):
            path_unit = unit_settings(root.read("/lib/systemd/system/velm-rd-service-restart.path"))
            results.equal([v for k, v in path_unit if k == "PathExists"], [SERVICE_DIR + "/velmforce.lck"],
                          "the path unit watches the marker")
            restart_unit = unit_settings(root.read("/lib/systemd/system/" + dict(path_unit).get("Unit")))
            results.check(int(dict(restart_unit).get("StartLimitBurst", "0")) > 0
                          and dict(restart_unit).get("StartLimitIntervalSec"),
                          "the restart job has a start limit against restart loops")
            marker = root(SERVICE_DIR + "/velmforce.lck")
            # The marker as the service writes it after a self-update or a configuration change.
            root.clear_systemctl_calls()
            with open(marker, "w", encoding="ascii") as f:
                f.write("11100")
            results.equal(play_path_unit(root, results), 1, "the watch triggered the restart job once")
            results.check(not os.path.exists(marker), "the restart job consumed the marker")
            results.equal(root.systemctl_calls(), [["try-restart", "velm-rd-service.service"]],
                          "one restart of the service")
            if args.with_support:
                # The service writing it itself, asked through the installed support client.
                root.clear_systemctl_calls()
                answer = root.run([SERVICE_DIR + "/velm-support", "ENABLE_HTTPS,1"], check=False)
                results.check(answer.returncode == 0 and "SUCCESS" in answer.stdout,
                              "velm-support ENABLE_HTTPS,1: %r" % answer.stdout)
                results.check(wait_for_file(marker), "the service wrote its restart marker")
                results.equal(root.read(SERVICE_DIR + "/velmforce.lck"), "11100", "the service's marker")
                results.equal(play_path_unit(root, results), 1, "its marker triggered the restart job once")
                results.equal(root.systemctl_calls(), [["try-restart", "velm-rd-service.service"]],
                              "one restart of the service for the service's own marker")
            seconds, rc = service.stop()
            service = None
            timings["stop after serving"] = seconds

        with step("remove: data kept, trust withdrawn"):
            data = data_files(root)
            root.clear_systemctl_calls()
            start = time.monotonic()
            root.apt("remove", PKG)
            timings["remove"] = time.monotonic() - start
            calls = root.systemctl_calls()
            results.check(any("stop" in c and "velm-rd-service.service" in c for c in calls),
                          "remove stopped the service: %s" % calls)
            results.check(not os.path.exists(root(SERVICE_DIR + "/velm_rd_service")), "the executable is gone")
            results.equal(data_files(root), data, "the data is kept")
            for path in ("/usr/local/share/ca-certificates/velm_localhost_ca.crt",
                         "/etc/chromium/policies/managed/velm-rd-service.json",
                         "/etc/opt/chrome/policies/managed/velm-rd-service.json",
                         "/etc/firefox/policies/policies.json"):
                results.check(not os.path.exists(root(path)), "withdrawn: " + path)
            results.check(root.read(SERVICE_DIR + "/velm_localhost_ca.crt").strip()
                          not in root.read("/etc/ssl/certs/ca-certificates.crt"), "the CA left the bundle")
            results.equal(root.read("/etc/firefox-esr/policies/policies.json"), FIREFOX_ADMIN_POLICY,
                          "the administrator's Firefox ESR policies are as they were")

        with step("purge: nothing left"):
            start = time.monotonic()
            root.apt("purge", PKG)
            timings["purge"] = time.monotonic() - start
            results.check(not os.path.exists(root(SERVICE_DIR)), SERVICE_DIR + " is gone")
            after_purge = root.snapshot()
            added = sorted(set(after_purge) - set(before_install))
            removed = sorted(set(before_install) - set(after_purge))
            changed = sorted(p for p in set(after_purge) & set(before_install) if after_purge[p] != before_install[p])
            # No package owns /opt (base-files makes it when a system is installed), so dpkg takes
            # an empty /opt away with the package's last directory in it, after postrm.
            expected_removed = ["opt"] if opt_was_empty_and_unowned else []
            results.equal((added, removed, changed), ([], expected_removed, []),
                          "the root is as before the install (added, removed, changed)")
    except Failure as e:
        results.check(False, str(e))
    finally:
        if service is not None:
            with contextlib.suppress(Failure):
                service.stop()
        if twin is not None:
            twin.stop()
    timings["scenario"] = time.monotonic() - t0
    print("timings: " + ", ".join("%s %.1f s" % kv for kv in timings.items()))
    print("%d passed, %d failed" % (results.passed, results.failed))
    return 0 if results.failed == 0 else 1


def outside(args):
    t0 = time.monotonic()
    work_dir = os.path.abspath(args.work_dir)
    os.makedirs(work_dir, exist_ok=True)
    deb = find_deb(os.path.abspath(args.deb_dir))
    debs_dir = os.path.join(work_dir, "debs")
    shutil.rmtree(debs_dir, ignore_errors=True)
    os.makedirs(debs_dir)
    previous, previous_version, version = make_previous_build(deb, debs_dir)
    with_support = any(line.split()[-1].endswith(SERVICE_DIR.lstrip("/") + "/velm-support")
                       for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines())
    tarball = cached_root(work_dir, args.dist, root_packages(deb))
    t_root = time.monotonic()
    root = fresh_root(work_dir, tarball)
    prepare_test_dir(root, {"previous": previous, "current": deb})
    print("root ready in %.1f s (%.1f s since start)" % (time.monotonic() - t_root, time.monotonic() - t0), flush=True)
    argv = ["unshare", "--mount", "--net", "--pid", "--fork", "--propagation", "private", "--mount-proc", "--",
            "/usr/bin/python3", os.path.abspath(__file__), "--inside", "--root", root, "--work-dir", work_dir,
            "--version", version, "--previous-version", previous_version]
    if with_support:
        argv.append("--with-support")
    rc = subprocess.run(argv, timeout=1800).returncode
    if rc == 0:
        run(["rm", "-rf", "--one-file-system", root], timeout=300)
    print("package test: %.1f s in all" % (time.monotonic() - t0))
    return rc


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--deb-dir")
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--dist", default=DEFAULT_SUITE, help="the Debian release to test on (default %(default)s)")
    ap.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--root", help=argparse.SUPPRESS)
    ap.add_argument("--version", help=argparse.SUPPRESS)
    ap.add_argument("--previous-version", help=argparse.SUPPRESS)
    ap.add_argument("--with-support", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.inside:
        return inside(args)
    if not args.deb_dir:
        ap.error("--deb-dir is needed")
    return guarded(lambda: outside(args))


if __name__ == "__main__":
    sys.exit(main())
