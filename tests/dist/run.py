#!/usr/bin/python3
"""The whole test suite on a Debian release (`make test-dist DIST=trixie`), and the Debian
package built on one (`make deb DIST=trixie`).

    tests/dist/run.py --dist trixie --work-dir BUILD/dist-trixie [--jobs N] [--tests REGEX]
                      [--repeat N] [--sanitize address|thread] [--command ARGV...]
    tests/dist/run.py --dist trixie --work-dir BUILD/deb-root-trixie --deb OUT_DIR [--jobs N]

With --deb, the root holds the package's build dependencies and Debian's packaging tools
instead, and packaging/build-deb.sh runs in it (new mount, network and PID namespaces), leaving
the .deb, lintian's report and the build log in OUT_DIR.

Outside any namespace it prepares a throwaway root of that release: made once with mmdebstrap
from the package set scripts/install-deps.sh names for it (cached under the work directory,
remade only when that set changes), unpacked afresh for every run, with a copy of this source
tree at /src. Then it runs itself twice more in the root (`--inside`):

  - build: in a new mount and PID namespace, with the network (the Firefox test's driver
    comes from the npm registry): configures and builds /src/build with the release's compiler
    and libraries (ccache kept under the work directory between runs), and installs the driver;
  - test: in new mount, network (loopback only) and PID namespaces, without the right to set
    the clock: the whole CTest suite, as `make test` runs it on this machine (--tests: the tests
    whose names match; --repeat N: each of them up to N times, until it fails; --sanitize: built
    with ASan+UBSan or TSan into /src/build-asan or /src/build-tsan, as `make test-asan` and
    `make test-tsan` do); or, with --command, that one command from /src instead (a benchmark,
    say), given the build directory in $VELM_BINARY_DIR.

Nothing of the host is written but the work directory. The last line is "N passed, N failed"
(tests that CTest ran), or "0 passed, 1 failed" when the root or the build failed.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "package"))
from debroot import Failure, cached_root, fresh_root, guarded, run  # noqa: E402

EXTRA_ROOT_PACKAGES = ["ccache"]
SRC = "/src"  # the source tree inside the root
CCACHE = "/ccache"  # the compiler cache inside the root, kept under the work directory
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
BUILD_TIMEOUT = 3600
TEST_TIMEOUT = 3600
# Top-level parts of the tree left out of the copy: build trees and the repository itself.
NOT_COPIED = re.compile(r"^(build.*|\.git)$")
HOSTS = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"
# The machine's own CA bundle, given to the build phase's npm download only: the registry is
# reached the way this machine reaches it (through whatever TLS its network puts in between).
HOST_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
HOST_CA_IN_ROOT = "/etc/ssl/host-ca-certificates.crt"


def root_packages(dist):
    listed = run(["bash", os.path.join(SOURCE_DIR, "scripts", "install-deps.sh"), "--list", dist]).stdout.split()
    return sorted(set(listed + EXTRA_ROOT_PACKAGES))


# Debian's packaging tools, and man for lintian's check of the manual pages.
DEB_TOOLS = ["build-essential", "debhelper", "dpkg-dev", "fakeroot", "lintian", "man-db"]


def build_depends():
    """The package names of debian/control's Build-Depends (first of each alternative)."""
    with open(os.path.join(SOURCE_DIR, "debian", "control"), encoding="utf-8") as f:
        text = f.read()
    field = re.search(r"(?ms)^Build-Depends:(.*?)(?=^\S)", text).group(1)
    names = []
    for item in field.replace("\n", " ").split(","):
        name = item.split("|")[0].strip().split(" ")[0].split("(")[0]
        if name and not name.startswith("debhelper-compat"):
            names.append(name)
    return names


def deb_root_packages():
    return sorted(set(build_depends() + DEB_TOOLS))


def copy_source(root):
    target = root + SRC
    os.makedirs(target)
    for name in sorted(os.listdir(SOURCE_DIR)):
        if NOT_COPIED.match(name):
            continue
        path = os.path.join(SOURCE_DIR, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.copytree(path, os.path.join(target, name), symlinks=True,
                            ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
        else:
            shutil.copy2(path, os.path.join(target, name), follow_symlinks=False)


def prepare_root(root):
    with open(os.path.join(root, "etc", "hosts"), "w", encoding="utf-8") as f:
        f.write(HOSTS)
    # Name resolution for the build phase's npm download.
    if os.path.exists("/etc/resolv.conf"):
        resolv = os.path.join(root, "etc", "resolv.conf")
        if os.path.lexists(resolv):
            os.unlink(resolv)
        shutil.copy("/etc/resolv.conf", resolv)
    os.makedirs(root + CCACHE, exist_ok=True)
    if os.path.exists(HOST_CA_BUNDLE):
        shutil.copy(HOST_CA_BUNDLE, root + HOST_CA_IN_ROOT)


# ---- inside the namespaces --------------------------------------------------------------------

def mount_system(root, ccache_dir):
    """The kernel file systems and the kept compiler cache, in this mount namespace only. The
    root is a mount point of its own first, so that the tests' sandboxes can make / private."""
    run(["mount", "--bind", root, root])
    run(["mount", "--rbind", "/dev", os.path.join(root, "dev")])
    run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", os.path.join(root, "dev", "shm")])
    run(["mount", "-t", "proc", "proc", os.path.join(root, "proc")])
    if run(["mount", "-t", "sysfs", "sysfs", os.path.join(root, "sys")], check=False).returncode != 0:
        run(["mount", "--rbind", "/sys", os.path.join(root, "sys")])
    run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", os.path.join(root, "tmp")])
    run(["mount", "--bind", ccache_dir, root + CCACHE])


def in_root(root, argv, timeout, cwd="/", env=None, prefix=()):
    base = {"PATH": PATH, "LC_ALL": "C.UTF-8", "HOME": "/root", "DEBIAN_FRONTEND": "noninteractive",
            "CCACHE_DIR": CCACHE, "CCACHE_BASEDIR": SRC}
    base.update(env or {})
    full = list(prefix) + ["chroot", root, "/usr/bin/env", "-i", "-C", cwd] + \
        ["%s=%s" % kv for kv in base.items()] + argv
    print("$ " + " ".join(argv), flush=True)
    try:
        return subprocess.run(full, timeout=timeout, check=False).returncode
    except subprocess.TimeoutExpired:
        raise Failure("%s did not end within %d s" % (" ".join(argv), timeout))


# The build directory and configuration of each kind of build (the CMake presets' own).
BUILDS = {None: (SRC + "/build", ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"]),
          "address": (SRC + "/build-asan", ["-DCMAKE_BUILD_TYPE=Debug", "-DVELM_SANITIZE=address"]),
          "thread": (SRC + "/build-tsan", ["-DCMAKE_BUILD_TYPE=Debug", "-DVELM_SANITIZE=thread"])}


def inside_build(args):
    mount_system(args.root, args.ccache_dir)
    build, options = BUILDS[args.sanitize]
    steps = [
        (["cmake", "-S", SRC, "-B", build, "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"] + options, 600),
        (["nice", "-n", "10", "cmake", "--build", build, "-j", str(args.jobs), "--", "-k"], BUILD_TIMEOUT),
        (["bash", SRC + "/tests/integration/firefox/install.sh", build + "/firefox-driver"], 600),
    ]
    npm_env = {"npm_config_cafile": HOST_CA_IN_ROOT} if os.path.exists(args.root + HOST_CA_IN_ROOT) else {}
    for argv, timeout in steps:
        rc = in_root(args.root, argv, timeout, env=npm_env if argv[0] == "bash" else None)
        if rc != 0:
            print("FAIL  %s exited with %d" % (" ".join(argv), rc), flush=True)
            return 1
    return 0


def inside_deb(args):
    mount_system(args.root, args.ccache_dir)
    run(["ip", "link", "set", "lo", "up"])
    rc = in_root(args.root, ["bash", SRC + "/packaging/build-deb.sh", SRC + "/build/" + args.deb_name], BUILD_TIMEOUT,
                 env={"JOBS": str(args.jobs)})
    return 0 if rc == 0 else 1


def inside_test(args):
    mount_system(args.root, args.ccache_dir)
    run(["ip", "link", "set", "lo", "up"])
    # As `make test`: no test may set the clock, whatever a service under test tries.
    no_clock = ["setpriv", "--bounding-set=-sys_time", "--inh-caps=-sys_time", "--"]
    build = BUILDS[args.sanitize][0]
    env = ["PATH=" + PATH, "LC_ALL=C.UTF-8", "HOME=/root"]
    if args.command:
        print("$ " + " ".join(args.command), flush=True)
        full = no_clock + ["chroot", args.root, "/usr/bin/env", "-i", "-C", SRC] + env + \
            ["VELM_BINARY_DIR=" + build] + args.command
        try:
            return 0 if subprocess.run(full, timeout=TEST_TIMEOUT).returncode == 0 else 1
        except subprocess.TimeoutExpired:
            raise Failure("%s did not end within %d s" % (" ".join(args.command), TEST_TIMEOUT))
    log = os.path.join(args.work_dir, "ctest.log")
    with open(log, "w", encoding="utf-8") as out:
        argv = ["nice", "-n", "10", "ctest", "--output-on-failure", "-j", str(args.jobs)] + \
            (["-R", args.tests] if args.tests else []) + \
            (["--repeat", "until-fail:%d" % args.repeat] if args.repeat > 1 else [])
        print("$ " + " ".join(argv) + "   (output in %s)" % log, flush=True)
        full = no_clock + ["chroot", args.root, "/usr/bin/env", "-i", "-C", build] + env + argv
        try:
            rc = subprocess.run(full, stdout=out, stderr=subprocess.STDOUT, timeout=TEST_TIMEOUT).returncode
        except subprocess.TimeoutExpired:
            raise Failure("ctest did not end within %d s" % TEST_TIMEOUT)
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    failed_lines = [line for line in text.splitlines() if re.search(r"\*\*\*Failed|\*\*\*Timeout|Not Run", line)]
    for line in failed_lines:
        print("  " + line.strip(), flush=True)
    summary = re.search(r"(\d+)% tests passed, (\d+) tests failed out of (\d+)", text)
    if not summary:
        print(text[-4000:])
        raise Failure("ctest printed no summary (exit %d)" % rc)
    failed, total = int(summary.group(2)), int(summary.group(3))
    print(summary.group(0), flush=True)
    print("%d passed, %d failed" % (total - failed, failed), flush=True)
    return 0 if rc == 0 and failed == 0 else 1


# ---- outside -------------------------------------------------------------------------------

def deb(args):
    """packaging/build-deb.sh in a root of the release; its results copied to args.deb."""
    t0 = time.monotonic()
    work_dir = os.path.abspath(args.work_dir)
    out = os.path.abspath(args.deb)
    os.makedirs(work_dir, exist_ok=True)
    tarball = cached_root(work_dir, args.dist, deb_root_packages(), timeout=BUILD_TIMEOUT)
    root = fresh_root(work_dir, tarball)
    prepare_root(root)
    copy_source(root)
    ccache_dir = os.path.join(work_dir, "ccache")
    os.makedirs(ccache_dir, exist_ok=True)
    me = ["/usr/bin/python3", os.path.abspath(__file__), "--dist", args.dist, "--work-dir", work_dir,
          "--jobs", str(args.jobs), "--root", root, "--ccache-dir", ccache_dir]
    ns = ["unshare", "--mount", "--net", "--pid", "--fork", "--propagation", "private", "--mount-proc", "--"]
    # Built under the output directory's own name: two builds into two directories are two
    # different build paths, as a check of reproducibility wants.
    name = os.path.basename(out)
    rc = subprocess.run(ns + me + ["--inside", "deb", "--deb-name", name], timeout=BUILD_TIMEOUT + 300).returncode
    built = root + SRC + "/build/" + name
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        if name.endswith((".deb", ".buildinfo", ".changes")) or name in ("lintian.txt", "build.log"):
            os.unlink(os.path.join(out, name))
    for name in (os.listdir(built) if os.path.isdir(built) else []):
        if os.path.isfile(os.path.join(built, name)):
            shutil.copy2(os.path.join(built, name), out)
    print("deb %s: %.1f s; results in %s" % (args.dist, time.monotonic() - t0, out), flush=True)
    if rc == 0:
        run(["rm", "-rf", "--one-file-system", root], timeout=300)
    return rc


def outside(args):
    t0 = time.monotonic()
    work_dir = os.path.abspath(args.work_dir)
    os.makedirs(work_dir, exist_ok=True)
    tarball = cached_root(work_dir, args.dist, root_packages(args.dist), timeout=BUILD_TIMEOUT)
    t_root = time.monotonic()
    root = fresh_root(work_dir, tarball)
    prepare_root(root)
    copy_source(root)
    ccache_dir = os.path.join(work_dir, "ccache")
    os.makedirs(ccache_dir, exist_ok=True)
    print("root ready in %.1f s" % (time.monotonic() - t_root), flush=True)
    me = ["/usr/bin/python3", os.path.abspath(__file__), "--dist", args.dist, "--work-dir", work_dir,
          "--jobs", str(args.jobs), "--root", root, "--ccache-dir", ccache_dir, "--repeat", str(args.repeat)] + \
        (["--tests", args.tests] if args.tests else []) + \
        (["--sanitize", args.sanitize] if args.sanitize else [])
    ns = ["unshare", "--mount", "--pid", "--fork", "--propagation", "private", "--mount-proc", "--"]
    t_build = time.monotonic()
    rc = subprocess.run(ns + me + ["--inside", "build"], timeout=BUILD_TIMEOUT + 1200).returncode
    print("build: %.1f s" % (time.monotonic() - t_build), flush=True)
    if rc != 0:
        print("0 passed, 1 failed")
        return 1
    t_test = time.monotonic()
    ns_net = ns[:1] + ["--net"] + ns[1:]
    rc = subprocess.run(ns_net + me + ["--inside", "test"] + (["--command"] + args.command if args.command else []),
                        timeout=TEST_TIMEOUT + 300).returncode
    print("tests: %.1f s" % (time.monotonic() - t_test), flush=True)
    if rc == 0:
        run(["rm", "-rf", "--one-file-system", root], timeout=300)
    print("test-dist %s: %.1f s in all" % (args.dist, time.monotonic() - t0), flush=True)
    return rc


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dist", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--tests", help="only the tests whose names match this regular expression (ctest -R)")
    ap.add_argument("--repeat", type=int, default=1, help="run each test this many times, stopping at a failure")
    ap.add_argument("--sanitize", choices=("address", "thread"),
                    help="build and test with ASan+UBSan (address) or TSan (thread)")
    ap.add_argument("--command", nargs=argparse.REMAINDER,
                    help="after the build, run this command from the source tree instead of the tests")
    ap.add_argument("--deb", help="build the Debian package into this directory instead of testing")
    ap.add_argument("--inside", choices=("build", "test", "deb"), help=argparse.SUPPRESS)
    ap.add_argument("--deb-name", help=argparse.SUPPRESS)
    ap.add_argument("--root", help=argparse.SUPPRESS)
    ap.add_argument("--ccache-dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    body = {"build": inside_build, "test": inside_test, "deb": inside_deb}.get(args.inside)
    if body is None:
        body = deb if args.deb else outside
    return guarded(lambda: body(args))


if __name__ == "__main__":
    sys.exit(main())
