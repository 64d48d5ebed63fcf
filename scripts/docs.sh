#!/usr/bin/env bash
# Builds the documentation site into build/docs/html (open build/docs/html/index.html). The API
# reference is read from the vorn installed in .venv: set up first when there is none (after a
# change to the sources, reinstall with `. scripts/lib.sh && install_vorn .venv`). Warnings are
# errors, so a broken reference or a public name missing from the reference fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! { [ -x .venv/bin/python ] && .venv/bin/python -c 'import sphinx, vorn' 2>/dev/null; }; then
  bash scripts/setup.sh
fi
.venv/bin/python -m sphinx -W --keep-going -n -q -E -d build/docs/doctrees -b html docs \
  build/docs/html "$@"
