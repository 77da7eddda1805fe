#!/bin/sh
# Runs qxscreens into a temporary folder and checks that it wrote every picture.
# Usage: qxscreens_smoke.sh <qxscreens>
set -eu
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$1" "$out"
for name in log-window tray-menu policy-prompt remote-prompt proxy-dialog about; do
    if [ ! -s "$out/$name.png" ]; then
        echo "missing: $name.png" >&2
        exit 1
    fi
done
