#!/usr/bin/env bash
# Builds the archive a seller unpacks, recorder-vantilmore-<version>-linux-x86_64.tar.gz:
# one folder holding the application's bundle, server/ (the analysis server and
# its commented serveur.ini) and the start script "Demarrer-le-serveur.command".
#
#   scripts/package.sh [--no-build] [output folder]
#
# Builds in release mode into build-release/ (or $BUILD_DIR) unless --no-build;
# the archive goes to the output folder (dist/ by default).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=true
if [ "${1:-}" = "--no-build" ]; then build=false; shift; fi
out=$(mkdir -p "${1:-$root/dist}" && cd "${1:-$root/dist}" && pwd)
dir=${BUILD_DIR:-$root/build-release}

if $build; then
  # What ships only: no tests, no benchmarks.
  BUILD_DIR=$dir BUILD_TYPE=Release CMAKE_OPTIONS="${CMAKE_OPTIONS:-} -DRECORDER_TESTS=OFF -DRECORDER_BENCHMARKS=OFF" \
    "$root/scripts/build.sh"
fi
version=$(sed -n 's/^Version=//p' "$dir/bundle/share/recorder-vantilmore/information.ini")
name="recorder-vantilmore-$version-linux-x86_64"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
folder="$stage/$name"
mkdir -p "$folder/server"
cmake --install "$dir" --prefix "$folder/recorder-vantilmore" >/dev/null
install -m 0755 "$dir/analysis_server/recorder-analysis-server" "$folder/server/"
install -m 0644 "$root/analysis_server/serveur.ini" "$folder/server/"
install -m 0755 "$root/analysis_server/Demarrer-le-serveur.command" "$folder/"
tar -C "$stage" -czf "$out/$name.tar.gz" "$name"
echo "$out/$name.tar.gz"
