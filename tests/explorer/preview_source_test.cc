#include "explorer/preview_source.h"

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

} // namespace
} // namespace qx::explorer
