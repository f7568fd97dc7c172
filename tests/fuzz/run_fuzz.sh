#!/usr/bin/env bash
# Builds one libFuzzer target of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (the sources the target needs, compiled directly) and fuzzes it.
#
#   tests/fuzz/run_fuzz.sh TARGET [SECONDS] [extra libFuzzer options...]
#
# TARGET: regex, paths, conflict or config. SECONDS defaults to 300. The corpus grows in
# $FUZZ_OUT/corpus-TARGET (default build-fuzz/ at the root), seeded from tests/fuzz/seeds/TARGET;
# crashing inputs are written to $FUZZ_OUT/crash-TARGET-*. Set FUZZ_BUILD_ONLY=1 to build only.
# Needs clang and its runtime (Debian: clang, libclang-rt-dev). Not part of `make test`: the
# kept inputs are replayed there by tests/cpp/fuzzreplay.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
target=${1:?usage: run_fuzz.sh TARGET [SECONDS] [libFuzzer options...]}
seconds=${2:-300}
shift $(( $# >= 2 ? 2 : 1 ))
cxx=$(command -v clang++ || command -v clang++-14 || true)
[[ -n "$cxx" ]] || { echo "clang++ not found"; exit 1; }
out=${FUZZ_OUT:-$root/build-fuzz}
src=$root/src
check=("$here/fuzz_entry.cpp" "$here/fuzz_check.cpp")
libs=()
max_len=4096
case "$target" in
  regex)
    t=$src/shell/textproc
    check=("$here/regex_fuzz.cpp")
    sources=("$t/regex.cpp" "$t/regex_program.cpp" "$t/nfa.cpp" "$t/backtrack.cpp" "$t/perl_regex.cpp" "$t/utf8.cpp")
    read -ra libs <<<"$(pkg-config --cflags --libs libpcre2-8)"
    max_len=512 ;;
  paths)
    sources=("$here/paths_check.cpp" "$src/core/kivo_fs/path.cpp" "$src/core/kivo_fs/error.cpp"
             "$src/shell_adapter/vfs_path.cpp" "$src/core/kivo_ll/ll_error.cpp" "$src/core/kivo_data/error.cpp"
             "$src/core/shared/fault_detail.cpp" "$src/client/errors.cpp" "$src/client/ids.cpp" "$here/compat/link_stubs.cpp"
             "$src/platform/text/utf8.cpp"
             "$src/shell/fs.cpp" "$src/shell/error.cpp")
    max_len=1024 ;;
  conflict)
    sources=("$here/conflict_check.cpp" "$src/platform/merge/conflict_text.cpp" "$src/platform/merge/alignment.cpp"
             "$src/platform/merge/line_diff.cpp" "$src/platform/bytes/byte_buffer.cpp") ;;
  config)
    sources=("$here/config_check.cpp" "$src/client/endpoint.cpp" "$src/client/ids.cpp"
             "$src/client/rest/url_encoding.cpp")
    max_len=1024 ;;
  *) echo "unknown target '$target' (regex, paths, conflict, config)"; exit 2 ;;
esac
mkdir -p "$out/corpus-$target"
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -include "$here/compat/source_location.hpp" -DASIO_NO_DEPRECATED -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1 \
  -DKIVO_FUZZ_CHECK="check_$target" -I"$src" -I"$here" "${check[@]}" "${sources[@]}" "${libs[@]}" \
  -o "$out/${target}_fuzz"
[[ "${FUZZ_BUILD_ONLY:-0}" == 1 ]] && exit 0
seeds=()
[[ -d "$here/seeds/$target" ]] && seeds=("$here/seeds/$target")
dict=()
[[ -f "$here/$target.dict" ]] && dict=(-dict="$here/$target.dict")
ASAN_OPTIONS=alloc_dealloc_mismatch=0 "$out/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$out/crash-$target-" "${dict[@]}" "$@" \
  "$out/corpus-$target" "${seeds[@]}"
