#!/usr/bin/env bash
# Installs the Debian packages the build, the twins and the tests need, on Debian 12 (bookworm)
# or Debian 13 (trixie). Idempotent and quiet when everything is already there.
#   install-deps.sh [GROUP...]                  install what is missing on this machine
#   install-deps.sh --list DIST [GROUP...]      print the package set for DIST, one a line
set -euo pipefail

list_only=""
dist=""
if [ "${1:-}" = "--list" ]; then
  list_only=1
  dist="${2:?--list needs a distribution}"
  shift 2
else
  dist="$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")"
fi
# What differs between the two releases: the JDK and the LLVM version of the fuzz tools.
case "$dist" in
  trixie) jdk=openjdk-21-jdk-headless; llvm=19 ;;
  *) jdk=openjdk-17-jdk-headless; llvm=14 ;;
esac

PKGS=(
  build-essential cmake pkg-config
  libmbedtls-dev libcurl4-openssl-dev libtinyxml2-dev libudev-dev libssl-dev
  libarchive-dev
  libgtest-dev libgmock-dev
  python3 python3-cryptography python3-gi python3-protobuf
  umockdev libumockdev-dev gir1.2-umockdev-1.0
  curl openssl xz-utils gzip tar unzip zip util-linux iproute2
  tinyproxy nginx-light
  chromium
  # The integrators' examples and their tests: Java, Mono (C#), Python requests, Node.js, and
  # Firefox ESR with the NSS tools that give its test profile the local CA.
  "$jdk" mono-devel python3-requests firefox-esr libnss3-tools nodejs
)
# Debian's npm conflicts with a nodejs package that bundles its own npm: only when none is there.
if [ -n "$list_only" ] || ! command -v npm >/dev/null 2>&1; then PKGS+=(npm); fi

# Extra groups, named on the command line.
for group in "$@"; do
  case "$group" in
    fuzz) PKGS+=(clang "libfuzzer-$llvm-dev" "libclang-rt-$llvm-dev") ;;
    # `make deb` and `make test-package`: Debian's packaging tools, the maker of the throwaway
    # Debian root, systemd-analyze.
    package) PKGS+=(debhelper dpkg-dev fakeroot lintian mmdebstrap zstd systemd) ;;
    *) echo "unknown package group: $group" >&2; exit 2 ;;
  esac
done

if [ -n "$list_only" ]; then
  printf '%s\n' "${PKGS[@]}" | sort -u
  exit 0
fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# The test suite starts its own proxy and web server on loopback when it needs them;
# keep the packaged daemons from holding ports on this machine.
for svc in tinyproxy nginx; do
  if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true; fi
  if [ -x "/etc/init.d/$svc" ]; then $SUDO "/etc/init.d/$svc" stop >/dev/null 2>&1 || true; fi
done
