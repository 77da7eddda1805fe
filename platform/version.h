// The version compiled into every program and library of the project, and its text form.
#pragma once

#include <cstdint>
#include <string>

namespace qx::platform
{

struct FileVersion
{
    std::uint16_t Major = 0;
    std::uint16_t Minor = 0;
    std::uint16_t Release = 0;
    std::uint16_t Build = 0;
};

// This build's version.
FileVersion CompiledVersion();

// "2.1.3 Build 7": major and minor, then the release when not 0, then the build when not 0.
std::string VersionText(FileVersion const& version);

} // namespace qx::platform
