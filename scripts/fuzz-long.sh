#!/usr/bin/env bash
# Longer fuzz runs of the wire-format parsers than the test suite's: SECONDS per target
# (default 1800). Uses the same build directory rules as tests/fuzz/run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash tests/fuzz/run.sh "${1:-1800}"
