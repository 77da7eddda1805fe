#include "explorer/preview_source.h"

#include <gtest/gtest.h>

#include "tests/explorer/fake_qxlib.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

class PreviewSourceTest : public ::testing::Test
{
protected:
    PreviewSourceTest()
    {
        entry_ = test::FileEntry("photo.jpg", "{P}", 5000);
        entry_.RemoteFilename = "/home/ann/photo.jpg";
        entry_.TempFilename = (sandbox_.Home() / "tmp/photo.jpg").string();
        entry_.CacheFilename = (sandbox_.Home() / "junction/share/photo.jpg").string();
        entry_.LastWriteTime = 45000.5;
        entry_.Downloads = downloads_;
    }

    test::Sandbox sandbox_;
    std::shared_ptr<test::FakeDownloads> downloads_ = std::make_shared<test::FakeDownloads>();
    test::FakeEntry entry_;
};

TEST_F(PreviewSourceTest, WithoutATemporaryPathNothingIsFetchedAnywhere)
{
    // No temporary folder: its parent would be "", and the copy would land in "/".
    entry_.TempFilename.clear();
    auto file = test::MakeFakeFile(entry_);
    EXPECT_EQ(PreparePreview(*file), std::nullopt);
    EXPECT_TRUE(downloads_->Taken().empty());
}

} // namespace
} // namespace qx::explorer
