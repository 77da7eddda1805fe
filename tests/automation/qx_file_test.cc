// IQxFile's members over the library's download, attribute and visibility routines.
#include "automation/qx_file.h"

#include <string>

#include <gtest/gtest.h>

#include "core/vask_folder.h"
#include "platform/error_info.h"
#include "tests/support/file_model.h"
#include "tests/support/sandbox.h"

namespace qx::automation
{
namespace
{

using namespace qx::platform;

class QxFileTest : public ::testing::Test
{
protected:
    QxFileTest()
    {
        auto const lock = folder_->Guard();
        folder_->WorkflowFolder = true;
        folder_->Attributes = { "Genre;Rock;Pop" };
        folder_->MatchAttr = { "Genre=Rock" };
    }

    test::Sandbox sandbox_;
    std::shared_ptr<TVaskFolder> folder_ = test::MakeFolder("Flow");
    std::shared_ptr<TVaskFile> sub_ = test::MakeDirectory(folder_, "Sub");
    std::shared_ptr<TVaskFile> entry_ = test::MakeVersion(
        sub_,
        "a.mp3",
        test::Version{ "{0F0F0F0F-1111-4222-8333-444444444444}", test::At(2004, 1, 1) });
    ComPtr<IQxFile> file_ = TQxFile::Wrap(entry_);
};

TEST_F(QxFileTest, AttributesAreReadAndWrittenByNameOrPositionAndDecideVisibility)
{
    bool visible = true;
    ASSERT_EQ(file_->get_Visible(&visible), S_OK);
    EXPECT_FALSE(visible); // remote, without a value
    ASSERT_EQ(file_->put_Attribute(VariantIndex(0), "Rock"), S_OK);
    std::string value;
    ASSERT_EQ(file_->get_Attribute(VariantIndex(std::string("Genre")), &value), S_OK);
    EXPECT_EQ(value, "Rock");
    ASSERT_EQ(file_->get_Visible(&visible), S_OK);
    EXPECT_TRUE(visible);

    // A value that would break the side file fails the call and changes nothing.
    EXPECT_EQ(file_->put_Attribute(VariantIndex(std::string("Genre")), "Pop\r\nYear=1"), E_UNEXPECTED);
    EXPECT_TRUE(GetErrorInfo());
    EXPECT_EQ(file_->get_Attribute(VariantIndex(1), &value), E_UNEXPECTED);
    EXPECT_EQ(value, "");
    ASSERT_EQ(file_->get_Attribute(VariantIndex(0), &value), S_OK);
    EXPECT_EQ(value, "Rock");
}

TEST_F(QxFileTest, ClearCacheOfAFileClearsItsDirectorysListingTime)
{
    sub_->SetLastPopulate(test::At(2026, 6, 1));
    ASSERT_EQ(file_->ClearCache(), S_OK);
    EXPECT_FALSE(sub_->LastPopulateTick().has_value());
    EXPECT_TRUE(folder_->LastPopulateTick().has_value());

    ASSERT_EQ(TQxFile::Wrap(folder_)->ClearCache(), S_OK);
    EXPECT_FALSE(folder_->LastPopulateTick().has_value());
}

} // namespace
} // namespace qx::automation
