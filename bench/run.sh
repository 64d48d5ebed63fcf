#!/usr/bin/env bash
# Builds the benchmark environment in bench/.venv and runs bench/bench.py with the given
# arguments: `bash bench/run.sh` (full run, prints only), `bash bench/run.sh --write` (full run,
# rewrites bench/RESULTS.md and bench/throughput.png), `bash bench/run.sh --smoke` (seconds,
# vorn and NumPy only, no peers installed, nothing written).
set -euo pipefail
bench_dir="$(cd "$(dirname "$0")" && pwd)"
repo_dir="$(dirname "$bench_dir")"
venv="$bench_dir/.venv"
pip=("$venv/bin/python" -m pip install -q --disable-pip-version-check)
cd "$repo_dir"
. scripts/lib.sh

smoke=0
for arg in "$@"; do [ "$arg" = "--smoke" ] && smoke=1; done

apt_install_build_packages
# Java for Spark, which the smoke run does not start.
[ "$smoke" -eq 1 ] || apt_install_test_packages
# vorn's own dependencies are required; the peers are optional, each on its own.
make_venv "$venv"
if [ "$smoke" -eq 0 ]; then
  grep -Ev '^[[:space:]]*(#|-r|$)' "$bench_dir/requirements.txt" | while read -r peer; do
    "${pip[@]}" "$peer" || echo "run.sh: could not install $peer; it is reported as not installed" >&2
  done
fi

# Rebuilding vorn takes most of a minute on two cores: skip it when the sources it is built
# from are unchanged since the last install into this environment (VORN_BENCH_REBUILD=1 forces it).
stamp="$venv/.vorn-build-stamp"
digest="$(cat pyproject.toml CMakeLists.txt $(find src -type f | sort) | sha256sum | cut -d' ' -f1)"
if [ "${VORN_BENCH_REBUILD:-0}" = "1" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$digest" ] \
   || ! "$venv/bin/python" -c "import vorn" 2>/dev/null; then
  install_vorn "$venv"
  echo "$digest" > "$stamp"
fi

# The sort-only reference sorts with the same Highway vqsort as vorn's fold; without a compiler
# or libhwy-dev bench.py falls back to NumPy's sort.
helper="$venv/sort_baseline.so"
if [ ! -f "$helper" ] || [ "$bench_dir/sort_baseline.cpp" -nt "$helper" ]; then
  c++ -O3 -std=c++17 -shared -fPIC "$bench_dir/sort_baseline.cpp" -o "$helper" \
      -lhwy_contrib -lhwy 2>/dev/null \
    || { rm -f "$helper"; echo "run.sh: could not build the Highway sort reference" >&2; }
fi

exec "$venv/bin/python" "$bench_dir/bench.py" "$@"
