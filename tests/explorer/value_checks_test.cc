#include "explorer/value_checks.h"

#include <string>

#include <gtest/gtest.h>

namespace qx::explorer
{
namespace
{

TEST(ValueChecks, Table)
{
    struct Case
    {
        std::string Text;
        bool NameText;
        bool FolderName;
        bool Password;
        bool Port;
    };
    // "   " is valid name text but no folder name. " Photos " passes and " .. " fails as a folder
    // name, so folder names are judged after trimming.
    Case const cases[] = {
        { "", false, false, false, false },
        { "   ", true, false, false, false },
        { "Photos", true, true, true, false },
        { " Photos ", true, true, true, false },
        { "a:b", false, false, false, false },
        { "a\"b", false, false, false, false },
        { "a*b", false, false, false, false },
        { "a/b", false, false, false, false },
        { "a<b>", false, false, true, false },
        { "a?", false, false, false, false },
        { "a\\b", false, false, false, false },
        { "a|b", false, false, false, false },
        { "tab\there", true, true, true, false },
        { "Fotos \xC3\xA9t\xC3\xA9", true, true, true, false },
        // The two names a directory entry cannot take.
        { ".", true, false, false, false },
        { " .. ", true, false, true, false },
        { "...", true, true, false, false },
        { "abc", true, true, false, false },
        { "abcd", true, true, true, false },
        { "3215", true, true, true, true },
        { "1", true, true, false, true },
        { "0", true, true, false, false },
        { "-5", true, true, false, false },
        { "12a", true, true, false, false },
        { " 80", true, true, false, false },
        { "65535", true, true, true, true },
        { "65536", true, true, true, false },
        { "3000000000", true, true, true, false },
        { "99999999999999999999", true, true, true, false },
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(IsValidNameText(c.Text), c.NameText) << c.Text;
        EXPECT_EQ(IsValidFolderName(c.Text), c.FolderName) << c.Text;
        EXPECT_EQ(IsValidPassword(c.Text), c.Password) << c.Text;
        EXPECT_EQ(IsValidPort(c.Text), c.Port) << c.Text;
    }
}

} // namespace
} // namespace qx::explorer
