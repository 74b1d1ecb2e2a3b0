"""Builds a release archive of the service from a build tree and writes it with the key file
that announces it:

    /usr/bin/python3 -m sim.release --build-dir build --version 1.4 --out DIR

DIR then holds the archive (velm_rd_service_1.4.tar.gz), its signature by the maker
(velm_rd_service_1.4.tar.gz.sig, left out with --unsigned) and velm_server.txt; publish them
under /download/updates/linux/ on the management server.
"""
import argparse
import os
import re
import sys

from .builder import build_release, sign


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m sim.release", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", required=True, help="build tree with velm_rd_service and velm-support")
    ap.add_argument("--version", required=True, help="MAJOR.MINOR")
    ap.add_argument("--out", required=True, help="directory for the archive and velm_server.txt")
    ap.add_argument("--crlf", action="store_true", help="CR LF line ends in velm_server.txt")
    ap.add_argument("--unsigned", action="store_true", help="no <archive>.sig")
    args = ap.parse_args(argv)
    m = re.fullmatch(r"(\d+)\.(\d+)", args.version)
    if not m:
        ap.error("--version must be MAJOR.MINOR")
    release = build_release(args.build_dir, int(m.group(1)), int(m.group(2)))
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, release.name), "wb") as f:
        f.write(release.data)
    if not args.unsigned:
        with open(os.path.join(args.out, release.name + ".sig"), "w") as f:
            f.write(sign(release.data))
    with open(os.path.join(args.out, "velm_server.txt"), "w", newline="") as f:
        f.write(release.server_file(crlf=args.crlf))
    print("%s %d bytes sha256 %s" % (release.name, len(release.data), release.sha256))
    return 0


if __name__ == "__main__":
    sys.exit(main())
