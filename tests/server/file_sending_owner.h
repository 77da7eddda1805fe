// An owner machine as far as file requests go, for tests: its SERVER session at a gateway hands
// every ACTION_RECEIVE_FILE to a file sending, as the folder servers' notify handler does.
#pragma once

#include <cstdint>

#include "core/client.h"
#include "server/file_sending.h"

namespace qx::test
{

// Connects Owner to the gateway at 127.0.0.1:Port with its requests going to Sending (which
// must outlive the session's connection), and waits (bounded) until the gateway has
// identified it. False when it could not connect or was not identified in time.
bool ConnectFileOwner(TQxMonitorClient& owner, std::int32_t port, TQxFileSending& sending);

} // namespace qx::test
