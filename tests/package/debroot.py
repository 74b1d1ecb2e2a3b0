"""Throwaway Debian roots for the tests that run on a whole distribution (`make test-package`,
`make test-dist`): made once by mmdebstrap per distribution and package list, kept as a tarball
under the caller's work directory, and unpacked afresh for every run."""
import hashlib
import os
import subprocess

GUARD = 60  # seconds: the default bound of a single command


class Failure(Exception):
    pass


def run(argv, timeout=GUARD, check=True, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.STDOUT)
    try:
        p = subprocess.run(argv, timeout=timeout, check=False, text=True, **kwargs)
    except subprocess.TimeoutExpired:
        raise Failure("%s did not end within %d s" % (" ".join(argv), timeout))
    if check and p.returncode != 0:
        raise Failure("%s exited with %d:\n%s" % (" ".join(argv), p.returncode, p.stdout))
    return p


def cached_root(work_dir, suite, packages, timeout=1800):
    """A minbase tarball of suite with the packages, made once per suite and package list."""
    packages = sorted(set(packages))
    key = hashlib.sha256((suite + " " + " ".join(packages)).encode()).hexdigest()[:16]
    cache_dir = os.path.join(work_dir, "cache")
    os.makedirs(cache_dir, exist_ok=True)
    tarball = os.path.join(cache_dir, "%s-%s.tar.zst" % (suite, key))
    if os.path.exists(tarball):
        print("root: cached %s" % tarball, flush=True)
        return tarball
    for stale in os.listdir(cache_dir):
        os.unlink(os.path.join(cache_dir, stale))
    print("root: making %s with mmdebstrap (%s)" % (tarball, ", ".join(packages)), flush=True)
    partial = tarball + ".partial.tar.zst"
    run(["nice", "-n", "10", "mmdebstrap", "--quiet", "--variant=minbase",
         "--include=" + ",".join(packages), suite, partial], timeout=timeout)
    os.rename(partial, tarball)
    return tarball


def fresh_root(work_dir, tarball):
    """The tarball unpacked into work_dir/root, replacing what an earlier run left there."""
    root = os.path.join(work_dir, "root")
    if os.path.exists(root):
        run(["rm", "-rf", "--one-file-system", root], timeout=300)
    os.makedirs(root)
    run(["tar", "--zstd", "-xpf", tarball, "-C", root], timeout=600)
    return root


def guarded(body):
    """body()'s exit status; a Failure is printed with the closing line of a run that failed."""
    try:
        return body()
    except Failure as e:
        print("FAIL  " + str(e))
        print("0 passed, 1 failed")
        return 1
