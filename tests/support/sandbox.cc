/*
 * Gives a test its own temporary directory and points HOME, the XDG folders and TMPDIR into it for
 * the whole process. The constructor saves each variable's previous value, or the fact that it was
 * unset, before overwriting it. The destructor puts those values back and deletes the whole tree.
 */
#include "tests/support/sandbox.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace qx::test
{

namespace
{

std::filesystem::path MakeTemporaryDirectory()
{
    char const* base = std::getenv("TMPDIR");
    if (base == nullptr)
    {
        base = "/tmp";
    }
    // mkdtemp replaces the trailing six X characters in place, so this buffer becomes the path of
    // the created directory.
    std::string pattern = std::string(base) + "/qx-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    return pattern;
}

} // namespace

Sandbox::Sandbox()
    : root_(MakeTemporaryDirectory())
{
    environment_ = {
        { "HOME", (root_ / "home").string() },
        { "XDG_CONFIG_HOME", (root_ / "home/.config").string() },
        { "XDG_DATA_HOME", (root_ / "home/.local/share").string() },
        { "XDG_STATE_HOME", (root_ / "home/.local/state").string() },
        { "XDG_CACHE_HOME", (root_ / "home/.cache").string() },
        { "TMPDIR", (root_ / "tmp").string() },
    };
    for (auto const& [name, value] : environment_)
    {
        // Each directory is created before its variable points at it.
        std::filesystem::create_directories(value);
        char const* old = std::getenv(name.c_str());
        // nullopt records that the variable was unset, so the destructor unsets it instead of
        // setting it to an empty string.
        saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

Sandbox::~Sandbox()
{
    for (auto const& [name, value] : saved_)
    {
        if (value)
        {
            ::setenv(name.c_str(), value->c_str(), 1);
        }
        else
        {
            ::unsetenv(name.c_str());
        }
    }
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

} // namespace qx::test
