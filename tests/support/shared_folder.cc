/*
 * Sets up a shared folder for tests. It creates the home, extra and outside directories under the
 * root, writes the share's name, home path, extra path and registration flag into the registry
 * key, then creates the folder object and makes the junction directory it reports. The key is
 * written before TRVaskFolder::Create is called. Finder hands a lookup that resolves only this
 * folder's id.
 */
#include "tests/support/shared_folder.h"

#include <utility>

#include <gtest/gtest.h>

#include "core/peer_queries.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace qx::test
{

SharedFolder::SharedFolder(std::filesystem::path const& root, std::string folder_id)
    : FolderID{ std::move(folder_id) }
    , Home{ root / "share" }
    , Extra{ root / "extra" }
    , Outside{ root / "outside" }
{
    std::filesystem::create_directories(Home);
    std::filesystem::create_directories(Extra);
    std::filesystem::create_directories(Outside);
    auto key = platform::RegistryKey::Open(ShareKeyPath(FolderID), true);
    // EXPECT_TRUE records a failure but carries on, so the folder object is still created when the
    // key could not be opened.
    EXPECT_TRUE(key);
    if (key)
    {
        key->WriteString("Name", "Shared");
        key->WriteString("HomePath", Home.string());
        key->WriteString("Paths", Extra.string());
        key->WriteInteger("CanRegister", 1);
    }
    Folder = TRVaskFolder::Create(FolderID);
    {
        // The junction path is read while the folder's guard is held.
        auto const lock = Folder->Guard();
        Junction = Folder->Settings().JunctionDir;
    }
    std::filesystem::create_directories(Junction);
}

SharedFolder::~SharedFolder()
{
    // Releases the folder before clearing gQxClients.
    Folder.reset();
    gQxClients.Clear();
}

std::function<std::shared_ptr<TRVaskFolder>(std::string_view folder_id)> SharedFolder::Finder() const
{
    // The lambda holds its own reference to the folder, and it returns null for any id that
    // SameText does not match.
    return [folder = Folder, id = FolderID](std::string_view folder_id)
    {
        return platform::SameText(folder_id, id) ? folder : nullptr;
    };
}

} // namespace qx::test
