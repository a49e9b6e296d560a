#!/usr/bin/env bash
# Bounded fuzz runs of the wire-format parsers and the WireGuard engine's receive path: builds
# the libFuzzer targets with clang and runs each for SECONDS on a scratch copy of its seed corpus
# (the repository's corpus stays small).
# Fails when a target crashes, leaks, hangs or trips a sanitizer; the crashing input is kept in
# the build directory.
#   tests/fuzz/run.sh SECONDS        (build dir: $BRENX_FUZZ_BUILD_DIR, default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-30}
build=${BRENX_FUZZ_BUILD_DIR:-build/fuzz}
targets=(relay ip dns wg_decrypt)
# Target fuzz_NAME is built in $build/tests/fuzz; its seed corpus is tests/fuzz/corpus/NAME.

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DBRENX_FUZZ=ON -DBRENX_TESTS=ON \
    -DBRENX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$build/fuzz-crashes"
failed=0
for target in "${targets[@]}"; do
    corpus="$scratch/$target"
    mkdir -p "$corpus"
    seeds=tests/fuzz/corpus/$target
    if [ -d "$seeds" ]; then cp "$seeds"/* "$corpus"/; fi
    echo "== fuzz_$target for ${seconds}s"
    if ! "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 \
        -artifact_prefix="$build/fuzz-crashes/$target-" -print_final_stats=1 \
        "$corpus" >"$scratch/$target.log" 2>&1; then
        tail -n 60 "$scratch/$target.log"
        echo "fuzz_$target FAILED; inputs kept under $build/fuzz-crashes/"
        failed=1
    else
        grep -E '^stat::(number_of_executed_units|new_units_added)' "$scratch/$target.log" || true
    fi
done
exit "$failed"
