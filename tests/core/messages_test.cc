#include "core/messages.h"

#include <gtest/gtest.h>

namespace qx
{
namespace
{

TEST(GetErrorDesc, GivesTheTableTextForEveryKnownCode)
{
    struct Case
    {
        int Code;
        char const* Text;
    };
    Case const cases[] = {
        { QXERR_OK, "Ok" },
        { QXERR_FILE_NOT_FOUND, "File not found" },
        { QXERR_CANNOT_OPEN_FILE, "Cannot open file" },
        { QXERR_INVALID_MACHINEID, "Invalid Machine ID" },
        { QXERR_FOLDER_NOT_FOUND, "Folder not found" },
        { QXERR_FOLDERID_NOT_FOUND, "Folder ID not found" },
        { QXERR_FOLDERNAME_NOT_FOUND, "Folder Name not found" },
        { QXERR_FOLDERNAME_AMBIGUOUS, "The Folder Name is ambiguous" },
        { QXERR_INVALID_CREDENTIALS, "The password or the certificate are invalid" },
        { QXERR_INVALID_SESSIONID, "Invalid Session ID" },
        { QXERR_CONNECTION_FAILURE, "Connection failure. The specified host cann't be found." },
        { QXERR_TIMEOUT, "Operation timeout" },
    };
    for (auto const& [code, text] : cases)
    {
        EXPECT_EQ(GetErrorDesc(code), text) << code;
    }
}

TEST(GetErrorDesc, NamesAnyOtherCodeAsUnknown)
{
    EXPECT_EQ(GetErrorDesc(12), "Unknown ErrorCode: 12");
    EXPECT_EQ(GetErrorDesc(QXERR_PENDING), "Unknown ErrorCode: 14");
    EXPECT_EQ(GetErrorDesc(-1), "Unknown ErrorCode: -1");
    EXPECT_EQ(GetErrorDesc(-2147483647 - 1), "Unknown ErrorCode: -2147483648");
}

} // namespace
} // namespace qx
