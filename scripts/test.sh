#!/usr/bin/env bash
# Builds, then runs every test with its own X server and PulseAudio daemon and, side by side,
# the tests of the desktop (capture, end to end) once more on PipeWire, beside a Wayland
# session; the alignment tests then run alone, on each sound server.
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
# The Wayland session's tests need PipeWire: they run in its pass only.
waylandOnly='^(PortalScreen|WaylandWebDriver|WaylandGnomeDesktop|WaylandRespawnedHelper|WaylandDetectedCall|WaylandAddress)'
alignment='^(PulseAlignment|ShortStreams)\.'
scripts/build.sh
if [ "$build" = build-sanitize ]; then
  # The whole suite once, on PulseAudio (the Wayland session's tests need PipeWire). What the
  # tests use is recorded under strace, where LeakSanitizer cannot work: the plain run checks
  # the packages and runs the PipeWire pass. The alignment tests measure time, which an
  # unoptimised, instrumented build does not keep; the capture code they drive runs in the others.
  scripts/with-services.sh ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 -E "$waylandOnly|$alignment"
  exit
fi
usage=$(mktemp -d /tmp/recorder-usage-XXXXXX)
trap 'rm -rf "$usage"' EXIT
record=(--record-usage "$usage")
status=0
pulse() { scripts/with-services.sh "${record[@]}" "$@"; }
pipewire() { scripts/with-services.sh --sound pipewire --wayland "${record[@]}" "$@"; }
# Each pass has a sound server, an X server and a session bus of its own: the PulseAudio pass
# and the PipeWire pass run side by side. The alignment tests measure time, so they run after
# them, alone on the machine, once on each sound server.
pulse ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 -E "$waylandOnly|$alignment" \
  >"$usage/ctest.log" 2>&1 &
pulsePass=$!
pipewire ctest --test-dir "$build" --output-on-failure -L desktop -E "$alignment" --timeout 600 \
  >"$usage/ctest-pipewire.log" 2>&1 &
pipewirePass=$!
wait "$pulsePass" || status=$?
echo "== PulseAudio"; cat "$usage/ctest.log"
wait "$pipewirePass" || status=$?
echo "== PipeWire"; cat "$usage/ctest-pipewire.log"
echo "== Alignment, PulseAudio"
pulse ctest --test-dir "$build" --output-on-failure --timeout 600 -R "$alignment" | tee "$usage/ctest-alignment.log" || status=$?
echo "== Alignment, PipeWire"
pipewire ctest --test-dir "$build" --output-on-failure --timeout 600 -R "$alignment" |
  tee "$usage/ctest-alignment-pipewire.log" || status=$?
scripts/check-packages.sh "$build" "$usage" || status=1
# Root reads every file, so the unreadable-track test cannot run as root; a launch scope of the
# test's own needs a cgroup hierarchy it may write to, which no package brings: those skips are expected.
unexpected=$(cat "$usage"/ctest*.log | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' |
  grep -vxF -e 'UploadBody.PassesOnAnUnreadableTrack' \
    -e 'WaylandDesktop.ALaunchedApplicationIsListedByItsDesktopEntryBeforeItPlaysWithItsHelpersUnderIt' || true)
if [ -n "$unexpected" ]; then
  echo "test.sh: these tests skipped; what they need is missing:" >&2
  echo "$unexpected" >&2
  status=1
fi
exit "$status"
