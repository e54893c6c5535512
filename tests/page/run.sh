#!/bin/sh
# Browser tests of the window page: installs playwright-core (no browser download) and runs
# node's test runner against Debian's Chromium.
set -eu
cd "$(dirname "$0")"
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
else
  npm install --no-audit --no-fund --loglevel=error >/dev/null
fi
if ! command -v chromium >/dev/null 2>&1 && ! command -v chromium-browser >/dev/null 2>&1; then
  echo "tests/page: chromium is not installed (apt-get install chromium)" >&2
  exit 1
fi
exec node --test --test-concurrency=1 --test-reporter=spec text-table.test.js pages.test.js
