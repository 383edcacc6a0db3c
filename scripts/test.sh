#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
# Paths relative to the checkout, so a clone in another folder reuses the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# The cache lives beside other work on a shared disk: keep it bounded.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERRYLINK_SANITIZE=ON -DFERRYLINK_BENCH=OFF
cmake --build build/ci -j"$jobs"
export NODE_PATH=${NODE_PATH:-${FERRYLINK_NODE_DIR:-$HOME/.cache/ferrylink/node}/node_modules}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
ctest --test-dir build/ci --output-on-failure -j"$jobs" --timeout 600 "$@"
