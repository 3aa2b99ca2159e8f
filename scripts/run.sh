#!/usr/bin/env bash
# Builds, then starts the application from the build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
exec build/bundle/bin/recorder-vantilmore "$@"
