#!/usr/bin/env bash
# Builds the libFuzzer target fuzz/fuzz_intake.cpp with AddressSanitizer and
# UndefinedBehaviorSanitizer, replays every input in fuzz/regressions/, then fuzzes for a
# bounded time starting from the seeds in fuzz/corpus/.
#
#   fuzz/run.sh [seconds]     (default 60)
#
# Exits non-zero when a regression input or a new input crashes, hangs or runs out of memory;
# the offending input is kept under build/fuzz/artifacts/ (copy it into fuzz/regressions/).
# New interesting inputs collect in fuzz/corpus-work/ (ignored by git); to refresh the seeds:
#   build/fuzz/fuzz_intake -merge=1 fuzz/corpus fuzz/corpus-work
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
case "$seconds" in
  '' | *[!0-9]*) echo "usage: fuzz/run.sh [seconds]" >&2; exit 2 ;;
esac

clang_version=14
clangxx="clang++-$clang_version"
debian_packages=(clang-$clang_version libclang-rt-$clang_version-dev libomp-$clang_version-dev
                 libhwy-dev)
if ! dpkg -s "${debian_packages[@]}" >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${debian_packages[@]}" >/dev/null
fi

# cep.cpp includes pybind11 (for do_arrow_batch), so the target needs its headers and links
# the interpreter library; the interpreter itself is never started.
venv=build/fuzz-venv
[ -x "$venv/bin/python" ] || python3.11 -m venv "$venv"
"$venv/bin/python" -c 'import pybind11' 2>/dev/null ||
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "pybind11>=2.11,<2.12"
python_config="$("$venv/bin/python" -c 'import sys; print(sys.base_prefix)')/bin/python3.11-config"
read -r -a python_includes <<<"$("$python_config" --includes)"
read -r -a python_libs <<<"$("$python_config" --embed --ldflags)"
pybind11_include="$("$venv/bin/python" -c 'import pybind11; print(pybind11.get_include())')"

out=build/fuzz
target="$out/fuzz_intake"
mkdir -p "$out/obj" "$out/artifacts" fuzz/corpus fuzz/corpus-work fuzz/regressions
sanitizers=(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
cxxflags=(-std=c++17 -g -O1 -ffp-contract=off -fopenmp -DVORN_HAVE_HWY -Isrc
          "${python_includes[@]}" "-I$pybind11_include" "${sanitizers[@]}")
sources=(src/type.cpp src/bridge.cpp src/tdigest.cpp src/cep.cpp fuzz/fuzz_intake.cpp)

# Rebuild when any source or header is newer than the target.
newer="$( [ -x "$target" ] && find src fuzz/fuzz_intake.cpp -newer "$target" -print -quit)" || true
if [ ! -x "$target" ] || [ -n "$newer" ]; then
  echo "== fuzz: building $target"
  pids=()
  for source in "${sources[@]}"; do
    object="$out/obj/$(basename "${source%.cpp}").o"
    "$clangxx" "${cxxflags[@]}" -fsanitize=fuzzer-no-link -c "$source" -o "$object" &
    pids+=($!)
    # Two compilers at a time: the machine has two cores.
    if [ "${#pids[@]}" -ge 2 ]; then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  "$clangxx" "${cxxflags[@]}" -fsanitize=fuzzer "$out"/obj/*.o -o "$target" \
    -lhwy_contrib -lhwy "${python_libs[@]}"
fi

export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

shopt -s nullglob
regressions=(fuzz/regressions/*)
shopt -u nullglob
failed_regressions=()
if [ "${#regressions[@]}" -gt 0 ]; then
  echo "== fuzz: replaying ${#regressions[@]} regression inputs"
  # One process per input, so every failing input is named.
  for input in "${regressions[@]}"; do
    if ! "$target" -rss_limit_mb=2048 -timeout=30 "$input" >"$out/regression.log" 2>&1; then
      failed_regressions+=("$input")
      grep -m1 -A3 'runtime error\|ERROR\|FINDING\|deadly signal\|uncaught' \
        "$out/regression.log" >&2 || true
      echo "fuzz: regression input $input fails again" >&2
    fi
  done
fi

seeds=$(find fuzz/corpus -type f | wc -l)
echo "== fuzz: ${seconds} s from $seeds seeds"
status=0
"$target" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=4096 -timeout=30 \
  -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
  fuzz/corpus-work fuzz/corpus >"$out/fuzz.log" 2>&1 || status=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log" | tail -n 1)
corpus=$(grep -o 'corp: [0-9]*' "$out/fuzz.log" | tail -n 1 | grep -o '[0-9]*$' || true)
crashes=$(find "$out/artifacts" -type f -newer "$target" | wc -l)
echo "fuzz: ${executions:-0} executions, ${corpus:-0} inputs in the corpus ($seeds seeds)," \
  "$crashes crashing inputs"
if [ "$status" -ne 0 ]; then
  grep -m1 -A12 'runtime error\|ERROR\|FINDING\|deadly signal\|uncaught' "$out/fuzz.log" >&2 ||
    tail -n 40 "$out/fuzz.log" >&2
  echo "fuzz: the target failed (exit $status); inputs in $out/artifacts/, log $out/fuzz.log" >&2
  exit "$status"
fi
if [ "${#failed_regressions[@]}" -gt 0 ]; then
  echo "fuzz: ${#failed_regressions[@]} regression inputs fail: ${failed_regressions[*]}" >&2
  exit 1
fi
