// A private HOME for fuzz targets that touch the registry or the data folder: a fresh
// temporary directory with the XDG folders and TMPDIR inside it, set once at start.
#pragma once

#include <cstdlib>
#include <string>

namespace qx::fuzz
{

inline void UsePrivateHome()
{
    char pattern[] = "/tmp/qx-fuzz-XXXXXX";
    char const* root = ::mkdtemp(pattern);
    if (root == nullptr)
    {
        std::abort();
    }
    std::string const base = root;
    ::setenv("HOME", base.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
    ::setenv("TMPDIR", base.c_str(), 1);
}

} // namespace qx::fuzz
