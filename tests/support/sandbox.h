// A private home for one test: HOME, the XDG folders and TMPDIR all point into a fresh
// temporary directory, so the test has its own registry, MachineID, folders and logs.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qx::test
{

class Sandbox
{
public:
    Sandbox();
    ~Sandbox();

    Sandbox(Sandbox const&) = delete;
    Sandbox& operator=(Sandbox const&) = delete;

    std::filesystem::path const& Root() const
    {
        return root_;
    }

    std::filesystem::path Home() const
    {
        return root_ / "home";
    }

    // The environment a child process needs to live in this sandbox.
    std::map<std::string, std::string> const& Environment() const
    {
        return environment_;
    }

private:
    std::filesystem::path root_;
    std::map<std::string, std::string> environment_;
    std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace qx::test
