#include "bench/shared_tree.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <sys/stat.h>

namespace qx::bench
{

namespace fs = std::filesystem;

fs::path UsePrivateHome()
{
    char pattern[] = "/tmp/qx-bench-XXXXXX";
    char const* root = ::mkdtemp(pattern);
    if (root == nullptr)
    {
        std::perror("mkdtemp");
        std::exit(1);
    }
    fs::path const base = root;
    ::setenv("HOME", base.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
    ::setenv("TMPDIR", base.c_str(), 1);
    return base;
}

std::string DirectoryName(int index)
{
    char name[16];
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
        if (::stat(entry.path().c_str(), &st) == 0)
        {
            ++count;
        }
    }
    return count;
}

} // namespace qx::bench
