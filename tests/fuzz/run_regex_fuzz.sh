#!/usr/bin/env bash
# Builds tests/fuzz/regex_fuzz.cpp with clang's libFuzzer and AddressSanitizer (the matchers'
# sources only, with PCRE2) and fuzzes for the given number of seconds (default 300).
# Needs clang and its runtime (Debian: clang, libclang-rt-dev). Not part of `make test`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-300}
cxx=$(command -v clang++ || command -v clang++-14 || true)
[[ -n "$cxx" ]] || { echo "clang++ not found"; exit 1; }
out=${FUZZ_OUT:-$root/build-fuzz}
mkdir -p "$out/corpus"
src=$root/src/shell/textproc
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" "$here/regex_fuzz.cpp" "$src/regex.cpp" "$src/regex_program.cpp" "$src/nfa.cpp" \
  "$src/backtrack.cpp" "$src/perl_regex.cpp" "$src/utf8.cpp" $(pkg-config --cflags --libs libpcre2-8) \
  -o "$out/regex_fuzz"
ASAN_OPTIONS=alloc_dealloc_mismatch=0 "$out/regex_fuzz" -max_total_time="$seconds" -max_len=512 \
  -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 "$out/corpus"
