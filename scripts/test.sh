#!/usr/bin/env bash
# Builds, then runs every test with its own X server and PulseAudio daemon, and the tests
# of the desktop (capture, end to end) once more on PipeWire, beside a Wayland session.
# Then checks that nothing the build and the tests used came from outside scripts/packages.txt,
# and that no test skipped for want of something a fresh machine would lack.
# --sanitize: the same with AddressSanitizer and UndefinedBehaviorSanitizer, built in build-sanitize/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--sanitize" ]; then
  # Unoptimised: it builds in half the time, and the sanitizers' reports read line by line.
  export BUILD_DIR=build-sanitize BUILD_TYPE=${BUILD_TYPE:-Debug} CMAKE_OPTIONS="${CMAKE_OPTIONS:-} -DRECORDER_SANITIZE=ON"
  # Leaks inside libraries we cannot change are named, with the reason, in the suppression file;
  # full unwinding gives stacks that go through the libraries, which keep no frame pointers.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:fast_unwind_on_malloc=0}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/scripts/ubsan-suppressions.txt}
fi
build=${BUILD_DIR:-build}
scripts/build.sh
if [ "$build" = build-sanitize ]; then
  # The whole suite once, on PulseAudio (the Wayland session's tests need PipeWire). What the
  # tests use is recorded under strace, where LeakSanitizer cannot work: the plain run checks
  # the packages and runs the PipeWire pass. The alignment tests measure time, which an
  # unoptimised, instrumented build does not keep; the capture code they drive runs in the others.
  scripts/with-services.sh ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 -E '^(PortalScreen|WaylandWebDriver|WaylandGnomeDesktop|WaylandRespawnedHelper|WaylandDetectedCall|WaylandAddress|PulseAlignment|ShortStreams)'
  exit
fi
usage=$(mktemp -d /tmp/recorder-usage-XXXXXX)
trap 'rm -rf "$usage"' EXIT
record=(--record-usage "$usage")
status=0
# The Wayland session's tests need PipeWire: they run in its pass only.
scripts/with-services.sh "${record[@]}" \
  ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 -E '^(PortalScreen|WaylandWebDriver|WaylandGnomeDesktop|WaylandRespawnedHelper|WaylandDetectedCall|WaylandAddress)' | tee "$usage/ctest.log" || status=$?
scripts/with-services.sh --sound pipewire --wayland "${record[@]}" \
  ctest --test-dir "$build" --output-on-failure -L desktop --timeout 600 | tee "$usage/ctest-pipewire.log" || status=$?
scripts/check-packages.sh "$build" "$usage" || status=1
# Root reads every file, so the unreadable-track test cannot run as root; a launch scope of the
# test's own needs a cgroup hierarchy it may write to, which no package brings; pipewire-pulse cannot
# place a moved stream, nor follow two streams that start together, as the alignment tests ask: those
# skips are expected.
unexpected=$(cat "$usage"/ctest*.log | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' |
  grep -vxF -e 'UploadBody.PassesOnAnUnreadableTrack' \
    -e 'WaylandDesktop.ALaunchedApplicationIsListedByItsDesktopEntryBeforeItPlaysWithItsHelpersUnderIt' \
    -e 'PulseAlignment.AStreamMovedToAnotherSinkStaysInPlace' -e 'ShortStreams.TwoHelpersStartingTogetherAreBothRecorded' || true)
if [ -n "$unexpected" ]; then
  echo "test.sh: these tests skipped; what they need is missing:" >&2
  echo "$unexpected" >&2
  status=1
fi
exit "$status"
