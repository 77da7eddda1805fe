// Icons and type texts of the items, from the desktop's file types: QMimeDatabase picks the type
// by name, the icon theme draws it (with Qt's standard icons when the theme has none), and each
// type's icon and comment are made once.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <QIcon>
#include <QMimeDatabase>
#include <QString>

namespace qx::explorer
{

class FileTypes
{
public:
    // The icon of a folder or of a file by its name.
    QIcon Icon(std::string_view name, bool folder);

    // The Type column's text: "Folder" for folders, the type's comment, else the fallback.
    std::string TypeName(std::string_view name, bool folder);

    // True when a known file type names the extension (with its dot) among its patterns.
    bool HasGlob(std::string_view extension) const;

private:
    QMimeDatabase database_;
    std::map<QString, QIcon> icons_;
    QIcon folder_icon_;
};

// The process's file types (main thread only).
FileTypes& ProcessFileTypes();

} // namespace qx::explorer
