// The gateway (TQxGateway) as one of the monitor's services.
#pragma once

#include <memory>
#include <string>

#include "server/gateway.h"
#include "server/monitor.h"

namespace qx
{

// What the program or a test sets for the gateway besides its log.
struct GatewayServiceOptions
{
    // Lines above this level are not even formatted (the monitor's Debug).
    int LogLevel = 9;
    // Empty: every local address (peers on other machines connect).
    std::string ListenAddress;
    GatewayTimings Timings{};
};

// A gateway on this machine's MachineID (GetGlobalId, which throws EAbort when it cannot be had),
// not listening yet. Its lines go to Log until SetLog(nullptr); a line being written when the log
// is cleared is finished first, and none follows.
std::unique_ptr<GatewayService> MakeGatewayService(ServiceLogFunction log, GatewayServiceOptions const& options = {});

} // namespace qx
