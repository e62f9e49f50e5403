#!/bin/sh
# Runs every fuzz target of a sanitizer build for FUZZ_SECONDS each (default 120).
# Fuzz targets are executables named fuzz_* in <build>/tests/fuzz, each taking a time budget in
# seconds and a corpus folder (tests/fuzz/corpus/<target>).
set -eu
build="$1"
seconds="${FUZZ_SECONDS:-120}"
root="$(cd "$(dirname "$0")/.." && pwd)"
found=0
for target in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    found=1
    name=$(basename "$target")
    echo "fuzz: $name for $seconds seconds"
    ASAN_OPTIONS=detect_leaks=0:allow_user_segv_handler=1:handle_segv=0 "$target" "$seconds" "$root/tests/fuzz/corpus/${name#fuzz_}"
done
[ "$found" = 1 ] || echo "fuzz: no fuzz targets built"
