// The columns of the details view: "Name", "Size", "Type", "Modified" from the item identifier
// alone; "Owner", "Folder" and one column per attribute of the shared folder (up to column 20)
// from the library's file object, reached through the item's handle once per row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QLocale>
#include <Qt>

#include "explorer/library_calls.h"
#include "explorer/ns_utilities.h"
#include "explorer/pidl_qx.h"

namespace qx::explorer
{

inline constexpr int NameColumn = 0;
inline constexpr int SizeColumn = 1;
inline constexpr int TypeColumn = 2;
inline constexpr int ModifiedColumn = 3;
inline constexpr int OwnerColumn = 4;
inline constexpr int FolderColumn = 5;
inline constexpr int FirstAttributeColumn = 6;
inline constexpr int LastAttributeColumn = 20; // later columns have neither title nor text
// Columns past 20 are blank; a folder's attribute list comes from peers, so its length does
// not decide how many blank columns every view, header menu and view-state record carries.
inline constexpr int MaxColumnCount = 64;
inline constexpr int ItemIdColumn = 99;
inline constexpr int ColumnMenuEntries = 8; // the header menu offers the first columns only

// What the library tells of one row. Empty when the item's handle finds no file object.
struct RowDetails
{
    std::string Owner; // computer\user
    std::string Folder; // the owner's home path and the relative path
    std::vector<std::string> Attributes; // of columns 6 to 20
};

// A shared folder's attribute definitions, "|" between them (a trailing "|" adds none).
std::vector<std::string> SplitAttributeNames(std::string const& attributes);

// The attribute names of the shared folder of the file with this handle, one per column from 6
// on (titles only up to column 20); none without a file object. A failing call throws.
std::vector<std::string> ReadAttributeTitles(IQxFolders& folders, std::int32_t handle);

// Owner, folder and AttributeCount attribute values of the file with this handle (at most the
// columns up to 20). A failing call, a stale handle included, throws.
RowDetails ReadRowDetails(IQxFolders& folders, std::int32_t handle, std::size_t attribute_count);

// The information text of the file with this handle, its lines ended by "\n": empty without a
// file object. A failing call throws.
std::string ReadInfoTip(IQxFolders& folders, std::int32_t handle);

// ReadInfoTip for a view's tool tip: empty for a handle the library no longer knows (a stale
// one); other failures throw.
std::string ReadInfoTipOrEmpty(IQxFolders& folders, std::int32_t handle);

// An information text as a view's tool tip: always plain text, a peer's text never read as
// markup.
QString InfoTipToolTip(std::string const& tip);

// RemoteHomePath + RelativePath with every "\\" made one "\"; shown with "/" when the owner's
// home path is a "/" path.
std::string FolderText(std::string const& home_path, std::string const& relative_path);

// The Modified column: empty unless Time is above 0; the short date and the time with seconds,
// the time left out at exactly midnight.
QString ModifiedText(double time, QLocale const& locale);

// The number of columns (at most MaxColumnCount) and the title of each, for a folder with
// these attribute names.
int ColumnCount(std::vector<std::string> const& attribute_names);
std::string ColumnTitle(int column, std::vector<std::string> const& attribute_names);
Qt::Alignment ColumnAlignment(int column);

struct CellContext
{
    TQxFolderSettings Settings;
    QLocale Locale;
};

// The text of one cell; Details matters for columns from 4 on.
QString CellText(int column, TPIDLQx const& item, RowDetails const& details, CellContext const& context);

} // namespace qx::explorer
