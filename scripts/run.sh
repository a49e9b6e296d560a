#!/usr/bin/env bash
# Installs the dependencies, builds brenx with the test relay and runs the demo: a small brenx
# network in network namespaces of its own (scripts/demo.sh), removed again when it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/brenx-ccache}
# The same options as the test command's build in the same folder, so neither undoes the other;
# only the program and the test relay are built here.
echo "run: building brenx and the test relay (the first build takes a few minutes)"
mkdir -p build/release
log=build/release/run-build.log
if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENX_TESTS=ON \
    -DBRENX_BENCH=ON && cmake --build build/release -j "$(nproc)" --target brenx brenx_test_relay; } \
    >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "run: the build failed; the whole output is in $log" >&2
    exit 1
fi
exec bash scripts/demo.sh build/release
