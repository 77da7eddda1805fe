#include "core/envelope.h"

#include <exception>

#include "core/actions.h"

namespace qx
{

std::vector<std::uint8_t> WriteEnvelope(std::int32_t seq_no, std::int32_t action, std::span<std::uint8_t const> body)
{
    MemoryStream stream;
    ValueWriter writer(stream);
    writer.WriteSignature();
    writer.WriteInteger(EnvelopeVersion);
    writer.WriteInteger(seq_no);
    writer.WriteInteger(action);
    writer.WriteInteger(static_cast<std::int64_t>(body.size()));
    writer.Write(body);
    return stream.Bytes();
}

std::optional<Envelope> ReadEnvelope(std::span<std::uint8_t const> payload)
{
    if (payload.empty())
    {
        return std::nullopt;
    }
    try
    {
        MemoryStream stream(std::vector<std::uint8_t>(payload.begin(), payload.end()));
        ValueReader reader(stream);
        reader.ReadSignature();
        reader.ReadInteger(); // version, ignored
        Envelope envelope;
        envelope.SeqNo = reader.ReadInteger();
        envelope.Action = reader.ReadInteger();
        // ReadBytes rejects a negative size or one beyond the payload before it allocates.
        std::int64_t const body_size = reader.ReadInt64();
        if (body_size != 0)
        {
            envelope.Body = MemoryStream(reader.ReadBytes(body_size));
        }
        return envelope;
    }
    catch (EQxException const&)
    {
        throw;
    }
    catch (std::exception const& e)
    {
        throw EQxException(e.what());
    }
}

void WriteRedirectHeader(std::string_view machine_id, std::int32_t reference_id, MemoryStream& stream)
{
    ValueWriter writer(stream);
    BeginRecord(writer, RedirectHeaderVersion);
    writer.WriteInteger(QXTAG_MACHINEID);
    writer.WriteString(machine_id);
    writer.WriteInteger(QXTAG_REFERENCEID);
    writer.WriteInteger(reference_id);
    EndRecord(writer);
}

RedirectHeader ReadRedirectHeader(MemoryStream& stream)
{
    RedirectHeader header;
    ReadRecord(
        stream,
        [&](ValueReader& reader, std::int32_t key)
        {
            switch (key)
            {
            case QXTAG_MACHINEID:
                header.MachineID = reader.ReadString();
                return true;
            case QXTAG_REFERENCEID:
                header.ReferenceID = reader.ReadInteger();
                return true;
            default:
                return false;
            }
        });
    return header;
}

} // namespace qx
