#!/usr/bin/env bash
# Runs the whole test suite: a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build, and bounded fuzz runs of the wire-format parsers.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/brenx-ccache}
# Paths inside the checkout are hashed relative to it, so a clone in another folder still hits.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=$(nproc)

echo "== normal build"
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENX_WERROR=ON
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== installed program and scripts/run.sh with arguments"
bash scripts/check-install.sh build/release
# run.sh with arguments becomes the program: a refused command line gives its usage and 255.
status=0
output=$(bash scripts/run.sh --help 2>/dev/null) || status=$?
if [ "$status" -ne 255 ] || ! grep -q '^Usage:$' <<<"$output"; then
    echo "scripts/run.sh --help gave status $status:" >&2
    echo "$output" >&2
    exit 1
fi

echo "== sanitizer build"
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DBRENX_SANITIZE=ON -DBRENX_BENCH=OFF \
    -DBRENX_WERROR=ON
ctest --test-dir build/asan --output-on-failure -j "$jobs"

if [ -f tests/fuzz/run.sh ]; then
    echo "== fuzzing"
    bash tests/fuzz/run.sh "${BRENX_FUZZ_SECONDS:-30}"
fi
