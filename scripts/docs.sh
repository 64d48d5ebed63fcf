#!/usr/bin/env bash
# Builds the documentation site into build/docs/html (open build/docs/html/index.html), from the
# vorn installed in .venv (`bash scripts/setup.sh` first). Warnings are errors, so a broken
# reference or a public name missing from the reference fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/python -m sphinx -W --keep-going -n -q -E -d build/docs/doctrees -b html docs build/docs/html "$@"
