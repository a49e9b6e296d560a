#!/usr/bin/env bash
# scripts/check-runpaths.sh BUILD_DIR: every program and shared library built in BUILD_DIR may
# look for libraries only in absolute folders or folders relative to itself ($ORIGIN). An empty
# or relative run path entry is resolved against the current folder, so whoever starts the
# program from a folder of their choosing could make it load their library (brenx runs as root).
set -euo pipefail
build=${1:?usage: check-runpaths.sh BUILD_DIR}
checked=0
bad=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    # Programs and shared objects only: object files and archives have no dynamic section.
    line=$(readelf -d "$file" 2>/dev/null | grep -E '\((RUNPATH|RPATH)\)' || true)
    checked=$((checked + 1))
    [ -n "$line" ] || continue
    paths=$(sed -E 's/.*\[(.*)\].*/\1/' <<<"$line")
    # Split on ':' keeping empty entries, which is what the loader does.
    IFS=: read -r -a entries <<<"$paths:"
    for entry in "${entries[@]}"; do
        case $entry in
            /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
            *)
                echo "check-runpaths: $file has run path [$paths] with the entry '$entry'" >&2
                bad=1
                ;;
        esac
    done
done < <(find "$build" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) \
    -not -path '*/CMakeFiles/*' -print0)
if [ "$checked" -eq 0 ]; then
    echo "check-runpaths: no programs or libraries found under $build" >&2
    exit 1
fi
[ "$bad" -eq 0 ] || exit 1
echo "check-runpaths: $checked files under $build, no empty or relative run path entries"
