#!/usr/bin/env bash
# Makes the pictures of QxServer's windows in docs/screenshots/ (the log window, the tray menu,
# the two prompts, the proxy dialog and the About box) and of QxExplorer's (explorer-*.png: the
# splash window, the root, a folder in each view, the details view with every column, its header
# menu, an info tip, the film strip and its preview turned, the Switch View menu, the menus, the
# Back history, "Login", "Confirm password", every page of the wizard, the preferences' pages for
# an owned and a joined folder with the access list, "Add/Modify Remote Computer", "Save changes",
# an error box and the context menu of shared items): builds qxscreens and qxexplorer_screens if
# needed
# and runs them on a virtual X display. They use temporary homes of their own and start no
# service; the explorer's folders are sample data.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=build/screens
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQX_TESTS=OFF
cmake --build "$build" -j "${QX_JOBS:-$(nproc)}" --target qxscreens qxexplorer_screens

xvfb-run -a -s "-screen 0 1280x800x24" "$build/tools/qxscreens" docs/screenshots
xvfb-run -a -s "-screen 0 1280x800x24" "$build/tools/qxexplorer_screens" docs/screenshots
