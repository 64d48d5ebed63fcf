#!/usr/bin/env bash
# Installs everything vorn needs on a fresh Debian machine and builds it into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

apt_install_build_packages
apt_install_test_packages
make_venv .venv
install_vorn .venv
