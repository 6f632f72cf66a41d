#!/usr/bin/env bash
# The browser tests: Debian's chromium driven by playwright-core (scripts/deps installs
# both) against the launcher (build/launcher/Tavro-Studio, and the panel probe for the tool
# pages) with fakes behind it. Screenshots land in $BUILD_DIR/e2e-shots.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export BUILD_DIR="${BUILD_DIR:-$(cd "$here/../.." && pwd)/build}"
# BROWSER_JOBS test files at once (scripts/test sizes it to the machine's memory), else node's own count
exec node --test --test-timeout=300000 ${BROWSER_JOBS:+--test-concurrency="$BROWSER_JOBS"} "$here"/*.test.js
