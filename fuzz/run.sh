#!/bin/bash
# Builds the decoder fuzzer with clang's libFuzzer (address and undefined-behaviour sanitizers)
# and runs it for a bounded time.
#   fuzz/run.sh [seconds=30]        FUZZ_BUILD_DIR (default build/fuzz), CLANGXX (default clang++-14)
# Exit status non-zero when the fuzzer finds a crash, a leak or a broken round trip.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
cxx=${CLANGXX:-clang++-14}
command -v "$cxx" >/dev/null || cxx=clang++

sources=(
  "$root/fuzz/decode_fuzz.cc"
  "$root"/quorvane/src/proto/{wire,shared_bytes,hv_messages,any,memory_messages}.cc
  "$root"/base/src/base/{bytes,stop,utf8}.cc
  "$root/quorvane/src/hv/error.cc"
)

mkdir -p "$out/corpus" "$out/seeds"
"$cxx" -std=gnu++20 -O1 -g -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/base/src" -I"$root/quorvane/src" "${sources[@]}" -lfmt -o "$out/decode_fuzz"

# Seeds: a first byte choosing the message, then a valid encoding.
seed() { printf "$2" > "$out/seeds/$1"; }
seed set         '\x00\x08\x03\x10\x01\x6a\x00'
seed cyclone     '\x00\x92\x01\x02\x08\x05'
seed exponent    '\x00\x2a\x04\x08\x01\x18\x01'
seed sequence    '\x00\x72\x02\x20\x03'
seed parcel      '\x00\x8a\x01\x12\x12\x10\x00\x00\x00\x00\x00\x00\xe0\x3f\x00\x00\x00\x00\x00\x00\xe0\x3f'
seed octopus     '\x00\x7a\x0b\x0a\x03\x0a\x01\x6b\x0a\x00\x12\x02\x10\x01'
seed dart        '\x00\x9a\x01\x06\x0a\x00\x12\x02\x10\x02'
seed learner     '\x00\x62\x0c\x0a\x02\x01\x02\x10\x03\x3a\x02\x10\x01\x42\x01\x01'
seed chunk       '\x02\x12\x06\x08\x03\x10\x01\x6a\x00\x1a\x01\x61\x30\x01\x38\x01\x22\x07\x0a\x02\x2f\x78\x12\x01\x01'
seed pool        '\x03\x08\x02\x10\x01\x1a\x00\x20\x80\x80\x04'
seed memoryopt   '\x04\x0a\x01\x73\x10\x02\x19\xfe\xca\x00\x00\x00\x00\x00\x00\x21\xef\xbe\x00\x00\x00\x00\x00\x00\x2a\x03\x08\xd8\x04'
seed group       '\x00\xfb\x01\x08\x01\xf3\x0b\xf4\x0b\xfc\x01'

"$out/decode_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/" "$out/corpus" "$out/seeds"
