#!/usr/bin/env bash
# Compiler launcher. GCC 12 compiles some units differently from one run to the next, following
# where the kernel happens to place its memory (address-space randomisation), and on some of
# those layouts it crashes: the shell's text utilities at one time crashed in 3 runs of 18, at
# the same place each time, and compiled to two different objects in the others. So the compile
# runs with the layout fixed (setarch -R, where the system allows it), which gives the same
# object every time. When the compiler crashes anyway ("internal compiler error"), the compile
# runs again with a randomised layout, at most twice more, each retry showing one line that names
# the unit and the crash (also where the build hides its progress lines: `make build`, `make
# test`); the crashed attempt's report is not shown. A crash that repeats three times fails the
# build with the compiler's own message; any other failure is reported at once.
set -u
err=$(mktemp "${TMPDIR:-/tmp}/kivo-compile.XXXXXX") || exec "$@"
trap 'rm -f "$err"' EXIT
unit=
for arg in "$@"; do
  case "$arg" in *.c|*.cc|*.cpp|*.cxx|*.c++) unit=$arg ;; esac
done
fixed=()
if setarch -R true 2>/dev/null; then fixed=(setarch -R); fi
for attempt in 1 2 3; do
  if [ "$attempt" -eq 1 ]; then "${fixed[@]}" "$@" 2>"$err"; else "$@" 2>"$err"; fi
  rc=$?
  if [ "$rc" -eq 0 ] || ! grep -q "internal compiler error" "$err" || [ "$attempt" -eq 3 ]; then
    cat "$err" >&2
    exit "$rc"
  fi
  crash=$(grep -m1 "internal compiler error" "$err")
  echo "compile_retry: the compiler crashed on ${unit:-this unit} (attempt $attempt of 3: ${crash#*internal compiler error: }), compiling again" >&2
done
