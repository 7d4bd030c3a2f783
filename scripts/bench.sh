#!/usr/bin/env bash
# Runs every benchmark binary, then the sqlite3-shell comparison for kv.
set -euo pipefail
BUILD="${1:-build}"
for b in "$BUILD"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=1 || true
done
bash "$(dirname "$0")/bench_kv_sqlite3.sh"
