#!/usr/bin/env bash
# scripts/run.sh [brenx arguments...]: installs the dependencies and builds brenx.
# With arguments it then becomes brenx with them (the same exit status, signals and terminal), so
# that "bash scripts/run.sh edit FILE" is "brenx edit FILE" without an install. Without, it also
# builds the test relay and runs the demo: a small brenx network in network namespaces of its
# own (scripts/demo.sh), removed again when it ends.
set -euo pipefail
# The program runs in the caller's folder, where a relative conf-file path is meant.
caller=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/brenx-ccache}
targets=(brenx)
[ $# -eq 0 ] && targets+=(brenx_test_relay)
# The same options as the test command's build in the same folder, so neither undoes the other.
# Progress goes to standard error: with arguments, standard output is the program's alone.
echo "run: building ${targets[*]} (the first build takes a few minutes)" >&2
mkdir -p build/release
log=build/release/run-build.log
if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENX_TESTS=ON \
    -DBRENX_BENCH=ON && cmake --build build/release -j "$(nproc)" --target "${targets[@]}"; } \
    >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "run: the build failed; the whole output is in $log" >&2
    exit 1
fi
if [ $# -gt 0 ]; then
    cd "$caller"
    exec "$root/build/release/linux-cli/brenx" "$@"
fi
exec bash scripts/demo.sh build/release
