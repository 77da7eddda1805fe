/*
 * Overrides one environment variable while the object lives. The constructor saves the previous
 * value when there is one, and the destructor restores it or unsets the variable.
 */
#include "tests/support/scoped_variable.h"

#include <cstdlib>
#include <utility>

namespace qx::test
{

ScopedVariable::ScopedVariable(std::string name, std::string const& value)
    : name_(std::move(name))
{
    if (char const* old = std::getenv(name_.c_str()); old != nullptr)
    {
        saved_ = old;
    }
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedVariable::~ScopedVariable()
{
    if (saved_)
    {
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    }
    else
    {
        ::unsetenv(name_.c_str());
    }
}

} // namespace qx::test
