/*
 * Turns one item of the namespace into a one-item list of bytes and reads the last item of a list
 * back. FillItem builds a TPIDLQx from a file object. BuildItemList writes it field by field,
 * little-endian, in the layout order, after FitsItemList has checked that its lengths fit.
 * ReadItem walks the list by each item's cb and hands the last item to ParseItem. ParseItem reads
 * it through ItemReader, checking each length before reading, and any failure gives the default
 * TPIDLQx. CompareItems gives the views' order of items.
 */
#include "explorer/pidl_qx.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "explorer/library_calls.h"

namespace qx::explorer
{
namespace
{

// The largest value the u16 cb can hold. Because FitsItemList rejects anything larger, the cast to
// cb in BuildItemList never truncates.
constexpr std::size_t MaxItemSize = 0xFFFF;

void WriteUInt16LE(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    // Low byte first: 0x1234 is written as 34 12.
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void WriteUInt32LE(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
    {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void WriteUInt64LE(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8)
    {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// A GUID in the struct layout: Data1 u32, Data2 u16, Data3 u16 little-endian, then 8 bytes as
// they stand. Guid keeps its bytes in text order.
std::array<std::uint8_t, 16> GuidStructBytes(platform::Guid const& guid)
{
    auto const& b = guid.Bytes;
    // Data1's four bytes are reversed, and Data2's and Data3's two bytes each are swapped; the
    // last eight bytes keep their order.
    return { b[3], b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15] };
}

// Reads inside one item, every length checked against the item's cb before use.
class ItemReader
{
public:
    explicit ItemReader(std::span<std::uint8_t const> item)
        : item_(item)
    {
    }

    // Written as a subtraction so that a huge count cannot overflow position_ + count. This holds
    // only while position_ stays within the item, which every caller keeps by checking Has before
    // ReadLE or Bytes.
    bool Has(std::size_t count) const
    {
        return count <= item_.size() - position_;
    }

    // Neither ReadLE nor Bytes checks bounds, so Has must cover the width first. Bytes 34 12 read
    // with width 2 give 0x1234, and width is at most 8.
    std::uint64_t ReadLE(std::size_t width)
    {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i)
        {
            value |= std::uint64_t{ item_[position_ + i] } << (8 * i);
        }
        position_ += width;
        return value;
    }

    std::span<std::uint8_t const> Bytes(std::size_t count)
    {
        auto const bytes = item_.subspan(position_, count);
        position_ += count;
        return bytes;
    }

private:
    std::span<std::uint8_t const> item_;
    std::size_t position_ = 0;
};

std::optional<TPIDLQx> ParseItem(std::span<std::uint8_t const> item)
{
    // cb, the namespace identifier, Reserved1 and NameSize.
    ItemReader reader(item);
    // The 26 bytes are cb 2, the identifier 16, Reserved1 4 and NameSize 4. The reader starts at
    // the item's first byte, so cb is counted too.
    if (!reader.Has(ItemNameOffset))
    {
        return std::nullopt;
    }
    // cb is not checked here; ReadItem has already used it to cut out this item.
    reader.ReadLE(2);
    auto const id_bytes = GuidStructBytes(NamespaceId);
    if (!std::ranges::equal(reader.Bytes(16), id_bytes))
    {
        return std::nullopt;
    }
    reader.ReadLE(4);
    std::uint64_t const name_size = reader.ReadLE(4);
    // A size of 0 is rejected because the name needs at least its terminating 0. Has keeps the
    // name inside the item.
    if (name_size == 0 || !reader.Has(name_size))
    {
        return std::nullopt;
    }
    TPIDLQx result;
    auto const name = reader.Bytes(name_size);
    // The name's bytes up to its terminating 0.
    auto const end = std::ranges::find(name, std::uint8_t{ 0 });
    // If the name has no 0, all name_size bytes are kept.
    result.Name.assign(name.begin(), end);
    // IsFolder .. IdSize: 26 bytes.
    if (!reader.Has(26))
    {
        return std::nullopt;
    }
    result.IsFolder = reader.ReadLE(1) != 0;
    result.HasChildren = reader.ReadLE(1) != 0;
    result.Size = static_cast<std::int64_t>(reader.ReadLE(8)); // Size and Size2: low half, high half
    // The double gets back exactly the bits that BuildItemList wrote.
    result.LastWriteTime = std::bit_cast<double>(reader.ReadLE(8));
    reader.ReadLE(2);
    result.OverlayIndex = static_cast<std::uint8_t>(reader.ReadLE(1));
    result.Handle = static_cast<std::int32_t>(reader.ReadLE(4));
    std::size_t const id_size = reader.ReadLE(1);
    if (!reader.Has(id_size))
    {
        return std::nullopt;
    }
    auto const id = reader.Bytes(id_size);
    result.Id.assign(id.begin(), id.end());
    return result;
}

} // namespace

TPIDLQx FillItem(automation::IQxFile& file)
{
    using automation::IQxFile;
    TPIDLQx item;
    item.Name = Get(file, &IQxFile::get_name);
    item.IsFolder = Get(file, &IQxFile::get_IsDirectory) || Get(file, &IQxFile::get_IsVaskFolder);
    // Set for every item, folder or not.
    item.HasChildren = true;
    item.Size = Get(file, &IQxFile::get_Size);
    // One byte holds the overlay: a number it cannot hold shows none rather than the picture of
    // the number its low byte spells (another machine's).
    std::int32_t const overlay = Get(file, &IQxFile::get_OverlayIndex);
    // An overlay of 300 becomes NoOverlay, not 44, its low byte. The values -1 and 255 give
    // NoOverlay too.
    item.OverlayIndex = overlay >= 0 && overlay < NoOverlay ? static_cast<std::uint8_t>(overlay) : NoOverlay;
    item.Id = Get(file, &IQxFile::get_Id);
    item.Handle = Get(file, &IQxFile::get_Handle);
    item.LastWriteTime = Get(file, &IQxFile::get_LastWriteTime);
    return item;
}

bool FitsItemList(TPIDLQx const& item)
{
    // 52 covers every fixed field, the cb included. A 5-byte name with a 10-byte Id gives 52 + 6 +
    // 10 = 68.
    std::size_t const cb = ItemFixedSize + item.Name.size() + 1 + item.Id.size();
    return item.Id.size() <= MaxItemIdSize && cb <= MaxItemSize;
}

std::optional<std::vector<std::uint8_t>> BuildItemList(TPIDLQx const& item)
{
    if (!FitsItemList(item))
    {
        return std::nullopt;
    }
    std::size_t const name_size = item.Name.size() + 1;
    std::size_t const cb = ItemFixedSize + name_size + item.Id.size();
    std::vector<std::uint8_t> out;
    // The 2 extra bytes are the list's terminator, which lies outside cb.
    out.reserve(cb + 2);
    WriteUInt16LE(out, static_cast<std::uint16_t>(cb));
    auto const id_bytes = GuidStructBytes(NamespaceId);
    out.insert(out.end(), id_bytes.begin(), id_bytes.end());
    WriteUInt32LE(out, 0);
    WriteUInt32LE(out, static_cast<std::uint32_t>(name_size));
    out.insert(out.end(), item.Name.begin(), item.Name.end());
    out.push_back(0);
    out.push_back(item.IsFolder ? 1 : 0);
    out.push_back(item.HasChildren ? 1 : 0);
    WriteUInt64LE(out, static_cast<std::uint64_t>(item.Size)); // Size and Size2: low half, high half
    WriteUInt64LE(out, std::bit_cast<std::uint64_t>(item.LastWriteTime));
    WriteUInt16LE(out, 0);
    out.push_back(item.OverlayIndex);
    WriteUInt32LE(out, static_cast<std::uint32_t>(item.Handle));
    out.push_back(static_cast<std::uint8_t>(item.Id.size()));
    out.insert(out.end(), item.Id.begin(), item.Id.end());
    // The zero u16 that ends the list.
    WriteUInt16LE(out, 0);
    return out;
}

TPIDLQx ReadItem(std::span<std::uint8_t const> list)
{
    // Walk to the last item before the terminator (or the end of the bytes).
    std::span<std::uint8_t const> last;
    std::size_t position = 0;
    // The walk stops when fewer than 2 bytes remain, at a zero cb, or at a bad length. If no item
    // was seen, last stays empty and ParseItem fails its first Has, giving the empty item.
    while (list.size() - position >= 2)
    {
        std::size_t const cb = list[position] | (std::size_t{ list[position + 1] } << 8);
        if (cb == 0)
        {
            break;
        }
        // cb counts its own two bytes, so 1 is impossible. A cb running past the bytes given would
        // read outside them.
        if (cb < 2 || cb > list.size() - position)
        {
            return {};
        }
        last = list.subspan(position, cb);
        position += cb;
    }
    return ParseItem(last).value_or(TPIDLQx{});
}

int CompareItems(TPIDLQx const& a, TPIDLQx const& b)
{
    if (a.IsFolder != b.IsFolder)
    {
        return a.IsFolder ? -1 : 1;
    }
    // Only A to Z are folded. Other bytes compare as unsigned values, so UTF-8 bytes above 127
    // sort after all ASCII.
    auto fold = [](unsigned char c)
    {
        return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    };
    std::size_t const common = std::min(a.Name.size(), b.Name.size());
    for (std::size_t i = 0; i < common; ++i)
    {
        int const x = fold(static_cast<unsigned char>(a.Name[i]));
        int const y = fold(static_cast<unsigned char>(b.Name[i]));
        if (x != y)
        {
            return x < y ? -1 : 1;
        }
    }
    if (a.Name.size() == b.Name.size())
    {
        return 0;
    }
    // When one name is a prefix of the other, the shorter comes first: "abc" before "abcd". "B"
    // against "a" folds to 98 against 97 and gives positive.
    return a.Name.size() < b.Name.size() ? -1 : 1;
}

} // namespace qx::explorer
