/*
 * Makes a uniquely named folder under /dev/shm only when /dev/shm sits on another device than
 * Here, and removes it with everything in it on destruction; otherwise Folder stays empty.
 */
#include "tests/support/other_file_system.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include <sys/stat.h>

namespace qx::test
{

OtherFileSystem::OtherFileSystem(std::filesystem::path const& here)
{
    struct stat mine
    {
    };
    struct stat theirs
    {
    };
    if (::stat(here.c_str(), &mine) != 0 || ::stat("/dev/shm", &theirs) != 0 || mine.st_dev == theirs.st_dev)
    {
        return;
    }
    std::string pattern = "/dev/shm/qx-move-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr)
    {
        folder_ = pattern;
    }
}

OtherFileSystem::~OtherFileSystem()
{
    std::error_code ec;
    if (!folder_.empty())
    {
        std::filesystem::remove_all(folder_, ec);
    }
}

} // namespace qx::test
