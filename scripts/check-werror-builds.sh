#!/usr/bin/env bash
# check-werror-builds.sh [TEST_SCRIPT]: every build that the test command makes treats warnings
# as errors, the sanitizer build included (its Debug flags and instrumentation bring warnings of
# their own that the normal build never sees).
set -euo pipefail
script=${1:-"$(dirname "$0")/test.sh"}
# Continuation lines joined, so that an option on the next line still counts.
builds=$(sed -e ':a' -e '/\\$/{N;s/\\\n//;ba' -e '}' "$script" | grep -E '^\s*bash scripts/build\.sh' || true)
if [ -z "$builds" ]; then
    echo "no build in $script" >&2
    exit 1
fi
status=0
while IFS= read -r line; do
    if ! grep -q -- '-DBRENX_WERROR=ON' <<<"$line"; then
        echo "without -DBRENX_WERROR=ON: $line" >&2
        status=1
    fi
done <<<"$builds"
exit $status
