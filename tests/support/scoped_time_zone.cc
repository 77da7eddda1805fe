#include "tests/support/scoped_time_zone.h"

#include <cstdlib>
#include <ctime>

namespace qx::test
{

ScopedTimeZone::ScopedTimeZone(char const* zone)
{
    if (char const* old = std::getenv("TZ"))
    {
        saved_ = old;
    }
    ::setenv("TZ", zone, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (saved_)
    {
        ::setenv("TZ", saved_->c_str(), 1);
    }
    else
    {
        ::unsetenv("TZ");
    }
    ::tzset();
}

} // namespace qx::test
