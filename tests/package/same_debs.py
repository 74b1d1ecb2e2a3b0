#!/usr/bin/python3
"""Two builds of the same commit give the same packages, byte for byte.

    tests/package/same_debs.py DIR1 DIR2

Compares every .deb of DIR1 with the one of the same name in DIR2; for a pair that differs it
names the files inside that differ (unpacked with dpkg-deb), so that the cause can be found.
The last line is "N passed, N failed"."""
import hashlib
import os
import subprocess
import sys
import tempfile


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree_digests(deb, into):
    subprocess.run(["dpkg-deb", "-R", deb, into], check=True, timeout=300)
    out = {}
    for top, _, files in os.walk(into):
        for name in files:
            path = os.path.join(top, name)
            out[os.path.relpath(path, into)] = "link:" + os.readlink(path) if os.path.islink(path) else digest(path)
    return out


def main():
    first, second = sys.argv[1], sys.argv[2]
    debs = sorted(f for f in os.listdir(first) if f.endswith(".deb"))
    passed = failed = 0
    if not debs:
        print("FAIL  no .deb in %s" % first)
        failed += 1
    for name in debs:
        a, b = os.path.join(first, name), os.path.join(second, name)
        if not os.path.exists(b):
            print("FAIL  %s: not built the second time" % name)
            failed += 1
            continue
        if digest(a) == digest(b):
            print("ok    %s: the same bytes in both builds" % name)
            passed += 1
            continue
        failed += 1
        print("FAIL  %s differs between the two builds" % name)
        with tempfile.TemporaryDirectory() as tmp:
            ta = tree_digests(a, os.path.join(tmp, "a"))
            tb = tree_digests(b, os.path.join(tmp, "b"))
            for path in sorted(set(ta) | set(tb)):
                if ta.get(path) != tb.get(path):
                    print("      differs: %s" % path)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
