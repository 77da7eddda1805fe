/*
 * Makes a new directory under /tmp and points HOME, the XDG config, data and state folders, and
 * TMPDIR into it.
 */
#include "bench/private_home.h"

#include <cstdio>
#include <cstdlib>

namespace qx::bench
{

std::filesystem::path UsePrivateHome()
{
    char pattern[] = "/tmp/qx-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable array.
    char const* root = ::mkdtemp(pattern);
    if (root == nullptr)
    {
        std::perror("mkdtemp");
        std::exit(1);
    }
    std::filesystem::path const base = root;
    ::setenv("HOME", base.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (base / "state").c_str(), 1);
    ::setenv("TMPDIR", base.c_str(), 1);
    return base;
}

} // namespace qx::bench
