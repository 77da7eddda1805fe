// Record stream from arbitrary bytes: records with known keys of every value type, blobs and
// nested records, then value skipping and every typed read. Only EQxException may come out
// of the readers; anything else (or a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/record_stream.h"

namespace
{

using qx::EQxException;
using qx::MemoryStream;
using qx::ValueReader;

struct Fields
{
    std::int32_t Integer = 0;
    std::int64_t Wide = 0;
    std::string Text;
    bool Flag = false;
    double Float = 0;
    double Date = 0;
};

// An action-style record: a few known keys, a nested record under key 110, blobs collected.
void ReadActionRecords(std::vector<std::uint8_t> const& data)
{
    MemoryStream source(data);
    MemoryStream blobs;
    Fields fields;
    qx::RecordKeyHandler on_key;
    on_key = [&](ValueReader& reader, std::int32_t key)
    {
        switch (key)
        {
        case 100:
            fields.Integer = reader.ReadInteger();
            return true;
        case 102:
            fields.Text = reader.ReadString();
            return true;
        case 103:
            fields.Flag = reader.ReadBoolean();
            return true;
        case 104:
            fields.Float = reader.ReadFloat();
            return true;
        case 105:
            fields.Date = reader.ReadDate();
            return true;
        case 106:
            fields.Wide = reader.ReadInt64();
            return true;
        case 110:
            qx::ReadRecordKeys(reader, qx::ActionKeySpace, on_key);
            return true;
        default:
            return false;
        }
    };
    // Records one after the other, as an acknowledgement and its detail record come.
    for (int i = 0; i < 4 && source.Remaining() > 0; ++i)
    {
        std::size_t const before = source.Position();
        try
        {
            qx::ReadRecord(source, blobs, on_key);
        }
        catch (EQxException const&)
        {
            return;
        }
        if (source.Position() <= before || blobs.Position() != 0)
        {
            __builtin_trap(); // a record that consumed nothing, or a target left unrewound
        }
    }
}

// A file-list-style record, read on a given reader with the file key space.
void ReadFileRecord(std::vector<std::uint8_t> const& data)
{
    MemoryStream source(data);
    ValueReader reader(source);
    MemoryStream find_data;
    std::string name;
    try
    {
        qx::ReadRecordKeys(
            reader,
            qx::FileKeySpace,
            [&](ValueReader& r, std::int32_t key)
            {
                switch (key)
                {
                case 16:
                    name = r.ReadString();
                    return true;
                case 20:
                    {
                        auto const header = qx::ReadBlobHeader(r);
                        if (header.Kind == 21 && header.Count == 320)
                        {
                            find_data.Write(r.ReadBytes(header.Count));
                        }
                        else
                        {
                            r.SkipBytes(header.Count);
                        }
                        return true;
                    }
                default:
                    return false;
                }
            });
    }
    catch (EQxException const&)
    {
    }
    // A damaged record is skipped whole from its start.
    source.Seek(0);
    try
    {
        qx::SkipUnknownFileKey(reader, reader.ReadInteger());
    }
    catch (EQxException const&)
    {
    }
}

// Every typed read and the skippers, each from the start.
void ReadValues(std::vector<std::uint8_t> const& data)
{
    auto attempt = [&](auto&& read)
    {
        MemoryStream source(data);
        ValueReader reader(source);
        try
        {
            // Bounded: each read consumes at least one byte or fails.
            for (int i = 0; i < 64 && reader.Remaining() > 0; ++i)
            {
                read(reader);
            }
        }
        catch (EQxException const&)
        {
        }
        if (source.Position() > source.Size())
        {
            __builtin_trap();
        }
    };
    attempt([](ValueReader& r) { r.SkipValue(); });
    attempt([](ValueReader& r) { r.ReadInteger(); });
    attempt([](ValueReader& r) { r.ReadInt64(); });
    attempt([](ValueReader& r) { r.ReadString(); });
    attempt([](ValueReader& r) { r.ReadBoolean(); });
    attempt([](ValueReader& r) { r.ReadFloat(); });
    attempt([](ValueReader& r) { r.ReadDate(); });
    attempt([](ValueReader& r) { r.ReadSignature(); });
    attempt([](ValueReader& r) { qx::SkipUnknownKey(r, r.ReadInteger()); });

    MemoryStream source(data);
    MemoryStream dest;
    std::int32_t const count = data.empty() ? 0 : data[0] * 37;
    std::int32_t const copied = qx::CopyStreamData(dest, source, data.size() / 3, count);
    if (copied > count || dest.Size() != static_cast<std::size_t>(copied))
    {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::vector<std::uint8_t> const bytes(data, data + size);
    ReadActionRecords(bytes);
    ReadFileRecord(bytes);
    ReadValues(bytes);
    return 0;
}
