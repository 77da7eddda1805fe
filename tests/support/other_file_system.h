// A fresh folder on another file system than a given place, when the machine has one (tmpfs in
// /dev/shm), for tests of what a move across file systems does; removed with all it holds.
#pragma once

#include <filesystem>

namespace qx::test
{

class OtherFileSystem
{
public:
    explicit OtherFileSystem(std::filesystem::path const& here);
    ~OtherFileSystem();

    OtherFileSystem(OtherFileSystem const&) = delete;
    OtherFileSystem& operator=(OtherFileSystem const&) = delete;

    // Empty when there is no other file system at hand.
    std::filesystem::path const& Folder() const
    {
        return folder_;
    }

private:
    std::filesystem::path folder_;
};

} // namespace qx::test
