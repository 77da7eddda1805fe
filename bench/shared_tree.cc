/*
 * Builds the tree and walks it. BuildTree makes one directory per index, named by DirectoryName,
 * each with FilesPerDirectory small text files. PlainWalk stats every entry the recursive iterator
 * yields.
 */
#include "bench/shared_tree.h"

#include <cstdio>
#include <fstream>

#include <sys/stat.h>

namespace qx::bench
{

namespace fs = std::filesystem;

std::string DirectoryName(int index)
{
    char name[16];
    // Index 7 gives "d0007".
    std::snprintf(name, sizeof name, "d%04d", index);
    return name;
}

void BuildTree(fs::path const& share, int directories)
{
    for (int d = 0; d < directories; ++d)
    {
        fs::path const dir = share / DirectoryName(d);
        fs::create_directories(dir);
        for (int f = 0; f < FilesPerDirectory; ++f)
        {
            std::ofstream(dir / ("file-" + std::to_string(f) + ".txt")) << "content " << d << " " << f;
        }
    }
}

std::size_t PlainWalk(fs::path const& share)
{
    std::size_t count = 0;
    for (auto const& entry : fs::recursive_directory_iterator(share))
    {
        struct stat st
        {
        };
        // Directories count too: 2 directories of 20 files give 42.
        if (::stat(entry.path().c_str(), &st) == 0)
        {
            ++count;
        }
    }
    return count;
}

} // namespace qx::bench
