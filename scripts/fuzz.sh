#!/usr/bin/env bash
# Builds the fuzz targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer into
# build-fuzz/, then runs each for the given seconds (60 by default), one after the other.
# Each target starts from its seeds (fuzz/seeds/<name>) and keeps what it learns in
# build-fuzz/corpus/<name>; a finding is left as build-fuzz/findings/<name>/crash-*.
# Names after the seconds (call_file, page_message…) run only those targets.
# FUZZ_JOBS=N runs N targets at a time. build-fuzz/fuzz-runs.tsv keeps one line per target run
# (time, target, wall seconds, CPU seconds, executions, exit status).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
scripts/setup.sh
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRECORDER_FUZZ=ON -DRECORDER_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS="$flags" \
  ${CMAKE_OPTIONS:-} >/dev/null
cmake --build build-fuzz --target fuzz_targets

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
run() {
  local target=$1 name
  name=$(basename "$target" _fuzz)
  mkdir -p "build-fuzz/corpus/$name" "build-fuzz/findings/$name"
  # -rss_limit_mb stays under what a shared machine can give; -max_len lets long texts in.
  local status=0 TIMEFORMAT='%0R %0U %0S'
  # CPU time says how much fuzzing a run did on a shared machine; wall time alone does not.
  { time "$target" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
    -artifact_prefix="build-fuzz/findings/$name/" -print_final_stats=1 \
    "build-fuzz/corpus/$name" "fuzz/seeds/$name" >"build-fuzz/findings/$name/log" 2>&1 || status=$?; } \
    2>"build-fuzz/findings/$name/time"
  local runs wall user system cpu
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/findings/$name/log" | grep -o '[0-9]*$' || echo '?')
  read -r wall user system <"build-fuzz/findings/$name/time"
  cpu=$((user + system))
  # One line per run, kept beside the corpus: the fuzzing a machine has done, target by target.
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%FT%TZ)" "$name" "$wall" "$cpu" "$runs" "$status" >>build-fuzz/fuzz-runs.tsv
  if [ $status -eq 0 ]; then echo "$name: ${wall}s (${cpu}s of CPU), $runs runs, nothing found"
  else echo "$name: FOUND a fault (status $status), see build-fuzz/findings/$name/"; tail -30 "build-fuzz/findings/$name/log"; fi
  return $status
}
failed=0
pids=()
targets=(build-fuzz/fuzz/*_fuzz)
if (($#)); then targets=("${@/#/build-fuzz/fuzz/}"); targets=("${targets[@]/%/_fuzz}"); fi
for target in "${targets[@]}"; do
  [ -x "$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
  run "$target" &
  pids+=($!)
  if ((${#pids[@]} >= ${FUZZ_JOBS:-1})); then wait "${pids[0]}" || failed=1; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit $failed
