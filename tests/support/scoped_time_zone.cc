#include "tests/support/scoped_time_zone.h"

#include <ctime>

namespace qx::test
{

ScopedTimeZone::ScopedTimeZone(char const* zone)
{
    variable_.emplace("TZ", zone);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    // TZ put back first: the conversions read it again only through tzset.
    variable_.reset();
    ::tzset();
}

} // namespace qx::test
