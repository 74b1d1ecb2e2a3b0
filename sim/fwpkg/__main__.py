"""Builds a firmware package.

  /usr/bin/python3 -m sim.fwpkg --model "TR460U L1" --version 125 --from 120 123 \\
      [--size BYTES | --srec IMAGE.srec] [--type 1] --out DIR

Writes DIR/<prefix>_<version>.zip and prints its path.
"""
import argparse
import os
import sys

from . import package, srec


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m sim.fwpkg", description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", default="TR460U L1", choices=sorted(package.MODEL_CODES))
    ap.add_argument("--version", type=int, required=True, help="firmware version number (125 is 1.25)")
    ap.add_argument("--from", dest="from_versions", type=int, nargs="*", default=[],
                    help="versions the image may be installed over")
    ap.add_argument("--size", type=int, default=4096, help="image size in bytes (a generated image)")
    ap.add_argument("--srec", help="take the image from this S-record file instead")
    ap.add_argument("--type", type=int, default=1)
    ap.add_argument("--out", required=True)
    a = ap.parse_args(argv)
    image = None
    if a.srec:
        with open(a.srec, encoding="latin-1") as f:
            _, image, _ = srec.read(f.read())
    data, info = package.build_package(a.model, a.version, a.from_versions, a.size, a.type, image=image)
    os.makedirs(a.out, exist_ok=True)
    path = os.path.join(a.out, info["name"])
    with open(path, "wb") as f:
        f.write(data)
    print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
