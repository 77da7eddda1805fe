/*
 * Encodes and decodes the per-folder view record with the filer value writer and reader, and
 * stores it as a binary registry value named by the folder's Id. Parsing is strict. A failed read,
 * an impossible column count or leftover bytes all give nullopt instead of a partial record.
 */
#include "explorer/view_state.h"

#include "core/record_stream.h"
#include "platform/registry.h"

namespace qx::explorer
{
namespace
{

// The filer reader accepts any tag for a Boolean; a view-state field must be one of the two.
bool ReadStrictBoolean(ValueReader& reader)
{
    // A raw read from an exhausted reader is refused first with the same exception type as the
    // reader's own failures, so ParseViewState turns it into nullopt.
    if (reader.Remaining() < 1)
    {
        throw EQxException(StreamReadErrorText);
    }
    std::uint8_t tag = 0;
    reader.Read(std::span(&tag, 1));
    if (tag != QXVAL_TRUE && tag != QXVAL_FALSE)
    {
        throw EQxException(InvalidPropertyValueText);
    }
    return tag == QXVAL_TRUE;
}

// The smallest column entry: two one-byte integers (tag and byte each) and a Boolean tag.
constexpr std::size_t MinColumnEntrySize = 5;

} // namespace

// The column count is taken from the vector itself, so a written record always holds as many
// entries as it counts.
std::vector<std::uint8_t> WriteViewState(ViewStateRecord const& record)
{
    MemoryStream stream;
    ValueWriter writer(stream);
    writer.WriteInteger(record.ViewStyle);
    writer.WriteBoolean(record.FilmStrip);
    writer.WriteInteger(static_cast<std::int32_t>(record.Columns.size()));
    for (auto const& column : record.Columns)
    {
        writer.WriteInteger(column.Width);
        writer.WriteInteger(column.Position);
        writer.WriteBoolean(column.Visible);
    }
    return stream.Bytes();
}

std::optional<ViewStateRecord> ParseViewState(std::span<std::uint8_t const> bytes)
{
    MemoryStream stream(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ValueReader reader(stream);
    try
    {
        ViewStateRecord record;
        record.ViewStyle = reader.ReadInteger();
        record.FilmStrip = ReadStrictBoolean(reader);
        std::int32_t const count = reader.ReadInteger();
        // The count is capped by what the remaining bytes could hold before reserving. Example: 12
        // bytes left allow at most 2 columns, so a damaged count of 1000 is refused instead of
        // reserving for it.
        if (count < 0 || static_cast<std::size_t>(count) > reader.Remaining() / MinColumnEntrySize)
        {
            return std::nullopt;
        }
        record.Columns.reserve(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i)
        {
            ColumnState column;
            column.Width = reader.ReadInteger();
            column.Position = reader.ReadInteger();
            column.Visible = ReadStrictBoolean(reader);
            record.Columns.push_back(column);
        }
        // Bytes after the last column make the whole record invalid.
        if (reader.Remaining() != 0)
        {
            return std::nullopt;
        }
        return record;
    }
    catch (EQxException const&)
    {
        return std::nullopt;
    }
}

std::optional<ViewStateRecord> ReadViewStateRecord(std::string_view id)
{
    auto key = platform::RegistryKey::Open(ViewStateKeyPath, true);
    // An empty id names no value to read.
    if (!key || id.empty())
    {
        return std::nullopt;
    }
    auto const value = key->ReadBinary(id);
    // A failed read or an empty value counts as no stored record.
    if (!value.Ok() || value.Value.empty())
    {
        return std::nullopt;
    }
    return ParseViewState(value.Value);
}

bool WriteViewStateRecord(std::string_view id, ViewStateRecord const& record)
{
    auto key = platform::RegistryKey::Open(ViewStateKeyPath, true);
    // An unopened key or an empty id gives false without writing anything.
    return key && !id.empty() && key->WriteBinary(id, WriteViewState(record));
}

} // namespace qx::explorer
