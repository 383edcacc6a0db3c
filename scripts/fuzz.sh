#!/usr/bin/env bash
# Builds the fuzz targets (webrtc/<layer>/fuzz/*_fuzz.cpp and the tool's src/fuzz/*_fuzz.cpp) with clang 16 and libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for a while on a copy of its seed
# corpus. The regular test build already replays every seed corpus; this looks for new inputs.
#
#   scripts/fuzz.sh [seconds per target (60)] [target name pattern (all)] [executions (no limit)]
#
# A run ends after the given seconds or the given number of executions, whichever comes first
# (0 seconds: only the executions bound). FUZZ_WORK (default build/fuzz) holds the grown corpora
# (corpus/<target>), new crashes (artifacts/) and each run's full log (logs/<target>.log); point
# it outside the tree (e.g. /tmp) and delete it afterwards. A unit that takes more than
# FUZZ_TIMEOUT seconds (30) is reported as a crash. Needs clang-16 and libclang-rt-16-dev
# (installed here on first use). Fuzz targets compile file by file (the test build compiles each
# target as one unit), which also shows a source that leans on another's includes or names.
# Every target runs; the script then fails (exit 1, naming them) if any target's run failed: a
# crash, a leak, a timeout or an out-of-memory unit (its input is in artifacts/).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
pattern=${2:-}
runs=${3:-}
work=${FUZZ_WORK:-build/fuzz}
if ! command -v clang++-16 >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq clang-16 libclang-rt-16-dev
fi
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERRYLINK_FUZZ=ON -DFERRYLINK_UNITY=OFF -DFERRYLINK_TESTS=OFF -DFERRYLINK_BENCH=OFF -DFERRYLINK_SANITIZE=OFF \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
mkdir -p "$work/artifacts" "$work/logs"
limits=(-timeout="${FUZZ_TIMEOUT:-30}")
[ "$seconds" -gt 0 ] && limits+=(-max_total_time="$seconds")
[ -n "$runs" ] && limits+=(-runs="$runs")
failed=()
for src in webrtc/*/fuzz/*_fuzz.cpp src/fuzz/*_fuzz.cpp; do
  target=$(basename "$src" .cpp)
  case $src in
    src/*) bin=build/fuzz/src/$target ;;
    *) bin=build/fuzz/webrtc/$(basename "$(dirname "$(dirname "$src")")")/$target ;;
  esac
  [[ -z "$pattern" || "$target" == *$pattern* ]] || continue
  cmake --build build/fuzz -j4 --target "$target" >/dev/null
  corpus=$work/corpus/$target
  mkdir -p "$corpus"
  cp -n "$(dirname "$src")/corpus/$target"/* "$corpus"/ 2>/dev/null || true
  echo "== $target ($(uptime | sed 's/.*load/load/'))"
  status=0
  "$bin" "${limits[@]}" -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$corpus" \
    >"$work/logs/$target.log" 2>&1 || status=$?
  # -a: a crash's log can hold the input's bytes (NUL among them), which would make grep call the
  # whole log binary and print none of these lines.
  grep -a -E "^(stat::(number_of_executed_units|average_exec_per_sec|slowest_unit_time_sec|peak_rss_mb)|#[0-9]+[[:space:]]+DONE)|ERROR|SUMMARY" \
    "$work/logs/$target.log" || true
  if [ "$status" -ne 0 ]; then
    echo "!! $target failed (exit status $status; log $work/logs/$target.log)"
    failed+=("$target")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
