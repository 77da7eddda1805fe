/*
 * Tests of ThumbnailLoader. A request is given with a key, the loader emits Finished once per
 * request, and Find returns the picture held for a key or null. Each test pumps the event loop
 * until the expected Finished signals have arrived, because the work completes outside the calling
 * code.
 */
#include "explorer/thumbnail_loader.h"

#include <gtest/gtest.h>

#include <QImage>

#include "tests/explorer/fake_qxlib.h"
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
    // The folder factory throws a type not derived from std::exception. Both rows must still
    // finish without a picture, so the loader catches everything, and the first failure does not
    // stop the second request.
    ThumbnailLoader loader([]() -> ComPtr<IQxFolders> { throw Odd{}; }, sandbox.Home() / "marks", 96);
    QStringList finished;
    QObject::connect(&loader, &ThumbnailLoader::Finished, [&](QString const& id) { finished << id; });
    loader.Request({ "{A}", 1, "{A}|1" });
    loader.Request({ "{B}", 2, "{B}|1" });
    ASSERT_TRUE(test::PumpUntil([&] { return finished.size() == 2; }));
    EXPECT_EQ(loader.Find("{A}|1"), nullptr);
    EXPECT_EQ(loader.Find("{B}|1"), nullptr);
}

TEST(ThumbnailLoaderTest, APictureTheCacheLetGoIsMadeAgainWhenAsked)
{
    test::Sandbox const sandbox;
    auto folders = platform::MakeComObject<test::FakeFolders>();
    std::vector<ThumbnailRequest> requests;
    for (std::string const name : { "a.png", "b.png" })
    {
        std::string const path = (sandbox.Home() / name).string();
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));
        test::FakeEntry entry = test::FileEntry(name, "{" + name + "}");
        // Local with RemoteFilename at the PNG just written, so the picture is read from that file
        // and nothing is fetched.
        entry.Local = true;
        entry.RemoteFilename = path;
        std::int32_t const handle = folders->Add("", entry).Handle;
        requests.push_back({ entry.Id, handle, QString::fromStdString(entry.Id) + "|1" });
    }
    // Room for one picture of 96 x 96 only.
    ThumbnailLoader loader(
        [folders] { return ComPtr<IQxFolders>(folders); },
        sandbox.Home() / "marks",
        96,
        nullptr,
        96 * 96 * 4);
    int finished = 0;
    QObject::connect(&loader, &ThumbnailLoader::Finished, [&] { ++finished; });
    // Counting from the value before the request makes each call wait for its own Finished. It is
    // true only if the picture is then held.
    auto const make = [&](ThumbnailRequest const& request)
    {
        int const before = finished;
        loader.Request(request);
        return test::PumpUntil([&] { return finished > before; }) && loader.Find(request.Key) != nullptr;
    };
    ASSERT_TRUE(make(requests[0]));
    ASSERT_TRUE(make(requests[1]));
    ASSERT_EQ(loader.Find(requests[0].Key), nullptr); // let go for the second one
    // A key the cache let go of must be built again, not answered with null.
    EXPECT_TRUE(make(requests[0]));
}

} // namespace
} // namespace qx::explorer
