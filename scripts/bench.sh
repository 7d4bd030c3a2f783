#!/usr/bin/env bash
# Runs every benchmark binary, then the sqlite3-shell comparison for kv and
# the large inputs by every way in (bench/ways_in.py, about 2 minutes).
set -euo pipefail
BUILD="${1:-build}"
for b in "$BUILD"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=1 || true
done
bash "$(dirname "$0")/bench_kv_sqlite3.sh"
echo "== ways_in.py"
python3 "$(dirname "$0")/../bench/ways_in.py" --bin "$BUILD" || true
