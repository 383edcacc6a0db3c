#!/usr/bin/env bash
# Builds the fuzz targets (webrtc/<layer>/fuzz/*_fuzz.cpp and the tool's src/fuzz/*_fuzz.cpp) with clang 16 and libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for a while on a copy of its seed
# corpus. The regular test build already replays every seed corpus; this looks for new inputs.
#
#   scripts/fuzz.sh [seconds per target (60)] [target name pattern (all)]
#
# Needs clang-16 and libclang-rt-16-dev (installed here on first use). New crashes are left in
# build/fuzz/artifacts; interesting inputs stay in build/fuzz/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
pattern=${2:-}
if ! command -v clang++-16 >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq clang-16 libclang-rt-16-dev
fi
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFERRYLINK_FUZZ=ON -DFERRYLINK_TESTS=OFF -DFERRYLINK_BENCH=OFF -DFERRYLINK_SANITIZE=OFF \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null
mkdir -p build/fuzz/artifacts
for src in webrtc/*/fuzz/*_fuzz.cpp src/fuzz/*_fuzz.cpp; do
  target=$(basename "$src" .cpp)
  case $src in
    src/*) bin=build/fuzz/src/$target ;;
    *) bin=build/fuzz/webrtc/$(basename "$(dirname "$(dirname "$src")")")/$target ;;
  esac
  [[ -z "$pattern" || "$target" == *$pattern* ]] || continue
  cmake --build build/fuzz --target "$target" >/dev/null
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  cp -n "$(dirname "$src")/corpus/$target"/* "$corpus"/ 2>/dev/null || true
  echo "== $target"
  "$bin" -max_total_time="$seconds" \
    -artifact_prefix=build/fuzz/artifacts/ -print_final_stats=1 "$corpus" 2>&1 |
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+[[:space:]]+DONE)|ERROR|SUMMARY" || true
done
