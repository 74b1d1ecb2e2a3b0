#!/bin/bash
# Installs puppeteer-core (pinned by package-lock.json next to this script) from the npm
# registry into DIR/node_modules, for the Firefox page test. Nothing is downloaded when DIR
# already holds exactly the pinned packages; no browser is ever downloaded.
#
#   install.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
dir=$(cd "$1" && pwd)
if cmp -s "$here/package-lock.json" "$dir/package-lock.json" && cmp -s "$here/package.json" "$dir/package.json" \
    && [ -f "$dir/node_modules/puppeteer-core/package.json" ]; then
    exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$dir/"
cd "$dir"
PUPPETEER_SKIP_DOWNLOAD=1 timeout 500 npm ci --no-audit --no-fund --cache "$dir/.npm-cache" --loglevel=error
