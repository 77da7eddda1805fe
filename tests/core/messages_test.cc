#include "core/messages.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace qx
{
namespace
{

TEST(GetErrorDesc, KnownCodesHaveTheirOwnTexts)
{
    // A few texts peers and logs compare as they stand, the misspelt one among them.
    EXPECT_EQ(GetErrorDesc(QXERR_OK), "Ok");
    EXPECT_EQ(GetErrorDesc(QXERR_FOLDER_NOT_FOUND), "Folder not found");
    EXPECT_EQ(GetErrorDesc(QXERR_CONNECTION_FAILURE), "Connection failure. The specified host cann't be found.");
    EXPECT_EQ(GetErrorDesc(QXERR_TIMEOUT), "Operation timeout");

    // Every code from QXERR_OK to QXERR_TIMEOUT has a text of its own.
    std::set<std::string> texts;
    for (int code = QXERR_OK; code <= QXERR_TIMEOUT; ++code)
    {
        std::string const text = GetErrorDesc(code);
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_FALSE(text.starts_with("Unknown ErrorCode")) << code;
        EXPECT_TRUE(texts.insert(text).second) << code << " repeats " << text;
    }
}

TEST(GetErrorDesc, NamesAnyOtherCodeAsUnknown)
{
    EXPECT_EQ(GetErrorDesc(QXERR_TIMEOUT + 1), "Unknown ErrorCode: 12");
    EXPECT_EQ(GetErrorDesc(QXERR_PENDING), "Unknown ErrorCode: 14");
    EXPECT_EQ(GetErrorDesc(-1), "Unknown ErrorCode: -1");
    EXPECT_EQ(GetErrorDesc(-2147483647 - 1), "Unknown ErrorCode: -2147483648");
    EXPECT_EQ(GetErrorDesc(2147483647), "Unknown ErrorCode: 2147483647");
}

} // namespace
} // namespace qx
