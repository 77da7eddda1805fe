/*
 * Enumerates one folder of the shared-folder namespace. FolderId picks the library list. FirstItem
 * populates or reuses the held IQxFiles list and resets the cursor. NextItem and SkipAndReturn
 * then step one shared position through that list, skipping items that are hidden or that the
 * flags exclude. Invalidate makes the next FirstItem populate again.
 */
#include "explorer/namespace_qx.h"

namespace qx::explorer
{

TNamespaceQx::TNamespaceQx(
    ComPtr<IQxFolders> folders,
    std::vector<std::uint8_t> item_list,
    std::string path,
    bool junction_root)
    : folders_(std::move(folders))
    , item_list_(std::move(item_list))
    , path_(std::move(path))
    , junction_root_(junction_root)
{
}

std::string TNamespaceQx::FolderId()
{
    // The folder's own item names its Id. Only when that is empty does a non-root folder ask the
    // library for the file at its path, and a path with no file leaves the Id empty.
    std::string id = ReadItem(item_list_).Id;
    if (id.empty() && !junction_root_ && !path_.empty())
    {
        ComPtr<IQxFile> file;
        Check(folders_->FileByPath(path_, file.Put()));
        if (file)
        {
            id = Get(*file, &IQxFile::get_Id);
        }
    }
    return id;
}

std::optional<TPIDLQx> TNamespaceQx::FirstItem(EnumFlags flags)
{
    std::string const id = FolderId();
    // Every enumeration restarts at the first item, whether the list is reused or fresh.
    position_ = 0;
    if (!files_ || id != last_id_)
    {
        files_.Reset();
        HResult const result = folders_->Populate(id, files_.Put());
        Check(result);
        // QX_S_OWNFILESONLY keeps the list but records the library's error text; any other result
        // clears it, so each population replaces the recorded failure.
        listing_failure_ = result == automation::QX_S_OWNFILESONLY ? LibraryErrorText() : std::string{};
    }
    last_id_ = id;
    return SkipAndReturn(flags);
}

std::optional<TPIDLQx> TNamespaceQx::NextItem(EnumFlags flags)
{
    if (!files_)
    {
        return std::nullopt;
    }
    ++position_;
    return SkipAndReturn(flags);
}

std::optional<TPIDLQx> TNamespaceQx::SkipAndReturn(EnumFlags flags)
{
    if (!files_)
    {
        return std::nullopt;
    }
    std::int32_t const count = Get(*files_, &IQxFiles::get_Count);
    // Both flags set, or both clear, accept folders and non-folders alike.
    bool const any = flags.Folders == flags.NonFolders;
    // position_ stays on the returned item, so NextItem's increment moves past it.
    for (; position_ < count; ++position_)
    {
        ComPtr<IQxFile> file;
        Check(files_->get_Items(position_, file.Put()));
        if (!file || !Get(*file, &IQxFile::get_Visible))
        {
            continue;
        }
        if (!any && Get(*file, &IQxFile::get_IsDirectory) != flags.Folders)
        {
            continue;
        }
        return FillItem(*file);
    }
    return std::nullopt;
}

std::vector<TPIDLQx> TNamespaceQx::Enumerate(EnumFlags flags)
{
    std::vector<TPIDLQx> items;
    for (auto item = FirstItem(flags); item; item = NextItem(flags))
    {
        items.push_back(std::move(*item));
    }
    return items;
}

void TNamespaceQx::Invalidate()
{
    files_.Reset();
    last_id_.clear();
}

} // namespace qx::explorer
