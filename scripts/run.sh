#!/usr/bin/env bash
# Installs the dependencies, builds the ferrylink tool (optimised) and runs it with the given
# arguments, e.g. scripts/run.sh examples/ferrylink.toml
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYLINK_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target ferrylink >/dev/null
exec ./build/release/src/ferrylink "$@"
