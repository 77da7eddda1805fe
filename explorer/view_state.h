// The per-folder memory of the list's view style and column layout: one binary value per shared
// folder under "SOFTWARE\Harlund\VaskFolders\Explorer\Columns", named by the folder's Id.
//
// The record is filer values (integers in their smallest form, Booleans as the true or false tag):
//   | ViewStyle int | FilmStrip bool | ColumnCount int | ColumnCount x (Width int, Position int, Visible bool) |
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qx::explorer
{

inline constexpr std::string_view ExplorerKeyPath = "SOFTWARE\\Harlund\\VaskFolders\\Explorer";
inline constexpr std::string_view ViewStateKeyPath = "SOFTWARE\\Harlund\\VaskFolders\\Explorer\\Columns";

enum class ViewStyle : std::int32_t
{
    LargeIcons = 0,
    SmallIcons = 1,
    List = 2,
    Details = 3,
    Thumbnails = 4,
};

struct ColumnState
{
    std::int32_t Width = 0;
    std::int32_t Position = 0;
    bool Visible = true;

    friend bool operator==(ColumnState const&, ColumnState const&) = default;
};

struct ViewStateRecord
{
    std::int32_t ViewStyle = 3; // read by its low byte; unknown values leave the view as it is
    bool FilmStrip = false;
    std::vector<ColumnState> Columns;

    friend bool operator==(ViewStateRecord const&, ViewStateRecord const&) = default;
};

std::vector<std::uint8_t> WriteViewState(ViewStateRecord const& record);

// nullopt for a record that is truncated, holds a value of another type than its field's, counts
// more columns than it holds, or has bytes after its last column.
std::optional<ViewStateRecord> ParseViewState(std::span<std::uint8_t const> bytes);

// The stored record of the folder with this Id; nullopt when there is none or it is bad.
std::optional<ViewStateRecord> ReadViewStateRecord(std::string_view id);

// Stores the record under the Id, replacing an older one; false when the key cannot be written.
bool WriteViewStateRecord(std::string_view id, ViewStateRecord const& record);

} // namespace qx::explorer
