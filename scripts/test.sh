#!/usr/bin/env bash
# Builds, then runs every test with its own X server and PulseAudio daemon.
# --sanitize: the same with AddressSanitizer and UndefinedBehaviorSanitizer, built in build-sanitize/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--sanitize" ]; then
  export BUILD_DIR=build-sanitize CMAKE_OPTIONS="${CMAKE_OPTIONS:-} -DRECORDER_SANITIZE=ON"
  # Leaks inside libraries we cannot change are named, with the reason, in the suppression file.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
scripts/build.sh
scripts/with-services.sh ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j2 --timeout 600
