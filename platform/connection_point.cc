/*
 * Implements the one-sink connection point and the list that finds a point by its event interface.
 * Advise and Unadvise hold change_mutex_ across both the change and the SinkChanged notice, while
 * mutex_ guards only sink_ and cookie_. Sink and Fire therefore take just mutex_, and Fire invokes
 * the sink outside every lock. Disconnect takes both locks and sends no notice.
 */
#include "platform/connection_point.h"

#include <utility>

namespace qx::platform
{

SingleSinkConnectionPoint::SingleSinkConnectionPoint(Guid event_iid, SinkChanged sink_changed)
    : event_iid_(event_iid)
    , sink_changed_(std::move(sink_changed))
{
}

HResult SingleSinkConnectionPoint::GetConnectionInterface(Guid* iid)
{
    if (iid == nullptr)
    {
        return E_POINTER;
    }
    *iid = event_iid_;
    return S_OK;
}

HResult SingleSinkConnectionPoint::Advise(IUnknown* sink, std::uint32_t* cookie)
{
    if (cookie == nullptr)
    {
        return E_POINTER;
    }
    *cookie = 0;
    if (sink == nullptr)
    {
        return E_POINTER;
    }
    // The event interface is dispatch-only: whatever answers for it is called through IDispatch.
    void* raw = nullptr;
    if (Failed(sink->QueryInterface(event_iid_, &raw)) || raw == nullptr)
    {
        return CONNECT_E_CANNOTCONNECT;
    }
    auto const events = ComPtr<IDispatch>::Attach(static_cast<IDispatch*>(raw));
    std::scoped_lock change{ change_mutex_ };
    {
        std::scoped_lock lock{ mutex_ };
        if (sink_)
        {
            return CONNECT_E_ADVISELIMIT;
        }
        // With last_cookie_ at 0xFFFFFFFF the increment below wraps to 0, so it increments again
        // and the cookie is 1.
        sink_ = events;
        // Cookies are never 0 and not reused soon, so a stale cookie cannot end a later connection.
        cookie_ = ++last_cookie_ == 0 ? ++last_cookie_ : last_cookie_;
        *cookie = cookie_;
    }
    // The notice runs after mutex_ is released but while change_mutex_ is still held: a callback
    // that reads Sink or fires does not deadlock, and notices keep the order of the changes.
    if (sink_changed_)
    {
        sink_changed_(events);
    }
    return S_OK;
}

HResult SingleSinkConnectionPoint::Unadvise(std::uint32_t cookie)
{
    // Declared before the locks, so the dropped sink's reference is released only after both locks
    // are.
    ComPtr<IDispatch> gone;
    std::scoped_lock change{ change_mutex_ };
    {
        std::scoped_lock lock{ mutex_ };
        // Cookie 0 never names a connection, so it is refused even when nothing is connected and
        // cookie_ is 0.
        if (cookie == 0 || cookie != cookie_)
        {
            return CONNECT_E_NOCONNECTION;
        }
        gone = std::exchange(sink_, nullptr);
        cookie_ = 0;
    }
    if (sink_changed_)
    {
        sink_changed_(nullptr);
    }
    return S_OK;
}

ComPtr<IDispatch> SingleSinkConnectionPoint::Sink() const
{
    std::scoped_lock lock{ mutex_ };
    return sink_;
}

HResult SingleSinkConnectionPoint::Fire(DispId id, std::span<Variant const> args)
{
    // A copy taken under the lock keeps the sink alive through Invoke even if Unadvise runs
    // meanwhile.
    ComPtr<IDispatch> const sink = Sink();
    if (!sink)
    {
        return S_FALSE;
    }
    return sink->Invoke(id, DispatchMethod, args, nullptr);
}

void SingleSinkConnectionPoint::Disconnect()
{
    ComPtr<IDispatch> gone;
    std::scoped_lock lock{ change_mutex_, mutex_ };
    gone = std::exchange(sink_, nullptr);
    cookie_ = 0;
}

void ConnectionPoints::Add(ComPtr<SingleSinkConnectionPoint> point)
{
    points_.push_back(std::move(point));
}

HResult ConnectionPoints::Find(Guid const& iid, IConnectionPoint** point) const
{
    if (point == nullptr)
    {
        return E_POINTER;
    }
    *point = nullptr;
    for (auto const& candidate : points_)
    {
        Guid candidate_iid;
        if (Succeeded(candidate->GetConnectionInterface(&candidate_iid)) && candidate_iid == iid)
        {
            // The out pointer carries its own added reference for the caller.
            candidate->AddRef();
            *point = candidate.Get();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

void ConnectionPoints::DisconnectAll()
{
    for (auto const& point : points_)
    {
        point->Disconnect();
    }
}

} // namespace qx::platform
