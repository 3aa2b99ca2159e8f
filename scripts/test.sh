#!/usr/bin/env bash
# Builds, then runs every test with its own X server and PulseAudio daemon, and the tests
# of the desktop (capture, end to end) once more on PipeWire.
# Then checks that nothing the build and the tests used came from outside scripts/packages.txt,
# and that no test skipped for want of something a fresh machine would lack.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
usage=$(mktemp -d /tmp/recorder-usage-XXXXXX)
trap 'rm -rf "$usage"' EXIT
status=0
scripts/with-services.sh --record-usage "$usage" \
  ctest --test-dir build --output-on-failure -j2 --timeout 600 | tee "$usage/ctest.log" || status=$?
scripts/with-services.sh --sound pipewire --record-usage "$usage" \
  ctest --test-dir build --output-on-failure -L desktop --timeout 600 | tee "$usage/ctest-pipewire.log" || status=$?
scripts/check-packages.sh build "$usage" || status=1
# Root reads every file, so the unreadable-track test cannot run as root: that skip is expected.
unexpected=$(cat "$usage"/ctest*.log | sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' |
  grep -vxF 'UploadBody.PassesOnAnUnreadableTrack' || true)
if [ -n "$unexpected" ]; then
  echo "test.sh: these tests skipped; what they need is missing:" >&2
  echo "$unexpected" >&2
  status=1
fi
exit "$status"
