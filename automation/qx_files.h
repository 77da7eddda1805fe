// TQxFiles: IQxFiles, a live view of a directory's children, an entry's siblings or the folder
// list. It holds the list's owner weakly; once the owner is freed every member fails with
// E_UNEXPECTED and ObjectGoneText.
#pragma once

#include <memory>

#include "automation/dispatch_entries.h"
#include "automation/library.h"
#include "automation/qxlib_interfaces.h"
#include "automation/wrapper_rules.h"
#include "core/folder_list.h"
#include "core/vask_file.h"

namespace qx::automation
{

class TQxFiles final : public dispatch::DualObject<TQxFiles, IQxFiles>
{
public:
    // The dispatch table of IQxFiles.
    static platform::DispatchTable<IQxFiles> const& Table();

    static constexpr MemberOwner Owner{ IQxFiles::Iid, QxFilesProgId };

    enum class ListKind
    {
        None, // a wrapper made by the class factory: nothing behind it
        Children,
        Siblings,
        Folders,
    };

    TQxFiles() = default;
    TQxFiles(std::weak_ptr<TVaskFile> owner, ListKind kind);
    explicit TQxFiles(std::weak_ptr<TQxList> folders);

    // The children or siblings of Owner; null for a null owner.
    static ComPtr<IQxFiles> WrapList(std::shared_ptr<TVaskFile> const& owner, ListKind kind);
    static ComPtr<IQxFiles> WrapFolders(std::shared_ptr<TQxList> const& folders);

    HResult get_Count(std::int32_t* value) override;
    HResult get_Items(std::int32_t index, IQxFile** value) override;

private:
    TVaskFiles& ListOf(TVaskFile& owner) const;

    platform::ModuleReference module_{ LibraryUsage() };
    ListKind const kind_ = ListKind::None;
    std::weak_ptr<TVaskFile> const owner_;
    std::weak_ptr<TQxList> const folders_;
};

} // namespace qx::automation
