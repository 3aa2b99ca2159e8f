#!/usr/bin/env bash
# Builds, then runs every test with its own X server and PulseAudio daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
scripts/with-services.sh ctest --test-dir build --output-on-failure -j2 --timeout 600
