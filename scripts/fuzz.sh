#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the libFuzzer targets of tests/fuzz with clang (folder build-fuzz)
# and runs each for the given seconds, one after another, seeded from its
# corpus tests/fuzz/corpus/<target>/. New inputs and crash reproducers go to
# a scratch folder, never into the tree. A crash stops the run and names the
# reproducer; copy it (minimized: <target>_fuzz -minimize_crash=1 ...) into
# the corpus once fixed, so the unit tests keep replaying it.
#
# Usage: bash scripts/fuzz.sh [seconds] [target...]   (default: 60, every target)
# FUZZ_SCRATCH names the scratch folder (default: a fresh one under /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-60}
[ $# -gt 0 ] && shift
bash scripts/deps.sh

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do
    t=$(basename "$f" .cpp)
    targets+=("${t%_fuzz}")
  done
fi

build=build-fuzz
cmake -S . -B "$build" -DCONVEYO_FUZZ=ON -DCONVEYO_GUI=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/%/_fuzz}" >/dev/null

scratch=${FUZZ_SCRATCH:-$(mktemp -d /tmp/conveyo-fuzz-run.XXXXXX)}
echo "scratch folder: $scratch"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

printf '%-10s %7s %12s %8s %8s %8s\n' target seconds executions cov ft crashes
for t in "${targets[@]}"; do
  dir="$scratch/$t"
  mkdir -p "$dir/new" "$dir/crash" "$dir/tmp"
  log="$dir/log"
  set +e
  TMPDIR="$dir/tmp" "$build/tests/fuzz/${t}_fuzz" -max_total_time="$secs" -max_len=65536 -timeout=20 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$dir/crash/" \
    "$dir/new" "tests/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -n1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  crashes=$(find "$dir/crash" -type f | wc -l)
  printf '%-10s %7s %12s %8s %8s %8s\n' "$t" "$secs" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$crashes"
  if [ "$rc" -ne 0 ] || [ "$crashes" -gt 0 ]; then
    echo "$t: the fuzzer stopped (exit $rc); log: $log"
    find "$dir/crash" -type f -printf 'reproducer: %p\n'
    grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -n 5 || true
    exit 1
  fi
done
