// A shared folder of this machine for tests that serve its files: a share key in the sandbox's
// registry with a home path and one extra local path, its junction directory made, and a
// directory beside them that lies inside none of its roots.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/vask_folder.h"

namespace qx::test
{

class SharedFolder
{
public:
    // Everything below Root (a sandbox's); the folder is named "Shared".
    SharedFolder(std::filesystem::path const& root, std::string folder_id);
    // Drops the gateway session the folder bound.
    ~SharedFolder();

    SharedFolder(SharedFolder const&) = delete;
    SharedFolder& operator=(SharedFolder const&) = delete;

    // What the folder servers' folder list answers: this folder for its FolderID, else null.
    std::function<std::shared_ptr<TRVaskFolder>(std::string_view folder_id)> Finder() const;

    std::string const FolderID;
    std::filesystem::path const Home;
    std::filesystem::path const Extra;
    std::filesystem::path const Outside;
    std::filesystem::path Junction;
    std::shared_ptr<TRVaskFolder> Folder;
};

} // namespace qx::test
