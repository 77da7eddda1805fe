#include "explorer/thumbnail_loader.h"

#include <gtest/gtest.h>

#include "tests/explorer/pump_until.h"
#include "tests/support/sandbox.h"

namespace qx::explorer
{
namespace
{

TEST(ThumbnailLoaderTest, AnythingThrownOnTheWorkerEndsThatRowWithoutAPicture)
{
    test::Sandbox const sandbox;
    // Not derived from std::exception: a library or a decoder may throw anything.
    struct Odd
    {
    };
    ThumbnailLoader loader([]() -> ComPtr<IQxFolders> { throw Odd{}; }, sandbox.Home() / "marks", 96);
    QStringList finished;
    QObject::connect(&loader, &ThumbnailLoader::Finished, [&](QString const& id) { finished << id; });
    loader.Request({ "{A}", 1, "{A}|1" });
    loader.Request({ "{B}", 2, "{B}|1" });
    ASSERT_TRUE(test::PumpUntil([&] { return finished.size() == 2; }));
    EXPECT_EQ(loader.Find("{A}|1"), nullptr);
    EXPECT_EQ(loader.Find("{B}|1"), nullptr);
}

} // namespace
} // namespace qx::explorer
