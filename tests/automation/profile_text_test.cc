/*
 * Table tests for reading and editing INI-style section and key text through ReadProfileValue,
 * WriteProfileValue, IsProfileName and IsProfileValue. A read takes the first matching line in the
 * first section of that name, ignoring case and surrounding blanks, and returns "" when nothing
 * matches. A write changes or adds one line and keeps every other line as it was. Names and values
 * that a single line cannot hold are refused by the checks and by the writer.
 */
#include "automation/profile_text.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qx::automation
{
namespace
{

struct ReadCase
{
    char const* Name;
    std::string Text;
    char const* Section;
    char const* Key;
    std::string Expected;
};

TEST(ProfileTextTest, ReadsTheFirstValueOfTheFirstSectionIgnoringCase)
{
    // A 1000-character value shows that a read has no length cap.
    std::string const long_value(1000, 'x');
    std::vector<ReadCase> const cases{
        { "CR LF lines", "[Attributes]\r\nGenre=Rock\r\nYear=2004\r\n", "Attributes", "Year", "2004" },
        { "LF lines, no last line end", "[Attributes]\nGenre=Rock", "Attributes", "Genre", "Rock" },
        { "names ignore case", "[attributes]\nGENRE=Rock\n", "Attributes", "genre", "Rock" },
        { "blanks around names and values", "  [ Attributes ]  \n Genre \t= Rock \n", "Attributes", "Genre", "Rock" },
        { "another section's value", "[Other]\nGenre=Pop\n[Attributes]\nGenre=Rock\n", "Attributes", "Genre", "Rock" },
        { "only the first section of the name",
          "[Attributes]\nA=1\n[Attributes]\nGenre=Rock\n",
          "Attributes",
          "Genre",
          "" },
        { "the first of two lines", "[Attributes]\nGenre=Rock\nGenre=Pop\n", "Attributes", "Genre", "Rock" },
        { "\"=\" and \"]\" in a value", "[Attributes]\nGenre=a=b]c\n", "Attributes", "Genre", "a=b]c" },
        { "a whole long value", "[Attributes]\nGenre=" + long_value + "\n", "Attributes", "Genre", long_value },
        { "no section", "Genre=Rock\n", "Attributes", "Genre", "" },
        { "a line without \"=\" is skipped", "[Attributes]\nGenre\nGenre=Rock\n", "Attributes", "Genre", "Rock" },
        { "an empty name finds nothing", "[Attributes]\n=Rock\n", "Attributes", "", "" },
        { "Windows-1252 text", "[Attributes]\nGenre=Caf\xE9\n", "Attributes", "Genre", "Caf\xC3\xA9" },
        { "empty text", "", "Attributes", "Genre", "" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ReadProfileValue(c.Text, c.Section, c.Key), c.Expected);
    }
}

struct WriteCase
{
    char const* Name;
    std::string Before;
    std::string After;
};

TEST(ProfileTextTest, WritingChangesOneLineAndKeepsEveryOther)
{
    // New lines are ended with CR LF even in LF text. A replaced line takes the written name's
    // case, so genre becomes Genre.
    std::vector<WriteCase> const cases{
        { "a new file", "", "[Attributes]\r\nGenre=Jazz\r\n" },
        { "a line replaced",
          "[Attributes]\r\nA=1\r\ngenre=Rock\r\nB=2\r\n",
          "[Attributes]\r\nA=1\r\nGenre=Jazz\r\nB=2\r\n" },
        { "added at the section's end",
          "[Attributes]\nA=1\n\n[Other]\nGenre=Pop\n",
          "[Attributes]\nA=1\nGenre=Jazz\r\n\n[Other]\nGenre=Pop\n" },
        { "added after a last line without its end", "[Attributes]\nA=1", "[Attributes]\nA=1\r\nGenre=Jazz\r\n" },
        { "a section added", "[Other]\nA=1", "[Other]\nA=1\r\n[Attributes]\r\nGenre=Jazz\r\n" },
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(WriteProfileValue(c.Before, "Attributes", "Genre", "Jazz"), c.After);
    }
}

TEST(ProfileTextTest, NamesAndValuesThatALineCannotHoldAreRefused)
{
    std::string const text = "[Attributes]\r\nGenre=Rock\r\n";
    // Refused names: empty or blank, containing a line break, "=" or NUL, or starting with "["
    // after blanks.
    for (std::string const& name : std::vector<
             std::string>{ "", "  ", "Ge\nnre", "Ge\rnre", "Ge=nre", "[Attributes]", " [x", std::string("a\0b", 3) })
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(IsProfileName(name));
        EXPECT_THROW(WriteProfileValue(text, "Attributes", name, "v"), std::invalid_argument);
    }
    for (std::string const& value :
         std::vector<std::string>{ "Rock\r\n[Attributes]", "a\nGenre=Pop", "a\r", std::string("a\0b", 3) })
    {
        SCOPED_TRACE(value);
        EXPECT_FALSE(IsProfileValue(value));
        EXPECT_THROW(WriteProfileValue(text, "Attributes", "Genre", value), std::invalid_argument);
    }
    // "=", "]" and "[" are fine inside a value, and in a name after its start.
    std::string const written = WriteProfileValue(text, "Attributes", "Genre]", "[a]=b");
    // "Genre]" is a key of its own, so the original Genre line is left alone.
    EXPECT_EQ(ReadProfileValue(written, "Attributes", "Genre]"), "[a]=b");
    EXPECT_EQ(ReadProfileValue(written, "Attributes", "Genre"), "Rock");
}

} // namespace
} // namespace qx::automation
