#!/usr/bin/env bash
# Makes the pictures of QxServer's windows in docs/screenshots/ (the log window, the tray menu,
# the two prompts, the proxy dialog and the About box): builds qxscreens if needed and runs it on
# a virtual X display. It uses a temporary home of its own and starts no service.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=build/screens
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_TESTS=OFF
cmake --build "$build" -j "${QX_JOBS:-$(nproc)}" --target qxscreens

xvfb-run -a -s "-screen 0 1280x800x24" "$build/tools/qxscreens" docs/screenshots
