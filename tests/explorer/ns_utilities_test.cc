/*
 * Checks helpers of the explorer: size text, the type-name fallback and known extensions. It also
 * checks comparing a file's modified time to a TDateTime, and the registry values for the monitor
 * port and per-folder share keys. Tests that touch disk or registry run inside a sandbox.
 */
#include "explorer/ns_utilities.h"

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/shellutils.h"
#include "core/vask_folder.h"
#include "platform/registry.h"
#include "tests/support/registry_key.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_time_zone.h"

namespace qx::explorer
{
namespace
{

TEST(NsUtilities, FormatFileSizeRoundsUpInKilobytesThenMegabytes)
{
    struct Case
    {
        std::int64_t Size;
        char const* Text;
    };
    // Below 300 MB, that is 314,572,800 bytes, the size is whole kilobytes rounded up: 1025 gives
    // 2 KB, 314,572,799 gives 307,200 KB. From there on it is whole megabytes rounded up:
    // 314,572,801 gives 301, 5 GiB plus one byte gives 5,121. A negative size reads 0 KB.
    Case const cases[] = {
        { 0, "0 KB" },
        { 1, "1 KB" },
        { 1024, "1 KB" },
        { 1025, "2 KB" },
        { 1048576, "1,024 KB" },
        { 314572799, "307,200 KB" },
        { 314572800, "300 MB" },
        { 314572801, "301 MB" },
        { 2147483648, "2,048 MB" },
        { 4294967296, "4,096 MB" },
        { 5368709121, "5,121 MB" },
        { 4398046511104, "4,194,304 MB" }, // 4 TiB
        { -1, "0 KB" },
    };
    for (auto const& [size, text] : cases)
    {
        EXPECT_EQ(FormatFileSize(size, ","), text) << size;
    }
    // The second argument is the thousands separator.
    EXPECT_EQ(FormatFileSize(1048576, "."), "1.024 KB");
}

TEST(NsUtilities, TypeNameFallsBackToTheUpperCasedName)
{
    EXPECT_EQ(GetFileTypeName("notes.txt", "Plain text document"), "Plain text document");
    EXPECT_EQ(GetFileTypeName("data.xyz", ""), "DATA.XYZ File");
}

TEST(NsUtilities, KnownExtensions)
{
    TQxFolderSettings const settings([](std::string_view ext) { return ext == ".txt"; });
    EXPECT_TRUE(settings.ShowExtensions);
    // Extensions match without regard to case, and .DLL and .exe are known even though the
    // predicate only accepts .txt.
    EXPECT_TRUE(settings.IsKnownExtension(".DLL"));
    EXPECT_TRUE(settings.IsKnownExtension(".exe"));
    EXPECT_TRUE(settings.IsKnownExtension(".txt"));
    EXPECT_FALSE(settings.IsKnownExtension(".qqq"));
    EXPECT_FALSE(TQxFolderSettings().IsKnownExtension(".txt"));
}

void SetModified(std::filesystem::path const& path, platform::DateTimeParts const& parts)
{
    auto const moment = platform::FromDateTime(*platform::EncodeDateTime(parts));
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch());
    // Access and modified times are both set to the whole second, with nanoseconds zero.
    timespec const times[2] = { { seconds.count(), 0 }, { seconds.count(), 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(NsUtilities, FileTimeEqualsAtTwoSecondPrecision)
{
    test::Sandbox sandbox;
    // A fixed zone makes the local date parts name one instant.
    test::ScopedTimeZone zone("Europe/Madrid");
    auto const path = sandbox.Home() / "picture.jpg";
    std::ofstream(path) << "x";
    auto const at = [](int year, int hour, int minute, int second)
    {
        return *platform::EncodeDateTime({ year, 7, 14, hour, minute, second, 0 });
    };

    SetModified(path, { 2020, 7, 14, 10, 0, 1, 0 });
    struct Case
    {
        platform::TDateTime Time;
        bool Equal;
    };
    // The file is at 10:00:01. Only 10:00:00 compares equal, not the exact second nor 10:00:02,
    // and -1 never does.
    Case const cases[] = {
        { at(2020, 10, 0, 0), true },
        { at(2020, 10, 0, 1), false },
        { at(2020, 10, 0, 2), false },
        { -1.0, false },
    };
    for (auto const& [time, equal] : cases)
    {
        EXPECT_EQ(FileTimeEquals(path, time), equal) << time;
    }
    EXPECT_FALSE(FileTimeEquals(sandbox.Home() / "missing.jpg", at(2020, 10, 0, 0)));

    // A file time without a DOS form (before 1980) is never equal, not even to the -1 that a
    // failed conversion used to give.
    SetModified(path, { 1975, 7, 14, 10, 0, 0, 0 });
    EXPECT_FALSE(FileTimeEquals(path, -1.0));
    EXPECT_FALSE(FileTimeEquals(path, at(1975, 10, 0, 0)));
}

TEST(NsUtilities, MonitorPortAndShareKey)
{
    test::Sandbox sandbox;
    SetMP3ServerPort(5000);
    EXPECT_EQ(platform::RegistryKey::OpenReadOnly(MonitorKeyPath)->ReadInteger("MP3Server Port").Value, 5000);

    std::string const folder_id = "{11111111-2222-3333-4444-555555555555}";
    EXPECT_FALSE(ShareKeyExists(folder_id));
    EXPECT_FALSE(ShareKeyExists(folder_id)); // asking does not create it
    // Creating the key outside ShareKeyExists is what makes it exist.
    test::OpenKey(ShareKeyPath(folder_id));
    EXPECT_TRUE(ShareKeyExists(folder_id));
    EXPECT_EQ(GetConnectErrorText("10.0.0.1"), "An error occurred when connecting to 10.0.0.1.");
}

} // namespace
} // namespace qx::explorer
