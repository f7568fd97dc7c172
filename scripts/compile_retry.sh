#!/usr/bin/env bash
# Compiler launcher: runs the compile command it is given and, when the compiler itself crashed
# ("internal compiler error"), runs it again, at most twice more. GCC 12 crashes now and then on
# some of our units (a segmentation fault inside Asio's headers, about one compile in four of
# src/shell/commands/text_utils.cpp, never the same way twice); a crash that repeats three times
# fails the build with the compiler's own message. Any other failure is reported at once.
set -u
err=$(mktemp "${TMPDIR:-/tmp}/kivo-compile.XXXXXX") || exec "$@"
trap 'rm -f "$err"' EXIT
for attempt in 1 2 3; do
  "$@" 2>"$err"
  rc=$?
  if [ "$rc" -eq 0 ] || ! grep -q "internal compiler error" "$err" || [ "$attempt" -eq 3 ]; then
    cat "$err" >&2
    exit "$rc"
  fi
  echo "compile_retry: the compiler crashed (attempt $attempt of 3), compiling again" >&2
done
