// The shared-folder namespace of one folder: which library list stands behind it (its folder Id)
// and the enumeration of that list into items, with the held list reused while the same folder
// is asked again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "explorer/library_calls.h"
#include "explorer/pidl_qx.h"

namespace qx::explorer
{

// What an enumeration asks for; both or neither mean every visible item.
struct EnumFlags
{
    bool Folders = true;
    bool NonFolders = true;
};

class TNamespaceQx
{
public:
    // Folders: the window's folders object. ItemList: the folder's own item (empty for the grafted
    // directory itself). Path: the grafted directory's file-system path, asked when ItemList names
    // no item; for the junction root the Id stays empty, which lists the shared folders.
    TNamespaceQx(ComPtr<IQxFolders> folders, std::vector<std::uint8_t> item_list, std::string path, bool junction_root);

    // The Id of the library list behind this folder.
    std::string FolderId();

    // The first and next items that pass the filter; nullopt at the end. The list is populated
    // when none is held or the folder Id changed since.
    std::optional<TPIDLQx> FirstItem(EnumFlags flags);
    std::optional<TPIDLQx> NextItem(EnumFlags flags);

    // Every item of one enumeration.
    std::vector<TPIDLQx> Enumerate(EnumFlags flags);

    // Drops the held list, so the next enumeration populates again.
    void Invalidate();

    // Why the held list has this machine's own files only (the library could not ask the
    // folder's gateway); empty when the listing did not fail.
    std::string const& ListingFailure() const
    {
        return listing_failure_;
    }

private:
    std::optional<TPIDLQx> SkipAndReturn(EnumFlags flags);

    ComPtr<IQxFolders> folders_;
    std::vector<std::uint8_t> item_list_;
    std::string path_;
    bool junction_root_;
    ComPtr<IQxFiles> files_;
    std::string last_id_;
    std::string listing_failure_;
    std::int32_t position_ = 0;
};

} // namespace qx::explorer
