#!/usr/bin/env bash
# Builds the Debian package with dpkg-buildpackage from a copy of the source tree, then checks it
# with lintian (any error or warning that no override explains fails the build).
#   packaging/build-deb.sh OUT_DIR
# Leaves OUT_DIR/velm-rd-service_<version>_<arch>.deb and OUT_DIR/lintian.txt.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "$1" && cd "$1" && pwd)"
jobs="${JOBS:-2}"

# The files of the project (tracked, or new and not ignored), never the build trees. A copy of
# the tree without its repository (make deb DIST=..., in a throwaway root) is taken whole but
# for its build trees.
stage="$out/stage"
tree="$stage/velm-rd-service"
rm -rf "$stage"
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
     [ -e "$f" ] && printf '%s\0' "$f"; done | tar --null -T - -cf -) | tar -xf - -C "$tree"
else
  (cd "$src" && tar --exclude='./build*' --exclude='__pycache__' -cf - .) | tar -xf - -C "$tree"
fi

# The version carries the Debian release it is built on, as backports do (1.3.5-1~deb12u1 on
# Debian 12, ~deb13u1 on Debian 13), so that the two builds never collide in one repository
# and an upgrade of the system from 12 to 13 upgrades the package too.
dist="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
case "$dist" in
  bookworm) suffix="~deb12u1" ;;
  trixie) suffix="~deb13u1" ;;
  *) echo "build-deb.sh: no package version suffix known for the release '$dist'" >&2; exit 1 ;;
esac
sed -i -e "1s/^\(velm-rd-service (\)\([^)]*\)) [^;]*;/\1\2$suffix) $dist;/" "$tree/debian/changelog"
head -n 1 "$tree/debian/changelog"

(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$jobs" nice -n 10 dpkg-buildpackage -b -us -uc >"$out/build.log" 2>&1) || {
  tail -n 40 "$out/build.log" >&2
  echo "dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
rm -f "$out"/*.deb "$out"/*.buildinfo "$out"/*.changes
mv "$stage"/*.deb "$stage"/*.buildinfo "$stage"/*.changes "$out"/
rm -rf "$stage"

changes=$(ls "$out"/*.changes)
status=0
lintian --info --display-info --fail-on error,warning "$changes" >"$out/lintian.txt" 2>&1 || status=$?
cat "$out/lintian.txt"
if [ "$status" -ne 0 ]; then
  echo "lintian found errors or warnings without an override (above)" >&2
  exit 1
fi
ls "$out"/*.deb
