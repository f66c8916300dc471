#!/bin/sh
# Builds the libFuzzer targets under fuzz/ with clang (address and
# undefined-behaviour sanitizers) and runs each for a bounded time, starting
# from the committed seeds in fuzz/corpus/<target>/. New inputs it finds stay
# in build-fuzz/corpus/<target>/, so repeated runs go on from there; a crash
# leaves its input in build-fuzz/artifacts/ and fails the script.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]      (default 30)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
cd "$root"
scripts/install-deps.sh clang libclang-rt-14-dev

build="$root/build-fuzz"
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 >/dev/null
mkdir -p "$build/artifacts"

status=0
summary=""
for target in $(ls fuzz/corpus); do
  mkdir -p "$build/corpus/$target"
  log="$build/$target.log"
  if "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
       "$build/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    result=clean
  else
    result=FAILED
    status=1
    tail -40 "$log"
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  line="fuzz_$target: ${runs:-?} executions in ${seconds} s, $result"
  echo "$line"
  summary="$summary$line
"
done
printf '%s' "$summary" >"$build/summary.txt"
exit $status
