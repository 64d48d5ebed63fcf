#!/usr/bin/env bash
# Runs the Python suite and the native GoogleTest runner against a build of vorn instrumented
# with AddressSanitizer and UndefinedBehaviorSanitizer. Any report, failed test or build error
# makes the script exit non-zero.
#
#   scripts/sanitize.sh [pytest arguments...]
#
# Everything lives under build/ (ignored by git):
#   build/asan-venv    interpreter environment holding the instrumented extension
#   build/asan-wheel   scikit-build-core's CMake tree for it (reused between runs)
#   build/asan-native  CMake tree of the instrumented native test runners
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/lib.sh

# The instrumented objects must meet the sanitizer runtime of the compiler that built them.
export CC=gcc CXX=g++

apt_install_build_packages
venv=build/asan-venv
python="$venv/bin/python"
echo "== sanitize: building the instrumented extension into $venv"
make_venv "$venv"
install_vorn "$venv" -C cmake.define.VORN_SANITIZE=ON -C build-dir=build/asan-wheel

# The interpreter itself is not instrumented, so the ASan runtime has to be loaded before
# anything else; libubsan comes in as a dependency of the extension. libstdc++ is preloaded
# too: ASan finds the real __cxa_throw only in libraries present when it starts, and python
# does not link libstdc++, so the first C++ exception would otherwise stop the process.
asan_runtime="$(g++ -print-file-name=libasan.so)"
cxx_runtime="$(g++ -print-file-name=libstdc++.so)"
for runtime in "$asan_runtime" "$cxx_runtime"; do
  [ -f "$runtime" ] || { echo "sanitize: no runtime at $runtime" >&2; exit 1; }
done
preload="$asan_runtime:$cxx_runtime"
# Reports go to files: pytest captures the standard error of the process under test, and a
# report written there would be lost with the process. Any report file fails the run.
logs="$PWD/build/sanitize-logs"
rm -rf "$logs"
mkdir -p "$logs"
# Leak detection stays off: the interpreter keeps its own allocations alive until exit.
ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:strict_string_checks=1"
ASAN_OPTIONS+=":detect_stack_use_after_return=1:log_path=$logs/asan"
ASAN_OPTIONS+=":suppressions=$PWD/scripts/asan-suppressions.txt"
export ASAN_OPTIONS
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"

reports() {
  local found=0
  for report in "$logs"/*; do
    [ -f "$report" ] || continue
    found=1
    echo "---- $report" >&2
    head -n 60 "$report" >&2
  done
  return "$found"
}
# Route the interpreter's small-object allocations through malloc, where ASan can see them.
export PYTHONMALLOC=malloc
# A team of two threads on any machine, so the parallel path runs under the sanitizers too.
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-2}"

echo "== sanitize: pytest against the instrumented extension"
# Under ASan a throwing operator new that cannot allocate aborts the process instead of
# raising std::bad_alloc, and its shadow memory does not fit under an address-space limit, so
# the tests that run into memory limits on purpose cannot run here; nor can those that measure
# resident memory, which its quarantine keeps up. Neither can the tests on Spark: with the ASan
# runtime preloaded, the launcher of its JVM hangs (Ray's tests run, its processes preloaded too).
# Further arguments go to pytest (a -m of their own replaces this one).
# Children started by the tests (subprocess, multiprocessing) inherit LD_PRELOAD as well.
status=0
LD_PRELOAD="$preload" "$python" -m pytest -q -m "not memory_limit and not resident_memory and not jvm" \
  "$@" tests ||
  status=$?
if ! reports; then
  echo "sanitize: sanitizer reports from the Python suite (pytest exit $status)" >&2
  exit 1
elif [ "$status" -eq 5 ]; then
  echo "sanitize: pytest collected no test" >&2
  exit 1
elif [ "$status" -ne 0 ]; then
  echo "sanitize: pytest failed under the sanitizers (exit $status)" >&2
  exit "$status"
fi

echo "== sanitize: native test runners"
# The runners are plain C++ (no interpreter) and link the sanitizer runtimes themselves.
cmake_build build/asan-native -DVORN_TESTS=ON -DVORN_SANITIZE=ON
status=0
ctest --test-dir build/asan-native --output-on-failure --no-tests=error -j2 || status=$?
if ! reports; then
  echo "sanitize: sanitizer reports from the native runners (ctest exit $status)" >&2
  exit 1
elif [ "$status" -ne 0 ]; then
  echo "sanitize: native tests failed under the sanitizers (exit $status)" >&2
  exit "$status"
fi
echo "== sanitize: clean"
