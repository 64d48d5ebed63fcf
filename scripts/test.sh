#!/usr/bin/env bash
# Sets up (Debian packages, .venv, build) and runs every test: lint, Python (the documentation's
# examples among them), the documentation site's build, native, sanitized, a bounded fuzzing run
# and a smoke run of the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
bash scripts/setup.sh

echo "== Lint (ruff, clang-format)"
.venv/bin/ruff check -q src/vorn tests examples bench docs
apt_install clang-format-14
git ls-files '*.cpp' '*.h' | xargs clang-format-14 --dry-run --Werror

echo "== Python tests"
.venv/bin/python -m pytest -q

echo "== Documentation site (warnings as errors: a broken reference or a missing name fails)"
bash scripts/docs.sh

echo "== Typing (mypy --strict on the package, mypy.stubtest against the installed one)"
.venv/bin/python -m mypy --strict src/vorn
.venv/bin/python -m mypy.stubtest vorn --mypy-config-file pyproject.toml \
  --allowlist src/python/stubtest-allowlist.txt

echo "== Native tests"
cmake_build build/native -DVORN_TESTS=ON
ctest --test-dir build/native --output-on-failure --no-tests=error -j2

echo "== Sanitized tests (AddressSanitizer, UndefinedBehaviorSanitizer)"
bash scripts/sanitize.sh

echo "== Fuzzing (bounded)"
bash fuzz/run.sh "${VORN_FUZZ_SECONDS:-60}"

echo "== Benchmark smoke run"
bash bench/run.sh --smoke
