#!/bin/bash
# Builds the fuzzers with clang's libFuzzer (address and undefined-behaviour sanitizers) and runs
# each for a bounded time: decode_fuzz (the message decoders and hypervector readers, and the
# NLP trainer over decoded parse responses) and
# store_fuzz (the in-process store against a plain reference, and chunk reads of outside bytes);
# then decode_fuzz again with inputs up to 256 KiB (the contents of the larger models) for
# FUZZ_LARGE_SECONDS (default 10), kernels_fuzz (every instruction-set path of the offset
# kernels against the portable one) for FUZZ_KERNEL_SECONDS (default 10), archive_fuzz
# (outside bytes opened as an archive, every section read as blocks; the input and every block
# payload read as data, index and filter blocks) for FUZZ_ARCHIVE_SECONDS (default 10), blob_fuzz
# (outside bytes as a blob indirection, a blob meta section and a whole blob file: scanned, reopened
# and read at its records) for FUZZ_BLOB_SECONDS (default 10), version_fuzz (outside bytes read
# as a tree's version file and as its "current" pointer) for FUZZ_VERSION_SECONDS (default 10),
# lisp_fuzz (outside text read by the Lisp reader, printed, and read back to the same print)
# for FUZZ_LISP_SECONDS (default 10), journal_fuzz (outside bytes read as a journal file, record
# by record and batch by batch, with its torn-tail repair) for FUZZ_JOURNAL_SECONDS (default 10),
# tree_fuzz (a tree folder, plain or with blob files, edited by outside bytes, opened, used and reopened) for
# FUZZ_TREE_SECONDS (default 10), envelope_fuzz (outside bytes as the embedded store's stored values:
# envelopes decoded and judged by the expiry filter, posting prefixes scanned through the posting cache
# and the general merged scan, item cells scanned past a view's staged short items, a view's item
# and raw writes of twins' cells read before and after its commit) for
# FUZZ_ENVELOPE_SECONDS (default 10), keyspace_options_fuzz
# (outside bytes read as a database's version marker and as a keyspace's option records) for
# FUZZ_OPTIONS_SECONDS (default 10), and database_fuzz (a database folder with entries of outside
# names and bytes added, journal batches of outside records among them, opened and its journals
# replayed, used and opened again) for FUZZ_DATABASE_SECONDS (default 10).
#   fuzz/run.sh [seconds=30]        FUZZ_BUILD_DIR (default build/fuzz), CLANGXX (default clang++-14),
#                                   FUZZ_JOBS (parallel compiles and links, default the processor count),
#                                   FUZZ_STREAMS (fuzzers run at once, default FUZZ_JOBS)
# Exit status non-zero when a fuzzer finds a crash, a leak or a broken check.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
cxx=${CLANGXX:-clang++-14}
command -v "$cxx" >/dev/null || cxx=clang++
launcher=$(command -v ccache || true)
jobs=${FUZZ_JOBS:-$(nproc)}

# Line tables are all the sanitizers' reports need, and build much faster than full debug info.
flags=(-std=gnu++20 -O1 -gline-tables-only -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS -fno-sanitize-recover=undefined
  -I"$root/base/src" -I"$root/vxa/src" -I"$root/tavek-tree/src" -I"$root/tavek/src" -I"$root/quorvane/src"
  -I"$root/quorvane-lisp/src")

# The code under test is compiled once, with coverage, into one archive the fuzzers link. As in
# the CMake build, each library's sources are compiled in batches of FUZZ_UNITY_BATCH (default 8)
# files in one translation unit each, in their sorted order, and the kernels holding functions for
# wider instruction sets alone; FUZZ_UNITY_BATCH=1 compiles every file alone. Every source is
# compiled, also code no fuzzer reaches: a fuzzer links a batch's object whole, so it needs what
# any file of a batch refers to.
libraries=(base vxa tavek-tree tavek quorvane quorvane-lisp)
library_sources() {  # the library's sources that fuzzers use, sorted
  case $1 in
    base) printf '%s\n' "$root"/base/src/base/*.cc "$root"/base/src/base/fs/*.cc ;;
    quorvane) find "$root/quorvane/src/quorvane/hv" "$root/quorvane/src/quorvane/proto" "$root/quorvane/src/quorvane/memory" \
      "$root/quorvane/src/quorvane/nlp" -name '*.cc' ;;
    *) find "$root/$1/src" -name '*.cc' ;;
  esac | LC_ALL=C sort
}
alone=(quorvane/src/quorvane/hv/sparse_segmented.cc quorvane/src/quorvane/hv/kernels/bit_ops.cc
  quorvane/src/quorvane/hv/kernels/bind.cc quorvane/src/quorvane/hv/kernels/overlap.cc)
unity_batch=${FUZZ_UNITY_BATCH:-8}
mkdir -p "$out/unity"
rm -f "$out"/unity/*.cc
units=()  # what is compiled: sources, and batch files that include sources
batch=()
end_batch() {  # $1: the batch file's name
  if ((${#batch[@]} > 1)); then
    printf '#include "%s"\n' "${batch[@]}" >"$out/unity/$1.cc"
    units+=("$out/unity/$1.cc")
  elif ((${#batch[@]} == 1)); then
    units+=("${batch[0]}")
  fi
  batch=()
}
for library in "${libraries[@]}"; do
  count=0
  while read -r src; do
    rel=${src#$root/}
    if [[ " ${alone[*]} " == *" $rel "* ]]; then units+=("$src"); continue; fi
    batch+=("$src")
    if ((${#batch[@]} >= unity_batch)); then end_batch "${library}_$((count++))"; fi
  done < <(library_sources "$library")
  end_batch "${library}_$count"
done
mkdir -p "$out/obj" "$out/corpus" "$out/seeds" "$out/store_corpus" "$out/store_seeds" "$out/kernels_corpus" \
  "$out/kernels_seeds" "$out/archive_corpus" "$out/archive_seeds" "$out/blob_corpus" "$out/blob_seeds" \
  "$out/version_corpus" "$out/version_seeds" "$out/lisp_corpus" "$out/lisp_seeds" "$out/journal_corpus" \
  "$out/journal_seeds" "$out/tree_corpus" "$out/tree_seeds" "$out/envelope_corpus" "$out/envelope_seeds" \
  "$out/options_corpus" "$out/options_seeds" "$out/database_corpus" "$out/database_seeds"
rm -f "$out"/obj/*.o "$out/code.a"
export launcher cxx out root
printf '%s\n' "${units[@]}" | xargs -P "$jobs" -I{} bash -c \
  'src={}; obj="$out/obj/$(echo "${src#$root/}" | tr / _).o"; $launcher "$cxx" "$@" -c "$src" -o "$obj"' \
  _ "${flags[@]}" -fsanitize=fuzzer-no-link,address,undefined
# One archive: each fuzzer links the objects it refers to, as the module and the tests link the
# libraries, and its link reads no more.
ar rcs "$out/code.a" "$out"/obj/*.o
# The default linker, not gold: clang asks the linker to export the address sanitizer's symbols,
# among them its hidden __asan_check_* helpers, and gold warned once for each of those (some 1,500
# lines in every run), where the default linker passes them over. Gold linked each fuzzer under a
# second faster.
printf '%s\n' decode_fuzz store_fuzz kernels_fuzz archive_fuzz blob_fuzz version_fuzz lisp_fuzz journal_fuzz tree_fuzz \
  envelope_fuzz keyspace_options_fuzz database_fuzz | xargs -P "$jobs" -I{} bash -c \
  'fuzzer={}; "$cxx" "$@" -fsanitize=fuzzer,address,undefined "$root/fuzz/$fuzzer.cc" "$out/code.a" \
    -llz4 -lxxhash -lfmt -lyaml -labsl_raw_hash_set -labsl_hash -labsl_city -labsl_low_level_hash \
    -labsl_raw_logging_internal -labsl_throw_delegate -lboost_context -lpthread -o "$out/$fuzzer"' \
  _ "${flags[@]}"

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
seed pool_small  '\x03\x08\x01\x10\x03\x1a\x06\x12\x04\x70\x6f\x6f\x6c\x20\x03'
seed memoryopt   '\x04\x0a\x01\x73\x10\x02\x19\xfe\xca\x00\x00\x00\x00\x00\x00\x21\xef\xbe\x00\x00\x00\x00\x00\x00\x2a\x03\x08\xd8\x04'
seed group       '\x00\xfb\x01\x08\x01\xf3\x0b\xf4\x0b\xfc\x01'
seed parse       '\x08\x0a\x17\x08\x01\x12\x02\x48\x69\x2a\x0f\x3a\x0d\x08\x01\x12\x09\x19\x01\x02\x03\x04\x05\x06\x07\x08\x10\x01'
seed feats       '\x09\x08\x01\x28\x01\x80\x01\x02\xa8\x03\x03\x12\x03\x0a\x01\x78'
seed edge        '\x0a\x0a\x00\x10\x24\x1a\x02\x08\x01\x20\x01\x2a\x04\x1a\x02\x01\x02'
seed tokenkey    '\x0b\x0a\x03\x72\x75\x6e\x1a\x02\x08\x03'
# A parse response to train: "The Ann", Ann a one-word entity.
seed train       '\x0c\x0a\x38\x08\x01\x2a\x14\x08\x01\x20\x02\x2a\x03\x74\x68\x65\x32\x03\x54\x68\x65\x3a\x02\x08\x07\x40\x01\x2a\x12\x08\x02\x2a\x03\x41\x6e\x6e\x32\x03\x41\x6e\x6e\x3a\x02\x08\x02\x40\x24\x32\x0a\x08\x01\x12\x03\x41\x6e\x6e\x1a\x01\x02'
# Entities of several members, whose heads are found and whose members are checked: "Dogs bark",
# "The big Ann" and a Chinese pair of one-word entities to merge.
seed train_entity '\x0c\x0a\x42\x08\x01\x2a\x15\x08\x01\x20\x02\x2a\x03\x64\x6f\x67\x32\x04\x44\x6f\x67\x73\x3a\x02\x08\x01\x40\x01\x2a\x14\x08\x02\x2a\x04\x62\x61\x72\x6b\x32\x04\x62\x61\x72\x6b\x3a\x02\x08\x03\x40\x24\x32\x11\x08\x01\x12\x09\x44\x6f\x67\x73\x20\x62\x61\x72\x6b\x1a\x02\x01\x02'
seed train_entities '\x0c\x0a\x53\x08\x01\x2a\x14\x08\x01\x20\x03\x2a\x03\x74\x68\x65\x32\x03\x54\x68\x65\x3a\x02\x08\x07\x40\x07\x2a\x14\x08\x02\x20\x03\x2a\x03\x62\x69\x67\x32\x03\x62\x69\x67\x3a\x02\x08\x06\x40\x01\x2a\x12\x08\x03\x2a\x03\x41\x6e\x6e\x32\x03\x41\x6e\x6e\x3a\x02\x08\x02\x40\x24\x32\x0f\x08\x01\x12\x07\x62\x69\x67\x20\x41\x6e\x6e\x1a\x02\x02\x03\x0a\x38\x08\x02\x2a\x10\x08\x01\x20\x02\x2a\x01\x41\x32\x01\x41\x3a\x02\x08\x02\x40\x01\x2a\x0e\x08\x02\x2a\x01\x42\x32\x01\x42\x3a\x02\x08\x02\x40\x24\x32\x08\x08\x01\x12\x01\x41\x1a\x01\x01\x32\x08\x08\x01\x12\x01\x42\x1a\x01\x02'
# Words walked in place of another ("a" names position 3 as its own), of this_idx 0 and -99.
seed train_walked_in_place '\x0c\x0a\x32\x08\x01\x2a\x10\x08\x03\x20\x02\x2a\x01\x61\x32\x01\x61\x3a\x02\x08\x07\x40\x01\x2a\x0e\x08\x02\x2a\x01\x62\x32\x01\x62\x3a\x02\x08\x03\x40\x24\x2a\x0c\x2a\x01\x63\x32\x01\x63\x3a\x02\x08\x04\x40\x01\x0a\x3d\x08\x01\x2a\x10\x08\x03\x20\x02\x2a\x01\x61\x32\x01\x61\x3a\x02\x08\x07\x40\x01\x2a\x0e\x08\x02\x2a\x01\x62\x32\x01\x62\x3a\x02\x08\x03\x40\x24\x2a\x17\x08\x9d\xff\xff\xff\xff\xff\xff\xff\xff\x01\x2a\x01\x63\x32\x01\x63\x3a\x02\x08\x04\x40\x01'
# Seeds that are converted to hypervector values as well (first byte 1).
seed cv_set      '\x01\x08\x03\x10\x01\x6a\x0d\x0a\x02\x10\x01\x0a\x07\x10\x01\x22\x03\x0a\x01\x61'
seed cv_knot     '\x01\x08\x06\x10\x01\x2a\x02\x08\x04\x82\x01\x0d\x0a\x02\x10\x01\x0a\x07\x10\x01\x22\x03\x0a\x01\x62'
seed cv_dart     '\x01\x08\x09\x10\x01\x9a\x01\x0d\x0a\x02\x10\x01\x12\x07\x10\x01\x22\x03\x0a\x01\x63'
seed cv_learner  '\x01\x08\x02\x10\x01\x62\x2f\x0a\x18\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x10\x03\x18\x02\x3a\x02\x10\x01\x3a\x07\x10\x01\x22\x03\x0a\x01\x61\x42\x02\x01\x01'
seed cv_cyclone  '\x01\x08\x08\x10\x01\x2a\x02\x08\x06\x92\x01\x02\x08\x10'
seed cv_octopus  '\x01\x08\x05\x10\x01\x7a\x14\x0a\x03\x0a\x01\x6b\x0a\x00\x12\x02\x10\x01\x12\x07\x10\x01\x22\x03\x0a\x01\x61'
seed cv_sequence '\x01\x08\x04\x10\x02\x72\x0a\x0a\x02\x10\x02\x0a\x02\x10\x02\x20\x03'
seed cv_parcel   '\x01\x08\x07\x10\x01\x8a\x01\x1f\x0a\x02\x10\x01\x0a\x07\x10\x01\x22\x03\x0a\x01\x61\x12\x10\x00\x00\x00\x00\x00\x00\xd0\x3f\x00\x00\x00\x00\x00\x00\xe8\x3f'

seed globalenv    '\x0d\x08\x01'
seed cv_dart_pow '\x01\x08\x09\x10\x01\x2a\x04\x08\x03\x18\x02\x9a\x01\x0d\x0a\x02\x10\x01\x12\x07\x10\x01\x22\x03\x0a\x01\x63'

# Seeds beyond the usual input length, for the run with large inputs: cores and Learner
# buffers of models 3 to 5 (6144, 28672 and 131072 packed bytes) and an offsets-mode Learner.
mkdir -p "$out/large_corpus" "$out/large_seeds"
varint() {  # the escapes (\xNN) of a varint, for printf
  local n=$1
  while [ "$n" -ge 128 ]; do printf '\\x%02x' $(((n & 127) | 128)); n=$((n >> 7)); done
  printf '\\x%02x' "$n"
}
fill() { head -c "$1" /dev/zero | tr '\0' '\132'; }  # $1 bytes 0x5a
large_seed() {  # name model packed-size
  local name=$1 model=$2 size=$3 payload="$out/large_seeds/.payload"
  { printf "\x01\x08\x01\x10\x0$model\x32$(varint "$size")"; fill "$size"; } >"$out/large_seeds/core_$name"
  # rng_state (PCG, 24 bytes), rng_hint 3, age 400, buffer
  { printf '\x0a\x18'; head -c 23 /dev/zero; printf "\x01\x10\x03\x18\x90\x03\x22$(varint "$size")"; fill "$size"; } >"$payload"
  { printf "\x01\x08\x02\x10\x0$model\x62$(varint "$(wc -c <"$payload")")"; cat "$payload"; } >"$out/large_seeds/learner_$name"
  rm "$payload"
}
large_seed model3 3 6144
large_seed model4 4 28672
large_seed model5 5 131072
# Composites of many parts of model 5, whose terms computing them must not all keep at once: a
# Sequence of 48 members and an Octopus of 32 keyed values (each part is {model: 5}), sized to
# compute well inside the 5-second limit under the sanitizers; each part costs a whole content.
repeat() { local i; for ((i = 0; i < $2; i++)); do printf "$1"; done; }
many_parts_seed() {  # name hint payload-field payload-file
  { printf "\x01\x08\x0$2\x10\x05$3$(varint "$(wc -c <"$4")")"; cat "$4"; } >"$out/large_seeds/$1"
}
repeat '\x0a\x02\x10\x05' 48 >"$out/large_seeds/.payload"
many_parts_seed sequence_many 4 '\x72' "$out/large_seeds/.payload"
{ repeat '\x0a\x03\x0a\x01\x6b' 32; repeat '\x12\x02\x10\x05' 32; } >"$out/large_seeds/.payload"
many_parts_seed octopus_many 5 '\x7a' "$out/large_seeds/.payload"
rm "$out/large_seeds/.payload"

# Store scripts: sets, a delete, a commit, scans, reads, and an item cell of outside bytes.
store_seed() { printf "$2" > "$out/store_seeds/$1"; }
store_seed sets_scan   '\x00\x02\x01\x01\x01\x78\x00\x00\x01\x02\x01\x79\x03\x05\x01\x00\x02\x05\x01\x00\x04\x01\x01'
store_seed delete      '\x00\x01\x01\x01\x61\x00\x02\x01\x01\x03\x01\x01\x01\x05\x01\x00\x03\x01\x01\x01\x00'
store_seed item_cell   '\x07\x01\x02\x0f\x12\x06\x08\x03\x10\x01\x6a\x00\x1a\x01\x61\x30\x01\x38\x01\x02\x06'
# An item cell, an index cell naming it, a commit, then the selections over them.
store_seed selections  '\x07\x01\x02\x0f\x12\x06\x08\x03\x10\x01\x6a\x00\x1a\x01\x61\x30\x01\x38\x01\x09\x01\x02\x00\x05\x01\x02\x08'

# Lisp texts: lists, dotted tails, a failure, white space beyond ASCII, a name that grows.
lisp_seed() { printf "$2" > "$out/lisp_seeds/$1"; }
lisp_seed list     '(a (b c) . d)'
lisp_seed lambda   '((LAMBDA (X Y) (CONS X Y)) (QUOTE A) B)'
lisp_seed dots     '(. (a . .) .5 a.b)'
lisp_seed unclosed '(a (b'
lisp_seed spaces   '\xe3\x80\x80(x\xc2\xa0y\xe2\x80\xa8stra\xc3\x9fe)'

# Archives: valid ones with blocks of every type, plain and LZ4, written by the fuzzer itself.
ARCHIVE_FUZZ_WRITE_SEEDS="$out/archive_seeds" "$out/archive_fuzz" >/dev/null 2>&1
# Blob files written by the blob writer, plain and LZ4, with their meta sections and indirections.
BLOB_FUZZ_WRITE_SEEDS="$out/blob_seeds" "$out/blob_fuzz" >/dev/null 2>&1
# Version files and pointers: fresh trees of both types and a version listing tables and blob files.
VERSION_FUZZ_WRITE_SEEDS="$out/version_seeds" "$out/version_fuzz" >/dev/null 2>&1
# Journals: complete batches, a zero tail and torn variants, written by the fuzzer itself.
JOURNAL_FUZZ_WRITE_SEEDS="$out/journal_seeds" "$out/journal_fuzz" >/dev/null 2>&1
# Tree folder edits: none; a byte of "current" flipped; a foreign and a bad name in "tables"; a
# table truncated; a version file and a temporary file added to the folder.
tree_seed() { printf "$2" > "$out/tree_seeds/$1"; }
tree_seed unedited   ''
tree_seed current    '\x02\x00\x00\x03\x00\x01'
tree_seed names      '\x00\x01\x03._7x\x01\x00\x01\x05+7bak'
tree_seed truncated  '\x03\x01\x00\x10\x00'
tree_seed leftovers  '\x00\x00\x02v9\x01\x00\x00\x0a.tmpAbc123\x00'
# Blob trees (a first byte with its top bit set): unedited; a byte flipped and a file removed
# near the end of the listing, where the blob files are; a stray file in "blobs".
tree_seed blob_unedited '\x85'
tree_seed blob_flipped  '\x87\x02\xfd\x40\x00\x01'
tree_seed blob_removed  '\x83\x00\xfe'
tree_seed blob_stray    '\x85\x02\x0299\x01\x01'
# Option records: the defaults as they are (the input a valid marker too); FIFO options with
# their time to live switched off; separating options with a short blob record and a missing
# list; a filter policy of no filter and a restart-interval list counting more than it holds.
options_seed() { printf "$2" > "$out/options_seeds/$1"; }
options_seed defaults   'TVK\x03'
options_seed fifo       '\x01\x15\x01\x00'
options_seed blob       '\x02\x18\x01\x00\x1a\x02\x01\x02\x04\xff'
options_seed lists      '\x00\x08\x02\x01\x00\x03\x02\x03\x01'
# Database folders: as made; an empty sealed journal; a journal name in capitals; an unnamed
# keyspace folder and a stray file in "keyspaces"; a version-2 marker.
database_seed() { printf "$2" > "$out/database_seeds/$1"; }
database_seed made      ''
database_seed sealed    '\x00\x057.jnl\x00'
database_seed capitals  '\x00\x055.JNL\x00'
database_seed keyspaces '\x03\x019\x02\x01x\x01y'
database_seed v2        '\x00\x07version\x04TVK\x02'
# Batches appended to the active journal: an item of keyspace 1, a Clear, an indirection.
database_seed item      '\x0c\x051.jnl\x17\x02\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x01\x00\x00\x00kv\x01\x00\x10\x00\x00\x00\x00\x00\x00'
database_seed clear     '\x0c\x051.jnl\x09\x04\x01\x00\x00\x00\x00\x00\x00\x00\x01\x01\x10\x00\x00\x00\x00\x00\x00'
database_seed indirect  '\x0c\x051.jnl\x17\x02\x04\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x01\x00\x00\x00\x01\x00\x00\x00kv\x01\x00\x10\x00\x00\x00\x00\x00\x00'

# Stored values: an envelope judged at a later now, a malformed one, a raw payload beginning with
# the marker to encode, a posting prefix with cells of every kind and a staging, and item cells.
envelope_seed() { printf "$2" > "$out/envelope_seeds/$1"; }
envelope_seed expired   '\x00\x00\x00\x00\x00\x00\x00\x10\x00\x00\x51\x00\x00\x00\x00\x00\x00\x00\x05'
envelope_seed version   '\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x07\x00\x00'
envelope_seed marker    '\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x51'
envelope_seed postings  '\x02\x06\x00\x01\x02\x01\x04\x02\x06\x03\x07\x05\x08\x02\x04\x04\x01\x03\x61\x62\x63\x04'
# Item cells of four twins: one in the 10-byte cell and one in its full key in the store; a
# staged write of the first at the 10-byte key, of a third at its full key, a staged deletion of
# the second.
envelope_seed items     '\x03\x05\x00\x00\x0a\x03\x03\x00\x14\x00\x0d'
# A store holding the first of four twins in their 10-byte cell, and a view that writes the second
# beside it, deletes the 10-byte cell raw and writes the third, committed after another writer.
envelope_seed view      '\x04\x01\x01\x00\x03\x08\x45\x10\x01'
# A view that writes the first twin into the free 10-byte cell and a third's full key raw, while
# another writer puts the second, which takes that cell first; and a view that writes the second
# twin beside the first and the third's full key raw, while another writer deletes the first and
# puts the second.
envelope_seed view_same_key   '\x04\x00\x02\x00\x13\x00\x02\x00\x01'
envelope_seed view_same_key_2 '\x04\x01\x01\x00\x02\x08\x13\x00\x02\x01\x04\x01'

# Each fuzzer's progress goes to a log; its tail is shown, and the whole log on failure.
# An input that takes more than 5 seconds or 1 GB is a failure: no message may cost that much.
# The runs are independent: up to FUZZ_STREAMS (default FUZZ_JOBS) of them at once, each a single
# process for its full time, so a machine with several processors finishes sooner.
streams=${FUZZ_STREAMS:-$jobs}
logs=()
run() {  # fuzzer corpus seeds [seconds] [max length]; a failed run leaves "<log>.failed"
  local fuzzer=$1 corpus=$2 seeds=$3 limit=${4:-$seconds} max_len=${5:-4096}
  local log="$out/$fuzzer-$max_len.log"
  rm -f "$log.failed"
  "$out/$fuzzer" -max_total_time="$limit" -max_len="$max_len" -timeout=5 -rss_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="$out/$fuzzer-" "$corpus" "$seeds" >"$log" 2>&1 || touch "$log.failed"
}
spawn() {
  while (($(jobs -rp | wc -l) >= streams)); do wait -n || true; done
  logs+=("$1 ${5:-4096}")
  run "$@" &
}
spawn decode_fuzz "$out/corpus" "$out/seeds"
spawn decode_fuzz "$out/large_corpus" "$out/large_seeds" "${FUZZ_LARGE_SECONDS:-10}" 262144
spawn store_fuzz "$out/store_corpus" "$out/store_seeds"
spawn kernels_fuzz "$out/kernels_corpus" "$out/kernels_seeds" "${FUZZ_KERNEL_SECONDS:-10}"
spawn archive_fuzz "$out/archive_corpus" "$out/archive_seeds" "${FUZZ_ARCHIVE_SECONDS:-10}"
spawn blob_fuzz "$out/blob_corpus" "$out/blob_seeds" "${FUZZ_BLOB_SECONDS:-10}"
spawn version_fuzz "$out/version_corpus" "$out/version_seeds" "${FUZZ_VERSION_SECONDS:-10}"
spawn lisp_fuzz "$out/lisp_corpus" "$out/lisp_seeds" "${FUZZ_LISP_SECONDS:-10}"
spawn journal_fuzz "$out/journal_corpus" "$out/journal_seeds" "${FUZZ_JOURNAL_SECONDS:-10}"
spawn tree_fuzz "$out/tree_corpus" "$out/tree_seeds" "${FUZZ_TREE_SECONDS:-10}"
spawn envelope_fuzz "$out/envelope_corpus" "$out/envelope_seeds" "${FUZZ_ENVELOPE_SECONDS:-10}"
spawn keyspace_options_fuzz "$out/options_corpus" "$out/options_seeds" "${FUZZ_OPTIONS_SECONDS:-10}"
spawn database_fuzz "$out/database_corpus" "$out/database_seeds" "${FUZZ_DATABASE_SECONDS:-10}"
wait
failed=0
for entry in "${logs[@]}"; do
  read -r fuzzer max_len <<<"$entry"
  log="$out/$fuzzer-$max_len.log"
  if [ -e "$log.failed" ]; then
    cat "$log"
    failed=1
  else
    echo "-- $fuzzer (inputs up to $max_len bytes)"
    tail -n 8 "$log"
  fi
done
exit "$failed"
