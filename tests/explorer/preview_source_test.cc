/*
 * Checks, using fake file entries whose downloads record each request, when PreparePreview fetches
 * nothing. Without a temporary path, and for a file that is no picture, it gives nothing. For a
 * picture held on this machine, it gives that picture's own path.
 */
#include "explorer/preview_source.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/explorer/fake_qxlib.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

TEST(PreviewSourceTest, WithoutATemporaryPathNothingIsFetchedAnywhere)
{
    test::Sandbox const sandbox;
    auto const downloads = std::make_shared<test::FakeDownloads>();
    test::FakeEntry entry = test::FileEntry("photo.jpg", "{P}", 5000);
    entry.RemoteFilename = "/home/ann/photo.jpg";
    entry.Downloads = downloads;
    // No temporary folder (an empty path): its "" parent would send the copy to "/".
    entry.TempFilename.clear();
    auto file = test::MakeFakeFile(entry);
    EXPECT_EQ(PreparePreview(*file), std::nullopt);
    EXPECT_TRUE(downloads->Taken().empty());
}

// What needs no copy: a file that is no picture, and a picture the machine itself holds.
TEST(PreviewSourceTest, NoCopyIsFetchedForOtherFilesOrLocalPictures)
{
    test::Sandbox const sandbox;
    struct Case
    {
        std::string Remote;
        bool Local;
        std::optional<std::string> Expected;
    };
    // Whether a file is a picture goes by its remote name, .jpg here, not by the entry name f.
    Case const cases[] = {
        { "/home/ann/notes.txt", false, std::nullopt },
        { "/home/ann/notes.txt", true, std::nullopt },
        { "/home/ann/photo.jpg", true, "/home/ann/photo.jpg" },
    };
    for (Case const& c : cases)
    {
        auto const downloads = std::make_shared<test::FakeDownloads>();
        test::FakeEntry entry = test::FileEntry("f", "{P}", 5000);
        entry.RemoteFilename = c.Remote;
        entry.Local = c.Local;
        // The temporary path lies inside the sandbox, so nothing but the case itself keeps a copy
        // from being fetched.
        entry.TempFilename = (sandbox.Home() / "tmp-copies/f").string();
        entry.Downloads = downloads;
        auto file = test::MakeFakeFile(entry);
        EXPECT_EQ(PreparePreview(*file), c.Expected) << c.Remote << ' ' << c.Local;
        // No case starts a download, not even the local picture, whose own path is returned.
        EXPECT_TRUE(downloads->Taken().empty()) << c.Remote << ' ' << c.Local;
    }
}

} // namespace
} // namespace qx::explorer
