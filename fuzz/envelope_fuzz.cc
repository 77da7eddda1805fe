// Message envelopes and routing headers from arbitrary frame payloads. Only EQxException may come
// out of the readers; whatever reads must write back and read again to the same message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/envelope.h"

namespace
{

using qx::EQxException;
using qx::MemoryStream;

// The routing header at the body's position, written back and read again.
void CheckRedirectHeader(MemoryStream& body)
{
    qx::RedirectHeader header;
    try
    {
        header = qx::ReadRedirectHeader(body);
    }
    catch (EQxException const&)
    {
        return;
    }
    if (body.Position() > body.Size())
    {
        __builtin_trap();
    }
    MemoryStream again;
    qx::WriteRedirectHeader(header.MachineID, header.ReferenceID, again);
    again.Seek(0);
    if (qx::ReadRedirectHeader(again) != header || again.Remaining() != 0)
    {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<std::uint8_t const> const payload(data, size);

    std::optional<qx::Envelope> envelope;
    try
    {
        envelope = qx::ReadEnvelope(payload);
    }
    catch (EQxException const&)
    {
    }
    if (envelope)
    {
        if (envelope->Body.Position() != 0 || envelope->Body.Size() > size)
        {
            __builtin_trap();
        }
        auto const written = qx::WriteEnvelope(envelope->SeqNo, envelope->Action, envelope->Body.Bytes());
        auto const again = qx::ReadEnvelope(written);
        if (!again || again->SeqNo != envelope->SeqNo || again->Action != envelope->Action ||
            again->Body.Bytes() != envelope->Body.Bytes())
        {
            __builtin_trap();
        }
        // A relayed message: the routing header leads the body.
        CheckRedirectHeader(envelope->Body);
    }

    // The payload itself as a body that starts with a routing header.
    MemoryStream body(std::vector<std::uint8_t>(payload.begin(), payload.end()));
    CheckRedirectHeader(body);
    return 0;
}
