// The explorer's item identifier: one item of the shared-folder namespace as bytes (TPIDLQx and
// its codec), filled from a QxLib file object so that names, sizes, times, icons and the sort
// order need no further library call.
//
// One item (little-endian; L = name bytes + 1, N = Id bytes):
//   | cb u16 = 52+L+N | NamespaceId 16 (GUID struct layout) | Reserved1 u32 = 0 | NameSize u32 = L |
//   | Name L (UTF-8, 0-terminated) | IsFolder u8 | HasChildren u8 | Size u32 | Size2 i32 |
//   | LastWriteTime f64 | Reserved2 u16 = 0 | OverlayIndex u8 | Handle i32 | IdSize u8 = N | Id N |
// Size and Size2 carry the file's 64-bit size, its low and its high half: files of 2 GiB and more
// keep their size.
// An item list is items one after another, ended by a zero u16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "automation/qxlib_interfaces.h"

namespace qx::explorer
{

// The namespace's identifier, written into every item.
inline constexpr platform::Guid NamespaceId = platform::MakeGuid("{8A94D071-4C37-4880-A113-08431C8094C8}");

// Offset of the name inside an item: the display name lies there.
inline constexpr std::size_t ItemNameOffset = 26;
// Fixed bytes of an item besides the name and the Id.
inline constexpr std::size_t ItemFixedSize = 52;
inline constexpr std::size_t MaxItemIdSize = 255; // IdSize is one byte
inline constexpr std::uint8_t NoOverlay = 255;

struct TPIDLQx
{
    std::string Name;
    bool IsFolder = false;
    bool HasChildren = false;
    std::int64_t Size = 0; // in bytes, whole
    double LastWriteTime = 0; // TDateTime
    std::uint8_t OverlayIndex = 0;
    std::int32_t Handle = 0;
    std::string Id;

    friend bool operator==(TPIDLQx const&, TPIDLQx const&) = default;
};

// The item of a file object: name, folder flag (IsDirectory, else IsVaskFolder), size, overlay
// (NoOverlay for a number outside 0 to 254, which the byte cannot hold),
// Id, handle and last write time. A failing member throws ELibraryError.
TPIDLQx FillItem(automation::IQxFile& file);

// True when the item's name and Id fit their fields (the Id in 255 bytes, the whole item in a
// 16-bit cb), so that it can be made into an item identifier.
bool FitsItemList(TPIDLQx const& item);

// A one-item list (the item and the terminator); nullopt when the item does not fit.
std::optional<std::vector<std::uint8_t>> BuildItemList(TPIDLQx const& item);

// The last item of a list read as one of the namespace's items. A list that does not end in one,
// or whose lengths do not fit inside their item and the bytes given, reads as the empty item.
TPIDLQx ReadItem(std::span<std::uint8_t const> list);

// The sort order of the views: folders before other items, then names compared with ASCII
// letters folded (other bytes by value). Negative, zero or positive.
int CompareItems(TPIDLQx const& a, TPIDLQx const& b);

} // namespace qx::explorer
