#!/usr/bin/env bash
# Installs what is needed, builds QxServer, QxLib, QxExplorer and qxreg, registers QxServer with the
# session bus (so that a call to com.harlund.VaskFolders.QxServer starts it) and runs it in the
# foreground until it is closed, Ctrl+C, or the end of the session. With a display (DISPLAY or
# WAYLAND_DISPLAY set) QxExplorer opens beside it; it registers QxLib from the build on its first
# start and ends when its window is closed. Without a display QxServer runs alone on Qt's
# offscreen platform; without a session bus both get a bus of their own for this run, whose address
# it prints.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=build/run
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target qxserver qxexplorer qxreg

program="$(pwd)/$build/server/qxserver"
"$program" --regserver

explorer=""
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    explorer="$(pwd)/$build/explorer/qxexplorer"
else
    export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
fi

# QxExplorer (when there is one to start) in the background, then QxServer in the foreground. The
# explorer is started from a subshell that ends at once, so it is nobody's child here: QxServer,
# which takes this shell's place, would never reap it and leave it a zombie once it ended.
launch='if [ -n "$1" ]; then ( "$1" & ); fi; shift; exec "$@"'

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/run/user/$(id -u)}/bus" ]; then
    # A bus of this run's own: other shells reach QxServer only through its address.
    announce='printf "QxServer runs on a session bus of its own; in another shell, reach it with:\n    export DBUS_SESSION_BUS_ADDRESS=\x27%s\x27\n" "$DBUS_SESSION_BUS_ADDRESS"; '
    exec dbus-run-session -- bash -c "$announce$launch" run "$explorer" "$program" "$@"
fi
exec bash -c "$launch" run "$explorer" "$program" "$@"
