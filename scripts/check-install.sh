#!/usr/bin/env bash
# scripts/check-install.sh BUILD_DIR: installs the build into a temporary prefix and runs the
# installed program from there, as a user who put it on the PATH would: it must start (find what
# it links) and answer a refused command line with the usage and exit status 255. The prefix is
# removed again in every case.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
prefix=$(mktemp -d /tmp/brenx-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
output=$(env -i PATH="$prefix/bin:/usr/bin:/bin" brenx --help 2>&1) || status=$?
if [ "$status" -ne 255 ] || ! grep -q '^Usage:$' <<<"$output"; then
    echo "check-install: the installed brenx gave status $status:" >&2
    echo "$output" >&2
    exit 1
fi
echo "check-install: the installed brenx runs (usage, status 255)"
