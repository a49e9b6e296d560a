#!/usr/bin/env bash
# Installs the dependencies, builds brenx and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENX_TESTS=OFF -DBRENX_BENCH=OFF >/dev/null
exec ./build/release/linux-cli/brenx "$@"
