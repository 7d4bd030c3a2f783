#!/usr/bin/env bash
# The kv statements run by the sqlite3 shell in one process on the same disk:
# N upserts (each its own transaction, default journal mode), then N reads.
set -euo pipefail
N="${N:-2000}"
DIR="$(mktemp -d "${BENCH_DIR:-/tmp}/kvbench-XXXXXX")"
trap 'rm -rf "$DIR"' EXIT
DB="$DIR/vantorel.sqlite"
sqlite3 "$DB" "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);"
{
  for ((i = 0; i < N; i++)); do
    echo "INSERT INTO kv (key, value, updated_at) VALUES ('key-$((i % 1000))', '{\"value\":42}', $i) ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at;"
  done
} >"$DIR/set.sql"
{
  for ((i = 0; i < N; i++)); do
    echo "SELECT value FROM kv WHERE key = 'key-$((i % 1000))';"
  done
} >"$DIR/get.sql"
t0=$(date +%s.%N); sqlite3 "$DB" <"$DIR/set.sql" >/dev/null; t1=$(date +%s.%N)
sqlite3 "$DB" <"$DIR/get.sql" >/dev/null; t2=$(date +%s.%N)
awk -v n="$N" -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
  printf "sqlite3 shell: kv_set %.0f/s, kv_get %.0f/s (N=%d)\n", n/(b-a), n/(c-b), n }'
