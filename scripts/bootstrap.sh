#!/usr/bin/env bash
# Set-up shared by ./run and ./test on a fresh Debian 12 machine: system libraries from
# Debian, a virtual environment with the Python dependencies, and the module installed in it.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake ninja-build ccache pkg-config python3-venv python3-dev
  libxxhash-dev liblz4-dev libyaml-dev libfmt-dev libboost-context-dev libabsl-dev
  libgtest-dev libbenchmark-dev clang libclang-rt-14-dev)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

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
