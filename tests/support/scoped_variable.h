// Sets one environment variable for one test (PATH, TZ, the session bus's address) and puts the
// previous setting back afterwards, unset again when it was unset.
#pragma once

#include <optional>
#include <string>

namespace qx::test
{

class ScopedVariable
{
public:
    ScopedVariable(std::string name, std::string const& value);
    ~ScopedVariable();

    ScopedVariable(ScopedVariable const&) = delete;
    ScopedVariable& operator=(ScopedVariable const&) = delete;

private:
    std::string const name_;
    std::optional<std::string> saved_;
};

} // namespace qx::test
