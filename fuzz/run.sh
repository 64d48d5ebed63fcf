#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake option VORN_FUZZ, clang, AddressSanitizer and
# UndefinedBehaviorSanitizer), replays every input in fuzz/regressions/<target>/, then fuzzes each
# target for its share of a bounded time, starting from the seeds in fuzz/corpus/<target>/.
#
#   fuzz/run.sh [seconds]     (default 60, shared by the targets)
#
# Exits non-zero when a regression input or a new input crashes, hangs or runs out of memory;
# the offending input is kept under build/fuzz/artifacts/ (copy it into fuzz/regressions/<target>/).
# New interesting inputs collect in fuzz/corpus-work/<target>/ (ignored by git); to refresh the
# seeds: build/fuzz/<target> -merge=1 fuzz/corpus/<target> fuzz/corpus-work/<target>
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

seconds="${1:-60}"
case "$seconds" in
  '' | *[!0-9]*) echo "usage: fuzz/run.sh [seconds]" >&2; exit 2 ;;
esac

clang_version=14
apt_install clang-$clang_version libclang-rt-$clang_version-dev libomp-$clang_version-dev \
  libhwy-dev

out=build/fuzz
echo "== fuzz: building the targets"
cmake_build "$out" -DVORN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="clang++-$clang_version"

targets=(fuzz_intake fuzz_columns fuzz_bank fuzz_matcher fuzz_bytes fuzz_stream)
share=$(( seconds / ${#targets[@]} ))
[ "$share" -gt 0 ] || share=1

export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=()
for target in "${targets[@]}"; do
  binary="$out/$target"
  mkdir -p "$out/artifacts/$target" "fuzz/corpus/$target" "fuzz/corpus-work/$target" \
    "fuzz/regressions/$target"

  shopt -s nullglob
  regressions=("fuzz/regressions/$target"/*)
  shopt -u nullglob
  if [ "${#regressions[@]}" -gt 0 ]; then
    echo "== fuzz: $target: replaying ${#regressions[@]} regression inputs"
    # One process per input, so every failing input is named.
    for input in "${regressions[@]}"; do
      if ! "$binary" -rss_limit_mb=2048 -timeout=30 "$input" >"$out/$target.regression.log" 2>&1
      then
        grep -m1 -A3 'runtime error\|ERROR\|FINDING\|deadly signal\|uncaught' \
          "$out/$target.regression.log" >&2 || true
        echo "fuzz: regression input $input fails again" >&2
        failed+=("$input")
      fi
    done
  fi

  seeds=$(find "fuzz/corpus/$target" -type f | wc -l)
  echo "== fuzz: $target: ${share} s from $seeds seeds"
  status=0
  started="$(mktemp)"
  "$binary" -max_total_time="$share" -rss_limit_mb=2048 -max_len=4096 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/$target/" \
    "fuzz/corpus-work/$target" "fuzz/corpus/$target" >"$out/$target.log" 2>&1 || status=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$target.log" | tail -n 1)
  corpus=$(grep -o 'corp: [0-9]*' "$out/$target.log" | tail -n 1 | grep -o '[0-9]*$' || true)
  crashes=$(find "$out/artifacts/$target" -type f -newer "$started" | wc -l)
  rm -f "$started"
  echo "fuzz: $target: ${executions:-0} executions, ${corpus:-0} inputs in the corpus" \
    "($seeds seeds), $crashes crashing inputs"
  if [ "$status" -ne 0 ]; then
    grep -m1 -A12 'runtime error\|ERROR\|FINDING\|deadly signal\|uncaught' "$out/$target.log" >&2 ||
      tail -n 40 "$out/$target.log" >&2
    echo "fuzz: $target failed (exit $status); inputs in $out/artifacts/$target/," \
      "log $out/$target.log" >&2
    failed+=("$target")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failures: ${failed[*]}" >&2
  exit 1
fi
