/*
 * Tests the file-information functions: FileVersionText, EnumFiles with its file masks,
 * FormatFileDateTime and FileTimeToDateTime. The fixture writes ELF images that carry a version
 * note, or one-byte plain files, into a folder in the sandbox. Enumerate collects each file that
 * EnumFiles reports as a Reported with its name, its formatted modification time and its version
 * text. ScopedTimeZone fixes the local time zone wherever a time is compared.
 */
#include "widgets/file_info.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/datetime.h"
#include "tests/support/elf_image.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_time_zone.h"

namespace qx
{
namespace
{

using platform::FileVersion;

struct Reported
{
    std::string Name;
    std::string Modified;
    std::string Version;

    // The defaulted equality lets whole vectors of results, order included, be compared.
    friend bool operator==(Reported const&, Reported const&) = default;
};

class FileInfoFolder : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;
    // Initialised from sandbox_, which must therefore be declared first.
    std::filesystem::path const folder_ = sandbox_.Root() / "program";

    void SetUp() override
    {
        std::filesystem::create_directories(folder_);
    }

    void WriteProgram(std::string const& name, FileVersion const& version)
    {
        test::ElfImageOptions options;
        // A build-id note comes before the version note, so the version must be found among other
        // notes.
        options.Notes = { test::BuildIdNote(), test::VersionNote(version) };
        test::WriteBytes(folder_ / name, test::MakeElfImage(options));
    }

    void WritePlain(std::string const& name)
    {
        // One byte is not an ELF image, so such a file has no version.
        test::WriteBytes(folder_ / name, { 'x' });
    }

    std::vector<Reported> Enumerate(std::string_view masks)
    {
        std::vector<Reported> reported;
        bool const result = EnumFiles(
            folder_,
            masks,
            [&](std::string const& name, platform::TDateTime modified, std::string const& version) {
                reported.push_back({ name, FormatFileDateTime(modified), version });
            });
        // The fixture expects false from every run that has a callback.
        EXPECT_FALSE(result);
        return reported;
    }

    std::vector<std::string> Names(std::string_view masks)
    {
        std::vector<std::string> names;
        for (auto const& file : Enumerate(masks))
        {
            names.push_back(file.Name);
        }
        return names;
    }
};

TEST_F(FileInfoFolder, VersionTextsLeaveOutZeroReleaseAndBuild)
{
    struct Case
    {
        FileVersion Version;
        char const* Text;
    };
    // The release (third number) and the build (fourth) are left out when they are zero, and a
    // build is written as " Build n".
    Case const cases[] = {
        { { 2, 1, 0, 0 }, "2.1" },
        { { 2, 1, 3, 0 }, "2.1.3" },
        { { 2, 1, 0, 7 }, "2.1 Build 7" },
        { { 2, 1, 3, 7 }, "2.1.3 Build 7" },
        { { 65535, 65535, 65535, 65535 }, "65535.65535.65535 Build 65535" },
    };
    for (auto const& [version, text] : cases)
    {
        // Each case overwrites the same file.
        WriteProgram("qxserver", version);
        EXPECT_EQ(FileVersionText(folder_ / "qxserver"), text);
    }
    WritePlain("readme.txt");
    EXPECT_EQ(FileVersionText(folder_ / "readme.txt"), "Unknown");
    // A missing file also gives Unknown instead of an error.
    EXPECT_EQ(FileVersionText(folder_ / "absent"), "Unknown");
}

TEST_F(FileInfoFolder, MasksPickFilesIgnoringCaseAndBlanks)
{
    WriteProgram("qxserver", { 2, 1, 3, 7 });
    WriteProgram("libqxlib.so", { 2, 1, 0, 0 });
    WritePlain("QXREADME");
    WritePlain("notes.txt");
    WritePlain(".hidden.so");
    // A folder whose name matches *.so, a link to a file and a link to nothing check which entries
    // count as files.
    std::filesystem::create_directory(folder_ / "qxfolder.so");
    std::filesystem::create_symlink(folder_ / "libqxlib.so", folder_ / "libqxlib.so.1");
    std::filesystem::create_symlink(folder_ / "gone", folder_ / "qxdangling");

    auto sorted = [](std::vector<std::string> names)
    {
        std::sort(names.begin(), names.end());
        return names;
    };
    // Folders and dangling links are left out; hidden files and links to files are reported.
    EXPECT_EQ(sorted(Names("*.so")), (std::vector<std::string>{ ".hidden.so", "libqxlib.so" }));
    // QX* matches both QXREADME and qxserver, since case is ignored, but not the dangling
    // qxdangling.
    EXPECT_EQ(sorted(Names("QX*")), (std::vector<std::string>{ "QXREADME", "qxserver" }));
    // ? matches exactly one character, so only the .so.1 link matches.
    EXPECT_EQ(sorted(Names("*.SO.?")), (std::vector<std::string>{ "libqxlib.so.1" }));

    // Blanks around the masks and the separators change nothing, the order included.
    auto const plain = Enumerate("*.so;qx*");
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_EQ(Enumerate("  *.so ;\tqx*  "), plain);
    EXPECT_EQ(Enumerate("*.SO;QX*"), plain);

    // Mask after mask: a file that two masks match comes twice.
    auto const twice = Names("lib*;*.so");
    // Matches are not merged, so a file matched by both masks is reported twice.
    EXPECT_EQ(std::count(twice.begin(), twice.end(), "libqxlib.so"), 2);
    EXPECT_TRUE(Names("").empty());
    // An empty mask list, or one of separators only, matches nothing.
    EXPECT_TRUE(Names(";;").empty());
}

TEST_F(FileInfoFolder, ReportsModificationTimeAndVersion)
{
    // A POSIX TZ rule for Central Europe, with summer time from the last Sunday of March to the
    // last Sunday of October.
    test::ScopedTimeZone const zone("CET-1CEST,M3.5.0,M10.5.0/3");
    WriteProgram("qxserver", { 2, 1, 0, 7 });
    WritePlain("qxnotes");
    // 2021-07-04 10:06:30 UTC, 12:06 summer time in Central Europe.
    auto const moment = std::chrono::sys_days{ std::chrono::year{ 2021 } / 7 / 4 } + std::chrono::hours{ 10 } +
        std::chrono::minutes{ 6 } + std::chrono::seconds{ 30 };
    for (auto const* name : { "qxserver", "qxnotes" })
    {
        std::filesystem::last_write_time(folder_ / name, std::chrono::file_clock::from_sys(moment));
    }

    auto files = Enumerate(ProjectFileMasks);
    // Sorted by name, because the test does not rely on the order of the directory listing.
    std::sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.Name < b.Name; });
    EXPECT_EQ(
        files,
        (std::vector<Reported>{
            { "qxnotes", "2021-07-04 12:06", "Unknown" },
            { "qxserver", "2021-07-04 12:06", "2.1 Build 7" },
        }));
}

TEST_F(FileInfoFolder, AFileFromAFarYearShowsTheLatestTimeTheClockHolds)
{
    test::ScopedTimeZone const zone("UTC0");
    WritePlain("qxnotes");
    // 2400-01-01 UTC, past what 64-bit nanoseconds hold (ext4 and tmpfs keep it).
    timespec const times[2] = { { 13569465600, 0 }, { 13569465600, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / "qxnotes").c_str(), times, 0), 0);
    auto const files = Enumerate("qxnotes");
    ASSERT_EQ(files.size(), 1u);
    // The 64-bit nanosecond count since 1970 ends on 2262-04-11 at 23:47 UTC, so the far date is
    // clamped to that moment instead of wrapping around.
    EXPECT_EQ(files[0].Modified, "2262-04-11 23:47");
}

TEST(FileInfo, WithoutCallbackNothingHappens)
{
    // With an empty callback, EnumFiles returns true without reporting any file.
    EXPECT_TRUE(EnumFiles("/", "*", {}));
    // A folder that does not exist gives false.
    EXPECT_FALSE(EnumFiles("/nonexistent/folder", "*", [](auto const&, auto, auto const&) {}));
}

TEST(FileInfo, FileTimeIsShownAsLocalTime)
{
    test::ScopedTimeZone const zone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 2020-01-01 00:00:00 UTC is 01:00 in winter in Central Europe.
    std::uint64_t const new_year_2020 = 132223104000000000ULL;
    EXPECT_EQ(FormatFileDateTime(FileTimeToDateTime(new_year_2020)), "2020-01-01 01:00");
    EXPECT_EQ(FormatFileDateTime(FileTimeToDateTime(new_year_2020 + 590000000)), "2020-01-01 01:00");
    EXPECT_EQ(FormatFileDateTime(FileTimeToDateTime(new_year_2020 + 600000000)), "2020-01-01 01:01");
}

} // namespace
} // namespace qx
