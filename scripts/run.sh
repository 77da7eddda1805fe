#!/usr/bin/env bash
# Installs what is needed, builds QxServer, registers it with the session bus (so that a call to
# com.harlund.VaskFolders.QxServer starts it) and runs it in the foreground until it is closed,
# Ctrl+C, or the end of the session. Without a display it runs on Qt's offscreen platform; without
# a session bus it gets a bus of its own for this run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target qxserver

program="$(pwd)/$build/server/qxserver"
"$program" --regserver

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
fi

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/bus" ]; then
    exec dbus-run-session -- "$program" "$@"
fi
exec "$program" "$@"
