# Shared by the scripts: Debian packages, the Python environments and the build of vorn.
# Source it from the repository root: `. scripts/lib.sh`.

# Installs the Debian packages given that are not installed yet.
apt_install() {
  if dpkg -s "$@" >/dev/null 2>&1; then return; fi
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" \
    >/dev/null
}

# The packages every build of vorn needs: Highway for sorting, GoogleTest for the native tests.
apt_install_build_packages() { apt_install libhwy-dev libgtest-dev; }

# What the tests and benchmarks need beyond the build: Java for Spark (vorn.spark).
apt_install_test_packages() { apt_install openjdk-17-jre-headless; }

# Creates the virtual environment $1 if needed and installs vorn's build requirements, read from
# pyproject.toml (the one place that pins them), and the test requirements.
make_venv() {
  local venv="$1"
  [ -x "$venv/bin/python" ] || python3.11 -m venv "$venv"
  local requirements
  requirements="$("$venv/bin/python" -c 'import tomllib
print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')"
  # shellcheck disable=SC2086  # one requirement per line, none with spaces
  "$venv/bin/python" -m pip install -q --disable-pip-version-check $requirements \
    -r requirements-dev.txt
}

# Builds vorn from this checkout into the virtual environment $1; further arguments go to pip.
install_vorn() {
  local venv="$1"
  shift
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    --no-deps --force-reinstall "$@" .
}

# Configures (once per generator) and builds the CMake tree $1 with the options that follow.
cmake_build() {
  local tree="$1"
  shift
  local generator=()
  command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
  # A cache written by another generator cannot be reused.
  if [ -f "$tree/CMakeCache.txt" ] && [ "${#generator[@]}" -gt 0 ] &&
    ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$tree/CMakeCache.txt"; then
    rm -rf "$tree"
  fi
  cmake -S . -B "$tree" "${generator[@]}" -DVORN_MODULE=OFF "$@" >/dev/null
  cmake --build "$tree" -j2
}
