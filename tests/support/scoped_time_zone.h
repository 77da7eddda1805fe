// Pins TZ for one test and puts the previous setting back afterwards.
#pragma once

#include <optional>
#include <string>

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
    std::optional<std::string> saved_;
};

} // namespace qx::test
