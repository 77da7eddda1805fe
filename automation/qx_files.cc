/*
 * Exposes a list of file-model entries to automation clients through IQxFiles. ListKind, fixed at
 * construction, chooses between the children or siblings of one entry and the folder list. The
 * owner entry and the folder list are both held weakly and resolved again on each Count or Items
 * call, so every call sees the list as it stands then. Every item is handed out through
 * TQxFile::Wrap.
 */
#include "automation/qx_files.h"

#include <stdexcept>
#include <string>

#include "automation/dispatch_entries.h"
#include "automation/qx_file.h"

namespace qx::automation
{

using namespace dispatch;
DispatchTable<IQxFiles> const& TQxFiles::Table()
{
    static DispatchTable<IQxFiles> const table{ {
        Get("Count", dispid::FilesCount, &IQxFiles::get_Count),
        GetIndexed("Items", dispid::FilesItems, &IQxFiles::get_Items),
    } };
    return table;
}

namespace
{

[[noreturn]] void ThrowIndexError(std::int32_t index)
{
    // Gives the same out-of-range text that TQxFile::get_LocalPath uses for a negative index.
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}

} // namespace

TQxFiles::TQxFiles(std::weak_ptr<TVaskFile> owner, ListKind kind)
    : kind_(kind)
    , owner_(std::move(owner))
{
}

TQxFiles::TQxFiles(std::weak_ptr<TQxList> folders)
    : kind_(ListKind::Folders)
    , folders_(std::move(folders))
{
}

ComPtr<IQxFiles> TQxFiles::WrapList(std::shared_ptr<TVaskFile> const& owner, ListKind kind)
{
    if (!owner)
    {
        return {};
    }
    return platform::MakeComObject<TQxFiles>(owner, kind);
}

ComPtr<IQxFiles> TQxFiles::WrapFolders(std::shared_ptr<TQxList> const& folders)
{
    if (!folders)
    {
        return {};
    }
    return platform::MakeComObject<TQxFiles>(std::weak_ptr<TQxList>(folders));
}

TVaskFiles& TQxFiles::ListOf(TVaskFile& owner) const
{
    // Any kind other than Siblings reads the entry's Files, so Children lists the child entries.
    return kind_ == ListKind::Siblings ? owner.Siblings() : owner.Files();
}

HResult TQxFiles::get_Count(std::int32_t* value)
{
    return ReadMember(
        Owner,
        value,
        [&]() -> std::int32_t
        {
            // Only the Folders kind reads folders_; every other kind resolves owner_.
            if (kind_ == ListKind::Folders)
            {
                auto const folders = Alive(folders_);
                return static_cast<std::int32_t>(folders->Count());
            }
            auto const owner = Alive(owner_);
            return static_cast<std::int32_t>(ListOf(*owner).Count());
        });
}

HResult TQxFiles::get_Items(std::int32_t index, IQxFile** value)
{
    return ReadMember(
        Owner,
        value,
        [&]
        {
            if (kind_ == ListKind::Folders)
            {
                auto const folders = Alive(folders_);
                // auto copies the lines into a local, so the bounds check and the lookup use the
                // same list; .second of the chosen line is the entry that gets wrapped.
                auto const lines = folders->Lines();
                // Negative indexes and indexes equal to the size are both rejected: with 3 items,
                // the valid indexes are 0 to 2.
                if (index < 0 || static_cast<std::size_t>(index) >= lines.size())
                {
                    ThrowIndexError(index);
                }
                return TQxFile::Wrap(lines[static_cast<std::size_t>(index)].second);
            }
            auto const owner = Alive(owner_);
            std::shared_ptr<TVaskFile> entry;
            {
                // The bounds check, the lookup and GetNewer run within one hold of the owner's
                // guard, and the wrapper is made only after the guard is released.
                auto const lock = owner->Guard();
                TVaskFiles& list = ListOf(*owner);
                if (index < 0 || static_cast<std::size_t>(index) >= list.Count())
                {
                    ThrowIndexError(index);
                }
                entry = list.Item(static_cast<std::size_t>(index));
                // The listed entry shows the newest version known before it is handed out.
                entry->GetNewer();
            }
            return TQxFile::Wrap(entry);
        });
}

} // namespace qx::automation
