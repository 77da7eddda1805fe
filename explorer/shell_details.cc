/*
 * Turns what the library knows of a shared file into the details view's columns and cells. Titles
 * come from the folder's attribute list, read through any file handle. Cell text comes from the
 * item identifier for the first four columns and from a RowDetails read by handle for the rest.
 * ReadRowDetails prefers the in-process row interface and falls back to one property call per
 * value. Attribute values stop at LastAttributeColumn, while ColumnCount keeps blank columns up to
 * MaxColumnCount, and out-of-range columns give empty text.
 */
#include "explorer/shell_details.h"

#include <algorithm>
#include <cmath>

#include <QDate>
#include <QTextDocument>
#include <QTime>

#include "automation/row_details.h"
#include "core/shellutils.h"
#include "explorer/file_types.h"
#include "platform/text.h"

namespace qx::explorer
{
namespace
{

// ModifiedText's time is a count of days whose fraction is the time of day, measured with this.
constexpr std::int64_t MillisecondsPerDay = 86400000;

// The search restarts just past each replacement, so runs overlap: replacing two backslashes with
// one turns four in a row into two, not one.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    {
        text.replace(at, from.size(), to);
    }
}

std::string Extension(std::string const& name)
{
    auto const dot = name.rfind('.');
    // A leading dot is no extension: ".profile" gives empty text and "a.tar.gz" gives ".gz".
    return dot == std::string::npos || dot == 0 ? std::string{} : name.substr(dot);
}

// The locale's short time with seconds added where it has none.
QString TimeWithSeconds(QLocale const& locale)
{
    QString format = locale.timeFormat(QLocale::ShortFormat);
    if (!format.contains('s'))
    {
        // The seconds go right after the last "mm", so "h:mm AP" becomes "h:mm:ss AP". A format
        // without "mm" is left as it is.
        qsizetype const minutes = format.lastIndexOf("mm");
        if (minutes >= 0)
        {
            format.insert(minutes + 2, ":ss");
        }
    }
    return format;
}

} // namespace

std::vector<std::string> SplitAttributeNames(std::string const& attributes)
{
    return platform::SplitText(attributes, "|", platform::EmptyPieces::KeptButTrailing);
}

std::vector<std::string> ReadAttributeTitles(IQxFolders& folders, std::int32_t handle)
{
    ComPtr<IQxFile> file;
    Check(folders.FileByHandle(handle, file.Put()));
    if (!file)
    {
        return {};
    }
    ComPtr<IQxFolder> folder = GetObject(*file, &IQxFile::get_VaskFolder);
    if (!folder)
    {
        return {};
    }
    auto names = SplitAttributeNames(Get(*folder, &IQxFolder::get_Attributes));
    // At most 15 titles (columns 6 to 20) are read. The list still keeps one slot per definition,
    // so ColumnCount counts the blank columns beyond.
    std::size_t const titled = std::min<std::size_t>(names.size(), LastAttributeColumn - FirstAttributeColumn + 1);
    for (std::size_t index = 0; index < names.size(); ++index)
    {
        names[index].clear();
        if (index < titled)
        {
            Check(folder->get_Attribute(static_cast<std::int32_t>(index), &names[index]));
        }
    }
    return names;
}

RowDetails ReadRowDetails(IQxFolders& folders, std::int32_t handle, std::size_t attribute_count)
{
    RowDetails details;
    std::size_t const count = std::min<std::size_t>(attribute_count, LastAttributeColumn - FirstAttributeColumn + 1);
    // The library in this process reads a row in one call (one read of its side file); another
    // folders object is asked member by member.
    if (auto const rows = ComPtr<IQxFolders>(&folders).As<automation::IQxRowDetails>(); rows && handle != 0)
    {
        // One call fills owner parts, paths and attribute values, which are built into the same
        // texts as the per-member path below. A zero handle never takes this path.
        automation::FileRowDetails row;
        Check(rows->ReadRowDetails(handle, static_cast<std::int32_t>(count), &row));
        details.Owner = row.ComputerName + "\\" + row.UserId;
        details.Folder = FolderText(row.RemoteHomePath, row.RelativePath);
        details.Attributes = std::move(row.Attributes);
        return details;
    }
    ComPtr<IQxFile> file;
    Check(folders.FileByHandle(handle, file.Put()));
    if (!file)
    {
        return details;
    }
    details.Owner = Get(*file, &IQxFile::get_ComputerName) + "\\" + Get(*file, &IQxFile::get_UserId);
    details.Folder = FolderText(Get(*file, &IQxFile::get_RemoteHomePath), Get(*file, &IQxFile::get_RelativePath));
    // Values are read by index, so Attributes[i] belongs to column 6 + i.
    for (std::size_t index = 0; index < count; ++index)
    {
        std::string value;
        Check(file->get_Attribute(platform::VariantIndex{ static_cast<std::int32_t>(index) }, &value));
        details.Attributes.push_back(std::move(value));
    }
    return details;
}

std::string ReadInfoTip(IQxFolders& folders, std::int32_t handle)
{
    ComPtr<IQxFile> file;
    Check(folders.FileByHandle(handle, file.Put()));
    if (!file)
    {
        return {};
    }
    // The library ends its lines with CR LF; shown as they come, every line would carry a CR.
    std::string tip = Get(*file, &IQxFile::get_InfoTip);
    // CR LF pairs go first, because turning lone CRs first would make each pair two line breaks.
    // The text a, CR LF, b, CR, c ends as the three lines a, b, c.
    ReplaceAll(tip, "\r\n", "\n");
    std::ranges::replace(tip, '\r', '\n');
    return tip;
}

std::string ReadInfoTipOrEmpty(IQxFolders& folders, std::int32_t handle)
{
    try
    {
        // Only the library's error type becomes empty text; anything else still propagates.
        return ReadInfoTip(folders, handle);
    }
    catch (ELibraryError const&)
    {
        return {};
    }
}

QString InfoTipToolTip(std::string const& tip)
{
    QString const text = QString::fromStdString(tip);
    // Text Qt might take for markup is escaped and wrapped in a white-space:pre paragraph, so tags
    // show literally and line breaks survive. Other text is returned unchanged and shown plain.
    return Qt::mightBeRichText(text) ? "<p style='white-space:pre'>" + text.toHtmlEscaped() + "</p>" : text;
}

std::string FolderText(std::string const& home_path, std::string const& relative_path)
{
    std::string text = home_path + relative_path;
    ReplaceAll(text, "\\\\", "\\");
    // Home /home/a/ with relative \docs\x becomes /home/a//docs/x after the backslashes turn, then
    // /home/a/docs/x.
    if (!home_path.empty() && home_path.front() == '/')
    {
        std::ranges::replace(text, '\\', '/');
        ReplaceAll(text, "//", "/");
    }
    return text;
}

QString ModifiedText(double time, QLocale const& locale)
{
    // Zero, negative and NaN times all fail this test and give empty text.
    if (!(time > 0))
    {
        return {};
    }
    auto days = static_cast<std::int64_t>(std::floor(time));
    // A time of 2.75 gives 2 days and 64800000 ms, shown as 18:00:00 on the second day after the
    // base date.
    auto milliseconds = static_cast<std::int64_t>(
        std::llround((time - static_cast<double>(days)) * MillisecondsPerDay));
    // Rounding can reach a whole day: a fraction of 0.9999999999 rounds to 86400000 ms. The time
    // then rolls into the next date at midnight, which shows no time.
    if (milliseconds >= MillisecondsPerDay)
    {
        ++days;
        milliseconds -= MillisecondsPerDay;
    }
    QDate const date = QDate(1899, 12, 30).addDays(days);
    QString text = locale.toString(date, QLocale::ShortFormat);
    if (milliseconds != 0)
    {
        QTime const clock = QTime::fromMSecsSinceStartOfDay(static_cast<int>(milliseconds));
        text += ' ' + locale.toString(clock, TimeWithSeconds(locale));
    }
    return text;
}

int ColumnCount(std::vector<std::string> const& attribute_names)
{
    // Attributes fill at most 58 columns, so the count stays at most 64; three names give 9
    // columns.
    std::size_t const attributes = std::min<std::size_t>(attribute_names.size(), MaxColumnCount - FirstAttributeColumn);
    return FirstAttributeColumn + static_cast<int>(attributes);
}

std::string ColumnTitle(int column, std::vector<std::string> const& attribute_names)
{
    static char const* const fixed[] = { "Name", "Size", "Type", "Modified", "Owner", "Folder" };
    if (column >= 0 && column < FirstAttributeColumn)
    {
        return fixed[column];
    }
    // A negative column reaches here too, but its index wraps to a huge value and fails the size
    // test, giving empty text.
    auto const index = static_cast<std::size_t>(column - FirstAttributeColumn);
    if (column <= LastAttributeColumn && index < attribute_names.size())
    {
        return attribute_names[index];
    }
    return {};
}

Qt::Alignment ColumnAlignment(int column)
{
    return (column == SizeColumn ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
}

QString CellText(int column, TPIDLQx const& item, RowDetails const& details, CellContext const& context)
{
    switch (column)
    {
    case NameColumn:
        if (!context.Settings.ShowExtensions && context.Settings.IsKnownExtension(Extension(item.Name)))
        {
            return QString::fromStdString(ExtractFileTitle(item.Name));
        }
        return QString::fromStdString(item.Name);
    case SizeColumn:
        // Sizes below 1, zero included, show blank; larger sizes are grouped with the locale's
        // separator.
        return item.Size < 1 ?
            QString() :
            QString::fromStdString(FormatFileSize(item.Size, context.Locale.groupSeparator().toStdString()));
    case TypeColumn:
        return QString::fromStdString(ProcessFileTypes().TypeName(item.Name, item.IsFolder));
    case ModifiedColumn:
        return ModifiedText(item.LastWriteTime, context.Locale);
    case OwnerColumn:
        return QString::fromStdString(details.Owner);
    case FolderColumn:
        return QString::fromStdString(details.Folder);
    case ItemIdColumn:
        return QString::fromStdString(item.Id);
    default:
        {
            auto const index = static_cast<std::size_t>(column - FirstAttributeColumn);
            if (column >= FirstAttributeColumn && column <= LastAttributeColumn && index < details.Attributes.size())
            {
                return QString::fromStdString(details.Attributes[index]);
            }
            return {};
        }
    }
}

} // namespace qx::explorer
