#!/usr/bin/env bash
# Builds in release mode, then runs the benchmarks under bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build-release BUILD_TYPE=Release CMAKE_OPTIONS=-DRECORDER_BENCHMARKS=ON scripts/build.sh
for bench in build-release/bench/*_bench; do
  echo "== $(basename "$bench")"
  # The video benchmark's Wayland row needs the Wayland session, which needs PipeWire.
  services=()
  [ "$(basename "$bench")" = video_bench ] && services=(--sound pipewire --wayland)
  scripts/with-services.sh "${services[@]}" "$bench" "$@"
done
