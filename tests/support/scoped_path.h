// Sets PATH for one test and puts the previous setting back afterwards.
#pragma once

#include <optional>
#include <string>

namespace qx::test
{

class ScopedPath
{
public:
    explicit ScopedPath(std::string const& value);
    ~ScopedPath();

    ScopedPath(ScopedPath const&) = delete;
    ScopedPath& operator=(ScopedPath const&) = delete;

private:
    std::optional<std::string> saved_;
};

} // namespace qx::test
