/*
 * Connects a monitor client to a gateway as a SERVER-side owner whose file requests go to a file
 * sending, then waits for the gateway's acknowledgement.
 */
#include "tests/server/file_sending_owner.h"

#include "tests/support/wait_for.h"

namespace qx::test
{

bool ConnectFileOwner(TQxMonitorClient& owner, std::int32_t port, TQxFileSending& sending)
{
    owner.SetShareHost("127.0.0.1");
    owner.SetPort(port);
    owner.SetOnNotify(
        [&sending](
            TQxClient& session,
            std::int32_t seq_no,
            platform::TDateTime,
            MemoryStream* body,
            std::int32_t action)
        {
            // Other actions and notifications without a body are ignored; the lambda holds the
            // sending by reference.
            if (action == ACTION_RECEIVE_FILE && body)
            {
                sending.ClientACTION_RECEIVE_FILE(session, seq_no, *body);
            }
        });
    owner.Connect();
    // Identified once the gateway's acknowledgement of the announcement was read.
    return owner.GetActive() && WaitFor([&] { return !owner.State().CheckSessionID; });
}

} // namespace qx::test
