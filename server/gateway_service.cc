/*
 * Wraps a TQxGateway as a monitor service: the adapter builds the gateway's settings once from the
 * options and GetGlobalId, then passes activation and port changes straight through. The settings'
 * log callback cannot be replaced later, so it captures a shared LogForwarder, and SetLog swaps
 * the function held inside that forwarder.
 */
#include "server/gateway_service.h"

#include <mutex>
#include <utility>

#include "core/shellutils.h"

namespace qx
{

namespace
{

// The gateway's log callback is fixed at its creation; this lets the monitor take it back.
class LogForwarder
{
public:
    explicit LogForwarder(ServiceLogFunction log)
        : log_(std::move(log))
    {
    }

    void Write(int level, std::string_view text)
    {
        // The lock is held while the log runs, so Set waits for a line in progress; once
        // Set(nullptr) returns, no further line is written.
        std::scoped_lock lock{ mutex_ };
        if (log_)
        {
            log_(level, text);
        }
    }

    void Set(ServiceLogFunction log)
    {
        std::scoped_lock lock{ mutex_ };
        log_ = std::move(log);
    }

private:
    std::mutex mutex_;
    ServiceLogFunction log_;
};

class GatewayAdapter final : public GatewayService
{
public:
    GatewayAdapter(ServiceLogFunction log, GatewayServiceOptions const& options)
        : forwarder_(std::make_shared<LogForwarder>(std::move(log)))
        , gateway_(MakeSettings(forwarder_, options))
    {
    }

    bool Active() const override
    {
        return gateway_.Active();
    }

    void SetActive(bool active) override
    {
        gateway_.SetActive(active);
    }

    void SetLog(ServiceLogFunction log) override
    {
        forwarder_->Set(std::move(log));
    }

    void SetPort(std::int32_t port) override
    {
        gateway_.SetPort(port);
    }

private:
    static GatewaySettings MakeSettings(
        std::shared_ptr<LogForwarder> const& forwarder,
        GatewayServiceOptions const& options)
    {
        GatewaySettings settings;
        settings.MachineID = GetGlobalId();
        settings.Timings = options.Timings;
        settings.LogLevel = options.LogLevel;
        settings.ListenAddress = options.ListenAddress;
        // The lambda holds its own shared pointer, so the forwarder lives as long as the gateway
        // keeps this callback.
        settings.OnLog = [forwarder](int level, std::string_view text)
        {
            forwarder->Write(level, text);
        };
        return settings;
    }

    // Declared before gateway_ so it is initialised first; MakeSettings in the constructor reads
    // it, and swapping the two fields would hand the lambda a null pointer.
    std::shared_ptr<LogForwarder> forwarder_;
    TQxGateway gateway_;
};

} // namespace

std::unique_ptr<GatewayService> MakeGatewayService(ServiceLogFunction log, GatewayServiceOptions const& options)
{
    return std::make_unique<GatewayAdapter>(std::move(log), options);
}

} // namespace qx
