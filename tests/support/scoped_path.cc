/*
 * Replaces PATH while the object lives, then restores the saved value, or unsets PATH when it had
 * none.
 */
#include "tests/support/scoped_path.h"

#include <cstdlib>

namespace qx::test
{

ScopedPath::ScopedPath(std::string const& value)
{
    if (char const* old = std::getenv("PATH"); old != nullptr)
    {
        saved_ = old;
    }
    ::setenv("PATH", value.c_str(), 1);
}

ScopedPath::~ScopedPath()
{
    if (saved_)
    {
        ::setenv("PATH", saved_->c_str(), 1);
    }
    else
    {
        ::unsetenv("PATH");
    }
}

} // namespace qx::test
