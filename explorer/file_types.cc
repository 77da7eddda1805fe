/*
 * Gives icons and type texts for names, caching one icon per MIME type and a single folder icon,
 * all found by file name alone.
 */
#include "explorer/file_types.h"

#include <QApplication>
#include <QStyle>

#include "explorer/ns_utilities.h"
#include "explorer/qt_text.h"

namespace qx::explorer
{

QIcon FileTypes::Icon(std::string_view name, bool folder)
{
    if (folder)
    {
        // The folder icon is looked up once, from the theme's "folder" entry, or else from the
        // style's directory icon.
        if (folder_icon_.isNull())
        {
            folder_icon_ = QIcon::fromTheme("folder", QApplication::style()->standardIcon(QStyle::SP_DirIcon));
        }
        return folder_icon_;
    }
    // MatchExtension decides by name only, so the file's contents are never read; an unknown name
    // yields the default type.
    QMimeType const type = database_.mimeTypeForFile(QText(name), QMimeDatabase::MatchExtension);
    // The cache is keyed by MIME type name, so all files of one type share a single theme lookup.
    auto found = icons_.find(type.name());
    if (found == icons_.end())
    {
        QIcon icon = QIcon::fromTheme(type.iconName());
        if (icon.isNull())
        {
            // The specific icon name is tried first, then the generic one, then the style's file
            // icon.
            icon = QIcon::fromTheme(type.genericIconName(), QApplication::style()->standardIcon(QStyle::SP_FileIcon));
        }
        found = icons_.emplace(type.name(), icon).first;
    }
    return found->second;
}

std::string FileTypes::TypeName(std::string_view name, bool folder)
{
    if (folder)
    {
        return "Folder";
    }
    QMimeType const type = database_.mimeTypeForFile(QText(name), QMimeDatabase::MatchExtension);
    // The default type's comment is not used; an empty comment lets GetFileTypeName choose its
    // fallback.
    std::string const comment = type.isDefault() ? std::string{} : type.comment().toStdString();
    return GetFileTypeName(name, comment);
}

bool FileTypes::HasGlob(std::string_view extension) const
{
    QString const pattern = "*" + QText(extension).toLower();
    // For example, ".JPG" gives the pattern "*.jpg" and the lookup name "x.jpg".
    QMimeType const type = database_.mimeTypeForFile("x" + pattern.mid(1), QMimeDatabase::MatchExtension);
    if (type.isDefault())
    {
        return false;
    }
    for (QString const& glob : type.globPatterns())
    {
        // The type must list this exact extension among its globs; a type that matched through
        // some other pattern does not count.
        if (glob.toLower() == pattern)
        {
            return true;
        }
    }
    return false;
}

FileTypes& ProcessFileTypes()
{
    static FileTypes types;
    return types;
}

} // namespace qx::explorer
