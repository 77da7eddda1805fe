// The start of QxServer: the command line, the hand-over to a running instance, the monitor with
// its window, the Services object on the session bus, and the end on SIGTERM or SIGHUP.
#pragma once

namespace qx
{

// Runs the program and gives its exit code.
int RunQxServer(int argc, char** argv);

} // namespace qx
