#!/usr/bin/env bash
# Set-up shared by ./run and ./test on a fresh Debian 12 machine: system libraries from
# Debian, a virtual environment with the Python dependencies, and the module installed in it.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake ninja-build ccache pkg-config python3-venv python3-dev
  libxxhash-dev liblz4-dev libyaml-dev libfmt-dev libboost-context-dev libabsl-dev
  libgtest-dev libbenchmark-dev clang libclang-rt-14-dev)

# Waits while another install or a background upgrade holds the package manager (scripts/apt.sh).
source scripts/apt.sh
apt_install_missing "${APT_PACKAGES[@]}"

PY=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r requirements-dev.txt
# Build and install the extension module (one abi3 wheel) into the environment. The compiler
# cache ignores the build folder, and both name the compiler alike, so ./test's build of the
# same sources with the same flags reuses these objects instead of compiling them again.
export CCACHE_NOHASHDIR=true CCACHE_BASEDIR="$PWD" CC=gcc CXX=g++
.venv/bin/python -m pip install -q --no-build-isolation .
