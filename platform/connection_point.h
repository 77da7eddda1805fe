// Outgoing (event) interfaces: the connection point a client advises its sink on, the container
// that finds a point by its interface, and the one-sink point that calls a dispatch-only event
// interface through Invoke.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "platform/com_base.h"
#include "platform/dispatch.h"

namespace qx::platform
{

struct IConnectionPoint : IUnknown
{
    static constexpr Guid Iid = MakeGuid("{B196B286-BAB4-101A-B69C-00AA00341D07}");
    using Base = IUnknown;

    virtual HResult GetConnectionInterface(Guid* iid) = 0;
    // Connects Sink (queried for the point's interface); Cookie names the connection for Unadvise.
    virtual HResult Advise(IUnknown* sink, std::uint32_t* cookie) = 0;
    virtual HResult Unadvise(std::uint32_t cookie) = 0;
};

struct IConnectionPointContainer : IUnknown
{
    static constexpr Guid Iid = MakeGuid("{B196B284-BAB4-101A-B69C-00AA00341D07}");
    using Base = IUnknown;

    // The point of the outgoing interface Iid; CONNECT_E_NOCONNECTION when the object has none.
    virtual HResult FindConnectionPoint(Guid const& iid, IConnectionPoint** point) = 0;
};

// A connection point for a dispatch-only event interface that takes one sink at a time: a second
// Advise is refused with CONNECT_E_ADVISELIMIT while one is connected, an Unadvise with a cookie
// that is not the connected one with CONNECT_E_NOCONNECTION. The sink is queried for the event
// interface and called through Invoke. Thread-safe: sink changes and their notices are serialised
// (so the notices arrive in the order of the changes), events are fired outside every lock.
class SingleSinkConnectionPoint final : public ComObject<IConnectionPoint>
{
public:
    // Told of the new sink after every Advise and Unadvise (null when the sink went). It may read
    // Sink or Fire but must not Advise or Unadvise.
    using SinkChanged = std::function<void(ComPtr<IDispatch> const& sink)>;

    explicit SingleSinkConnectionPoint(Guid event_iid, SinkChanged sink_changed = {});

    HResult GetConnectionInterface(Guid* iid) override;
    HResult Advise(IUnknown* sink, std::uint32_t* cookie) override;
    HResult Unadvise(std::uint32_t cookie) override;

    ComPtr<IDispatch> Sink() const;

    // Calls the connected sink's method Id with Args; S_FALSE without a sink, otherwise the
    // sink's result.
    HResult Fire(DispId id, std::span<Variant const> args = {});

    // Drops the sink without telling anyone: for an object that goes away.
    void Disconnect();

private:
    Guid const event_iid_;
    SinkChanged const sink_changed_;
    // Lock order: change_mutex_ (held across a change and its notice), then mutex_.
    std::mutex change_mutex_;
    mutable std::mutex mutex_;
    ComPtr<IDispatch> sink_;
    std::uint32_t cookie_ = 0; // 0 while no sink is connected
    std::uint32_t last_cookie_ = 0;
};

// The connection points of one object, for its IConnectionPointContainer::FindConnectionPoint.
class ConnectionPoints
{
public:
    void Add(ComPtr<SingleSinkConnectionPoint> point);

    HResult Find(Guid const& iid, IConnectionPoint** point) const;

    // Disconnects every point's sink: an object that ends breaks the links its sinks hold.
    void DisconnectAll();

private:
    std::vector<ComPtr<SingleSinkConnectionPoint>> points_;
};

} // namespace qx::platform
