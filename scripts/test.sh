#!/usr/bin/env bash
# Sets up (Debian packages, .venv, build) and runs every test: Python, native, sanitized,
# a bounded fuzzing run and a smoke run of the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

echo "== Python tests"
.venv/bin/python -m pytest -q

echo "== Native tests"
cmake -S . -B build/native -G Ninja -DVORN_TESTS=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
cmake --build build/native -j2
ctest --test-dir build/native --output-on-failure

echo "== Sanitized tests (AddressSanitizer, UndefinedBehaviorSanitizer)"
bash scripts/sanitize.sh

echo "== Fuzzing (bounded)"
bash fuzz/run.sh "${VORN_FUZZ_SECONDS:-60}"

echo "== Benchmark smoke run"
bash bench/run.sh --smoke
