#!/usr/bin/env bash
# Runs the fuzz targets of a build folder, at most PARALLEL at a time; with
# target names, only those.
#   tests/fuzz/run.sh BUILD SECONDS PARALLEL [NAME...]
#   tests/fuzz/run.sh BUILD runs=N PARALLEL [NAME...]
# With SECONDS, each target explores from a fresh random seed for that long,
# starting from its checked-in corpus (tests/fuzz/corpus/NAME, never
# written), and keeps what it learns in BUILD/fuzz-work/NAME/corpus.
# With runs=N, each target runs N inputs from a fixed seed over the
# checked-in corpus alone, learning nothing between runs: the same commit
# gives the same result every time (CI runs this).
# A crash, a broken property, a leak or an input that takes longer than 10 s
# fails the run; the input is saved as BUILD/fuzz-work/NAME/crash-*.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$1"
budget="$2"
parallel="${3:-1}"
shift 3 || shift $#
[ "$parallel" -ge 1 ] 2>/dev/null || parallel=1

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for bin in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$bin" ] && names+=("$(basename "$bin" | sed 's/^fuzz_//')")
  done
fi
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/tests/fuzz" >&2
  exit 1
fi

run_one() {
  local name="$1"
  # Paths are given relative to the build folder, so that where the
  # checkout lies changes nothing in what a target sees.
  local work="fuzz-work/$name"
  local seeds
  seeds=$(realpath --relative-to="$build" "$here/corpus/$name")
  local args=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$work/")
  if [[ "$budget" == runs=* ]]; then
    # What an earlier run learnt would change what this one tries.
    # Comparison operands fed back into the mutator would bring in what
    # differs between runs (the clock, addresses), so they are left out, and
    # so is the timed re-reading of the corpus folder, which runs inputs
    # again at moments that differ from run to run.
    rm -rf "$build/$work/corpus"
    args+=(-seed=1 -runs="${budget#runs=}" -use_cmp=0 -use_memmem=0 -reload=0)
  else
    args+=(-max_total_time="$budget")
  fi
  mkdir -p "$build/$work/corpus"
  if [ -f "$here/dict/$name.dict" ]; then
    args+=(-dict="$(realpath --relative-to="$build" "$here/dict/$name.dict")")
  fi
  (cd "$build" && "${launch[@]}" "./tests/fuzz/fuzz_$name" "${args[@]}" \
    "$work/corpus" "$seeds") >"$build/$work/log" 2>&1
}

# Fixed runs also keep addresses the same from run to run, where the
# system lets a process turn address randomisation off.
launch=()
if [[ "$budget" == runs=* ]]; then
  # The environment lies on the stack: an empty one keeps addresses the
  # same whoever starts the run. The sanitizers' own options (set by CI or
  # by whoever runs this) are kept: they decide what counts as a failure.
  launch=(env -i PATH=/usr/bin:/bin)
  for var in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS MSAN_OPTIONS; do
    if [ -n "${!var:-}" ]; then
      launch+=("$var=${!var}")
    fi
  done
  # With random addresses the same commit gives other coverage from run to
  # run, so a fixed run without them would not be the run it claims to be.
  if ! setarch -R true 2>/dev/null; then
    echo "fuzz: fixed runs need address randomisation turned off, and this" \
      "system refuses it (setarch -R: $(setarch -R true 2>&1 | head -1))" >&2
    exit 1
  fi
  launch+=(setarch -R)
fi

failed=()
running=0
declare -A pid_of
for name in "${names[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_one "$name" &
  pid_of[$name]=$!
  running=$((running + 1))
done

printf '%-14s %-6s %10s %8s %8s %8s\n' target result "exec/s" cov ft corpus
for name in "${names[@]}"; do
  wait "${pid_of[$name]}"
  status=$?
  log="$build/fuzz-work/$name/log"
  last=$(grep -E '^#[0-9]+.*(cov|ft):' "$log" | tail -1)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$last")
  eps=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$log")
  result=ok
  if [ "$status" -ne 0 ]; then
    result=FAILED
    failed+=("$name")
  fi
  printf '%-14s %-6s %10s %8s %8s %8s\n' "$name" "$result" "${eps:--}" \
    "${cov:--}" "${ft:--}" "${corp:--}"
done

for name in "${failed[@]}"; do
  echo
  echo "=== fuzz_$name failed; the end of $build/fuzz-work/$name/log:"
  tail -40 "$build/fuzz-work/$name/log"
done
[ ${#failed[@]} -eq 0 ]
