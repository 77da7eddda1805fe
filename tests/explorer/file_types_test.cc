/*
 * Checks the type texts and icons that FileTypes gives. A folder reads "Folder". An extension the
 * desktop doesn't know becomes the upper-cased name followed by " File". Glob lookups ignore the
 * case of the extension.
 */
#include "explorer/file_types.h"

#include <gtest/gtest.h>

namespace qx::explorer
{
namespace
{

TEST(FileTypes, TypeTextsAndIcons)
{
    FileTypes types;
    EXPECT_EQ(types.TypeName("photos", true), "Folder");
    EXPECT_EQ(types.TypeName("data.qqqzz", false), "DATA.QQQZZ File");
    std::string const text = types.TypeName("notes.txt", false);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text, "NOTES.TXT File"); // the desktop knows plain text
    // The same extension in either case finds its glob, while the unknown one finds none.
    EXPECT_TRUE(types.HasGlob(".txt"));
    EXPECT_TRUE(types.HasGlob(".TXT"));
    EXPECT_FALSE(types.HasGlob(".qqqzz"));
    EXPECT_FALSE(types.Icon("notes.txt", false).isNull());
    EXPECT_FALSE(types.Icon("photos", true).isNull());
}

} // namespace
} // namespace qx::explorer
