/*
 * Builds and parses the message envelope and the routing header on top of the record-stream writer
 * and reader. WriteEnvelope and WriteEnvelopeHead share WriteHead, so the head bytes are the same
 * whether the body follows at once or is sent apart. ReadEnvelope reads only a bounded prefix
 * through a stream and then copies the body once, straight from the payload. Every failure reaches
 * the caller as EQxException. StartsWithRedirectHeader looks ahead without moving the stream.
 */
#include "core/envelope.h"

#include <algorithm>
#include <cstddef>
#include <exception>

#include "core/actions.h"

namespace qx
{

namespace
{

void WriteHead(ValueWriter& writer, std::int32_t seq_no, std::int32_t action, std::size_t body_size)
{
    writer.WriteSignature();
    writer.WriteInteger(EnvelopeVersion);
    writer.WriteInteger(seq_no);
    writer.WriteInteger(action);
    // The cast makes BodySize a 64-bit value, which ReadEnvelope reads back with ReadInt64.
    writer.WriteInteger(static_cast<std::int64_t>(body_size));
}

} // namespace

std::vector<std::uint8_t> WriteEnvelope(std::int32_t seq_no, std::int32_t action, std::span<std::uint8_t const> body)
{
    MemoryStream stream;
    ValueWriter writer(stream);
    WriteHead(writer, seq_no, action, body.size());
    writer.Write(body);
    return stream.Bytes();
}

std::vector<std::uint8_t> WriteEnvelopeHead(std::int32_t seq_no, std::int32_t action, std::size_t body_size)
{
    MemoryStream stream;
    ValueWriter writer(stream);
    WriteHead(writer, seq_no, action, body_size);
    return stream.Bytes();
}

std::optional<Envelope> ReadEnvelope(std::span<std::uint8_t const> payload)
{
    // A frame without a message gives nothing here instead of a read error.
    if (payload.empty())
    {
        return std::nullopt;
    }
    try
    {
        // The values before the body take at most MaxEnvelopeHeadSize bytes; only they are read
        // through a stream, so the body is copied once, straight from the payload.
        MemoryStream head(std::vector<std::uint8_t>(
            payload.begin(),
            payload.begin() + static_cast<std::ptrdiff_t>(std::min(payload.size(), MaxEnvelopeHeadSize))));
        ValueReader reader(head);
        reader.ReadSignature();
        reader.ReadInteger(); // version, ignored
        Envelope envelope;
        envelope.SeqNo = reader.ReadInteger();
        envelope.Action = reader.ReadInteger();
        std::int64_t const body_size = reader.ReadInt64();
        // A size that the payload does not hold is a malformed message, not a short body.
        std::size_t const remaining = payload.size() - reader.Position();
        if (body_size < 0 || static_cast<std::uint64_t>(body_size) > remaining)
        {
            throw EQxException(StreamReadErrorText);
        }
        auto const body = payload.subspan(reader.Position(), static_cast<std::size_t>(body_size));
        envelope.Body = MemoryStream(std::vector<std::uint8_t>(body.begin(), body.end()));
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
    // The record's version of -1 is what StartsWithRedirectHeader tests for.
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

bool StartsWithRedirectHeader(MemoryStream& stream)
{
    // | -1 | QXTAG_VERSION -1 | ...
    auto const start = stream.Position();
    bool header = false;
    try
    {
        // Three integers are read. A stream too short for them throws, which counts as no header.
        ValueReader reader{ stream };
        header = reader.ReadInteger() == -1 && reader.ReadInteger() == QXTAG_VERSION &&
            reader.ReadInteger() == RedirectHeaderVersion;
    }
    catch (EQxException const&)
    {
        header = false;
    }
    // The stream is put back in every case, so the caller reads the header or the message from
    // where it stood.
    stream.Seek(start);
    return header;
}

} // namespace qx
