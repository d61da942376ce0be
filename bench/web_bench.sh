#!/bin/bash
# What an open page of "trellquind web" costs the web client and the daemon,
# and how fast a state change reaches the page (bench/web_bench.mjs), with
# Debian's chromium driven by the browser tests' playwright-core.
#
# Usage: bench/web_bench.sh [BINARY] [RUNS]
#   BINARY  default build/release/daemon/trellquind
#   RUNS    default 3
# TQ_BENCH_IDLE (seconds of each idle window, default 60) and TQ_BENCH_SAMPLES
# (state changes per run, default 300) change the lengths.
set -euo pipefail
cd "$(dirname "$0")/.."
export TQ_BINARY=$(realpath "${1:-build/release/daemon/trellquind}")
export TQ_BENCH_RUNS=${2:-3}
if ! cmp -s tests/browser/package-lock.json tests/browser/node_modules/.package-lock.json.used 2>/dev/null; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error &&
     cp package-lock.json node_modules/.package-lock.json.used)
fi
exec node bench/web_bench.mjs
