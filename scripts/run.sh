#!/usr/bin/env bash
# Installs the dependencies, builds the ferrylink tool (optimised) and runs it with the given
# arguments, e.g. scripts/run.sh examples/ferrylink.toml
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# The first run builds for several minutes. On a terminal the build shows its progress there;
# otherwise it stays quiet. Either way a failure shows the build's log.
mkdir -p build
log=build/release.log
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYLINK_TESTS=OFF >"$log" 2>&1 ||
  { cat "$log" >&2; exit 1; }
if [ -t 2 ]; then
  [ -x build/release/src/ferrylink ] ||
    echo "Building ferrylink in build/release (the first build takes several minutes)..." >&2
  # Ninja's one-line progress needs a terminal on its standard output.
  cmake --build build/release -j"$(nproc)" --target ferrylink >&2
else
  cmake --build build/release -j"$(nproc)" --target ferrylink >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }
fi
exec ./build/release/src/ferrylink "$@"
