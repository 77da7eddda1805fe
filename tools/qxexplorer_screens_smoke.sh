#!/bin/sh
# Runs qxexplorer_screens into a temporary folder and checks that it wrote every picture.
# Usage: qxexplorer_screens_smoke.sh <qxexplorer_screens>
set -eu
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$1" "$out"
for name in splash root large-icons small-icons list details details-columns header-menu tool-tip \
    thumbnails film-strip film-strip-rotated switch-view-menu menu-file menu-edit menu-view menu-help \
    back-history login confirm-password error \
    context-root context-attribute context-local-file context-remote-file context-download-to \
    context-remote-folder context-two-items; do
    if [ ! -s "$out/explorer-$name.png" ]; then
        echo "missing: explorer-$name.png" >&2
        exit 1
    fi
done
