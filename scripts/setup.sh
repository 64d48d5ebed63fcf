#!/usr/bin/env bash
# Installs everything vorn needs on a fresh Debian machine and builds it into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(libhwy-dev libgtest-dev)
if ! dpkg -s "${debian_packages[@]}" >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${debian_packages[@]}"
fi

[ -x .venv/bin/python ] || python3.11 -m venv .venv
.venv/bin/pip install -q --disable-pip-version-check -r requirements-dev.txt
.venv/bin/pip install -q --disable-pip-version-check --no-build-isolation --force-reinstall --no-deps .
