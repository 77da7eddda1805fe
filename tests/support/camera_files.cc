#include "tests/support/camera_files.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx::test
{

namespace
{

// 2024-05-01 08:00:00 UTC, the first picture.
constexpr std::time_t FirstShot = 1714550400;
constexpr std::time_t BetweenShots = 600;
// When they were copied off the camera (the last access), 2024-06-01 12:00:00 UTC.
constexpr std::time_t CopiedAt = 1717243200;

[[noreturn]] void Fail(std::filesystem::path const& path)
{
    throw std::filesystem::filesystem_error(
        "Cannot make a camera file",
        path,
        std::error_code(errno, std::generic_category()));
}

} // namespace

void MakeCameraFiles(std::filesystem::path const& directory, std::size_t count, std::size_t first)
{
    std::filesystem::create_directories(directory);
    for (std::size_t i = first; i < first + count; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04zu.JPG", i);
        auto const path = directory / name;
        int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
        {
            Fail(path);
        }
        // A size and the moment of the copy that look drawn at random, as a camera's do.
        std::uint64_t const mixed = (i + 1) * 0x9E3779B97F4A7C15ull;
        off_t const size = static_cast<off_t>(1000000 + (mixed >> 20) % 7000000);
        // About ten minutes apart, to the even second a camera's clock gives.
        std::time_t const shot = FirstShot + static_cast<std::time_t>(i) * BetweenShots +
            static_cast<std::time_t>((mixed >> 40) % 60) * 2;
        struct timespec const times[2] = { { CopiedAt + static_cast<std::time_t>(i / 40),
                                             static_cast<long>((mixed >> 7) % 1000000000) },
                                           { shot, 0 } };
        bool const made = ::ftruncate(fd, size) == 0 && ::futimens(fd, times) == 0;
        ::close(fd);
        if (!made)
        {
            Fail(path);
        }
    }
}

} // namespace qx::test
