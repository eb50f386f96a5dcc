#!/usr/bin/env bash
# Set-up shared by ./run and ./test on a fresh Debian 12 machine: system libraries from
# Debian, a virtual environment with the Python dependencies, and the module installed in it.
set -euo pipefail
cd "$(dirname "$0")/.."

# Said first, since the packages come before the build and take a while too.
if ! compgen -G 'build/*abi3*/build.ninja' >/dev/null; then  # the module's build folder (pyproject.toml)
  echo "First set-up: the module's build compiles some 270 files and takes several minutes;" \
    "later set-ups compile only what changed."
fi

APT_PACKAGES=(build-essential cmake ninja-build ccache pkg-config python3-venv python3-dev
  libxxhash-dev liblz4-dev libyaml-dev libfmt-dev libboost-context-dev libabsl-dev
  libgtest-dev libbenchmark-dev clang libclang-rt-14-dev)

# Waits while another install or a background upgrade holds the package manager (scripts/apt.sh).
source scripts/apt.sh
apt_install_missing "${APT_PACKAGES[@]}"

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  echo "Creating the virtual environment .venv and installing the Python packages of requirements-dev.txt"
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r requirements-dev.txt
# Build and install the extension module (one abi3 wheel) into the environment. The compiler
# cache ignores the build folder, and both name the compiler alike, so ./test's build of the
# same sources with the same flags reuses these objects instead of compiling them again.
export CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$PWD" CC=gcc CXX=g++
# The first build compiles some 270 files, for minutes: pip's -v streams the build's own lines
# as they come (its -q hid them all), each with Ninja's count of the steps done out of
# all and the seconds since the build began (NINJA_STATUS); CMake's configure notes are kept to
# warnings. QUORVANE_JOBS caps the parallel compiles here as in ./test (cmake --build reads
# CMAKE_BUILD_PARALLEL_LEVEL; Ninja alone would start two more than the processors).
export NINJA_STATUS="[%f/%t %es] " CMAKE_BUILD_PARALLEL_LEVEL=${QUORVANE_JOBS:-$(nproc)}
echo "Building and installing the module, $CMAKE_BUILD_PARALLEL_LEVEL compiles at a time"
build_start=$SECONDS
.venv/bin/python -m pip install -v --no-build-isolation -C cmake.args=--log-level=WARNING .
echo "Module built and installed in $((SECONDS - build_start)) s"
