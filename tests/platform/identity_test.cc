/*
 * Tests the identity helpers. NewGuidText must return braced, upper-case version-4 GUID strings
 * that IsGuidText accepts and that do not repeat over 100 calls. IsGuidText accepts either letter
 * case but only the exact braced shape. ComputerName and UserName must be non-empty.
 */
#include "platform/identity.h"

#include <set>

#include <gtest/gtest.h>

namespace qx::platform
{
namespace
{

TEST(NewGuidText, IsUpperCaseBracedVersion4AndUnique)
{
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i)
    {
        std::string const guid = NewGuidText();
        ASSERT_TRUE(IsGuidText(guid)) << guid;
        // Index 0 is the brace, so index 15 is the first digit of the third group (the version
        // digit). Index 20 is the first digit of the fourth group, whose 8, 9, A or B marks the
        // standard variant.
        EXPECT_EQ(guid[15], '4') << guid;
        EXPECT_NE(std::string("89AB").find(guid[20]), std::string::npos) << guid;
        EXPECT_EQ(guid.find_first_of("abcdef"), std::string::npos) << guid;
        seen.insert(guid);
    }
    // 100 calls giving a set of 100 strings means no value repeated.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(IsGuidText, AcceptsOnlyTheBracedForm)
{
    struct Case
    {
        char const* Text;
        bool Valid;
    };
    // Lower case is accepted. Missing braces, a missing closing brace, a non-hex digit, a wrong
    // separator, a path-like string, a word and empty text are all refused.
    Case const cases[] = {
        { "{0F3A1B2C-1234-4ABC-9DEF-0123456789AB}", true },
        { "{0f3a1b2c-1234-4abc-9def-0123456789ab}", true },
        { "0F3A1B2C-1234-4ABC-9DEF-0123456789AB", false },
        { "{0F3A1B2C-1234-4ABC-9DEF-0123456789AB", false },
        { "{0F3A1B2C-1234-4ABC-9DEF-0123456789AG}", false },
        { "{0F3A1B2C+1234-4ABC-9DEF-0123456789AB}", false },
        { "{../../etc/passwd-0000-0000-0000000000}", false },
        { "UNKNOWN", false },
        { "", false },
    };
    for (auto const& [text, valid] : cases)
    {
        EXPECT_EQ(IsGuidText(text), valid) << text;
    }
}

TEST(Identity, NamesTheComputerAndTheUser)
{
    EXPECT_FALSE(ComputerName().empty());
    std::string const user = UserName();
    EXPECT_FALSE(user.empty());
    // The returned std::string must not carry a NUL byte inside its length.
    EXPECT_EQ(user.find('\0'), std::string::npos);
}

} // namespace
} // namespace qx::platform
