// Pins TZ for one test and puts the previous setting back afterwards.
#pragma once

#include <optional>

#include "tests/support/scoped_variable.h"

namespace qx::test
{

class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(char const* zone);
    ~ScopedTimeZone();

    ScopedTimeZone(ScopedTimeZone const&) = delete;
    ScopedTimeZone& operator=(ScopedTimeZone const&) = delete;

private:
    std::optional<ScopedVariable> variable_;
};

} // namespace qx::test
