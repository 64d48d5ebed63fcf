#!/usr/bin/env bash
# Sets up (Debian packages, .venv, build) and runs the demo on generated data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/demo.py
