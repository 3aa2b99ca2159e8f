#!/usr/bin/env bash
# Builds the portable core (model/, async/, controller/, the capture logic, the analysis client
# and the analysis server's logic) with clang and libc++, macOS's toolchain, into build-libcxx/,
# then runs its unit tests. None of the desktop's libraries is built or linked. Each file compiles
# alone, so one that leans on another's includes is found.
#
# Debian's libc++ is unpacked into the build folder rather than installed: installing it takes
# LLVM's libunwind, which replaces the one GStreamer's development files need.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
dir=${BUILD_DIR:-build-libcxx}
runtime=$PWD/$dir/libcxx
llvm=$runtime/usr/lib/llvm-14
if [ ! -e "$llvm/include/c++/v1/vector" ]; then
  debs=$(mktemp -d)
  packages=(libc++-14-dev libc++1-14 libc++abi-14-dev libc++abi1-14 libunwind-14 libunwind-14-dev)
  (cd "$debs" && { apt-get download "${packages[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq && apt-get download "${packages[@]}" >/dev/null; }; })
  mkdir -p "$runtime"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$runtime"; done
  rm -rf "$debs"
fi
compile="-nostdinc++ -isystem $llvm/include/c++/v1 -isystem $llvm/include"
link="-stdlib=libc++ -L$llvm/lib -Wl,-rpath,$llvm/lib"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$compile" \
  -DCMAKE_EXE_LINKER_FLAGS="$link" -DCMAKE_SHARED_LINKER_FLAGS="$link" \
  -DRECORDER_PORTABLE_CORE=ON -DCMAKE_UNITY_BUILD=OFF >/dev/null
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure -j2 --timeout 600
