#!/usr/bin/env bash
# Runs every test of a sanitizer build (make sanitize). A finding of AddressSanitizer, of its
# leak checker or of UBSan ends the program under test with a failure. The leak checker passes
# over what scripts/sanitize-leaks.supp names: leaks inside system libraries, not ours.
set -euo pipefail
build_dir=${1:-build-sanitize}
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$here/sanitize-leaks.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
cd "$build_dir"
ctest --output-on-failure -j "$jobs" --timeout 600
