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
    context-remote-folder context-two-items \
    wizard-welcome wizard-add-vaskfolder wizard-folder-to-share wizard-security-1 wizard-security-2 \
    wizard-name wizard-source-address wizard-selecting-source wizard-join-security-1 \
    wizard-join-security-2 wizard-share-local-folder wizard-join-name \
    preferences-start-options preferences-peer-to-peer preferences-music \
    preferences-owned-general preferences-owned-directory-servers preferences-owned-home-path \
    preferences-owned-browse-access preferences-owned-collaboration-access \
    preferences-owned-access-list preferences-owned-workflow \
    preferences-joined-general preferences-joined-directory-servers preferences-joined-home-path \
    preferences-joined-browse-access preferences-joined-collaboration-access \
    preferences-joined-workflow machine-id-form save-changes; do
    if [ ! -s "$out/explorer-$name.png" ]; then
        echo "missing: explorer-$name.png" >&2
        exit 1
    fi
done
