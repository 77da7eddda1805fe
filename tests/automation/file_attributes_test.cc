/*
 * Tests the attribute functions that keep per-entry values in a side file named after the entry's
 * cache file plus ".qxmetadata", as an "[Attributes]" section of CRLF-ended "name=value" lines.
 * The fixture makes a workflow folder with three attribute definitions and one entry in a
 * subdirectory. An attribute is addressed either by name or by a position in the folder's
 * definitions, which resolves to a name. Values must survive whole, while names and values that
 * would break the line format are refused before anything is written. A folder that is not a
 * workflow folder reads every attribute as empty and ignores writes.
 */
#include "automation/file_attributes.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/metadata.h"
#include "tests/support/file_model.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"

namespace qx::automation
{
namespace
{

namespace fs = std::filesystem;

class FileAttributesTest : public ::testing::Test
{
protected:
    // Setting WorkflowFolder turns attributes on. The three definitions give positions 0 to 2:
    // "Genre;Rock;Pop" (whose name stops at the semicolon), "Year", and an empty definition whose
    // name is empty.
    FileAttributesTest()
    {
        folder_->ChangeSettings(
            [&](FolderSettings& s)
            {
                s.WorkflowFolder = true;
                s.Attributes = { "Genre;Rock;Pop", "Year", "" };
            });
    }

    std::string SideFile() const
    {
        // The file name comes from the entry's metadata, so the file need not exist yet.
        return entry_->Metadata().GetFileName();
    }

    // Names in the side file's directory, hidden ones included.
    std::vector<std::string> DirectoryEntries() const
    {
        std::vector<std::string> names;
        // directory_iterator lists hidden entries too, so a temporary file left beside the side
        // file would show up here.
        for (auto const& e : fs::directory_iterator(fs::path(SideFile()).parent_path()))
        {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    test::Sandbox sandbox_;
    // Fields initialize in declaration order, so the sandbox exists before the folder, and the
    // folder exists before the directory and the entry built on it.
    std::shared_ptr<TVaskFolder> folder_ = test::MakeFolder("Flow");
    std::shared_ptr<TVaskFile> sub_ = test::MakeDirectory(folder_, "Sub");
    std::shared_ptr<TVaskFile> entry_ = TVaskFile::Create(
        sub_,
        test::SearchRecAt("a.mp3", test::At(2004, 1, 1)),
        "\\Sub\\");
};

TEST_F(FileAttributesTest, AValueIsWrittenIntoTheSideFileAndReadBackWhole)
{
    // An attribute that was never set reads as an empty string rather than failing, even before
    // the side file exists.
    EXPECT_EQ(GetAttribute(*entry_, AttributesSection, std::string("Genre")), "");
    SetAttribute(*entry_, AttributesSection, std::string("Genre"), "Rock");
    EXPECT_EQ(SideFile(), entry_->GetCacheFileName() + ".qxmetadata");
    EXPECT_EQ(test::ReadFile(SideFile()), "[Attributes]\r\nGenre=Rock\r\n");

    // "=" and "]" stay in values; nothing is cut at 254 characters.
    std::string const long_value = std::string(300, 'v') + "=]" + std::string(300, 'w');
    // Position 1 resolves to "Year". The value is 602 characters long and holds both "=" and "]".
    SetAttribute(*entry_, AttributesSection, 1, long_value);
    EXPECT_EQ(GetAttribute(*entry_, AttributesSection, std::string("Year")), long_value);
    EXPECT_EQ(GetAttribute(*entry_, AttributesSection, 0), "Rock");
    // Names ignore case.
    EXPECT_EQ(GetAttribute(*entry_, AttributesSection, std::string("GENRE")), "Rock");
    // No temporary file stays behind.
    EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{ fs::path(SideFile()).filename().string() }));
}

TEST_F(FileAttributesTest, NamesAndValuesThatWouldCorruptTheFileAreRefusedAndChangeNothing)
{
    SetAttribute(*entry_, AttributesSection, std::string("Genre"), "Rock");
    std::string const before = test::ReadFile(SideFile());
    struct Case
    {
        char const* Name;
        std::string Attribute;
        std::string Value;
    };
    // Written raw, each case would either inject a new line or section, or move the split between
    // name and value. Each must throw before writing, which is why the file is compared with its
    // earlier content after every case.
    for (auto const& c : std::vector<Case>{
             { "CR LF in a value", "Genre", "Pop\r\n[Attributes]\r\nYear=1" },
             { "LF in a value", "Genre", "Pop\nYear=1" },
             { "CR in a name", "Gen\rre", "Pop" },
             { "LF in a name", "Gen\nre", "Pop" },
             { "\"=\" in a name", "Genre=Pop", "Jazz" },
             { "a name beginning with \"[\"", "[Attributes]", "Jazz" },
         })
    {
        SCOPED_TRACE(c.Name);
        EXPECT_THROW(SetAttribute(*entry_, AttributesSection, c.Attribute, c.Value), std::invalid_argument);
        EXPECT_EQ(test::ReadFile(SideFile()), before);
    }
    EXPECT_EQ(GetAttribute(*entry_, AttributesSection, std::string("Genre")), "Rock");
}

TEST_F(FileAttributesTest, APositionNamesADefinitionUpToItsFirstSemicolon)
{
    // A definition's name is the text up to its first semicolon. A string argument passes through
    // unchanged, even one that no definition has.
    EXPECT_EQ(AttributeName(*folder_, 0), "Genre");
    EXPECT_EQ(AttributeName(*folder_, 1), "Year");
    EXPECT_EQ(AttributeName(*folder_, std::string("Any")), "Any");
    // Only positions 0 to 2 exist. Both 3 and -1 throw out_of_range, and GetAttribute applies the
    // same check.
    EXPECT_THROW(AttributeName(*folder_, 3), std::out_of_range);
    EXPECT_THROW(AttributeName(*folder_, -1), std::out_of_range);
    EXPECT_THROW(GetAttribute(*entry_, AttributesSection, 3), std::out_of_range);
    // The empty definition names the empty name, which no line can hold.
    EXPECT_EQ(GetAttribute(*entry_, AttributesSection, 2), "");
    // Position 2 is in range, so this throws invalid_argument rather than out_of_range, because
    // the empty name it resolves to is refused.
    EXPECT_THROW(SetAttribute(*entry_, AttributesSection, 2, "x"), std::invalid_argument);
}

// The side file is written by hand first, so the test can show that a non-workflow folder neither
// reads it nor changes it.
TEST_F(FileAttributesTest, OtherFoldersHaveNoAttributes)
{
    std::string const side_file = SideFile();
    fs::create_directories(fs::path(side_file).parent_path());
    std::ofstream(side_file) << "[Attributes]\r\nGenre=Rock\r\n";
    {
        folder_->ChangeSettings([&](FolderSettings& s) { s.WorkflowFolder = false; });
    }
    EXPECT_EQ(GetAttribute(*entry_, AttributesSection, std::string("Genre")), "");
    SetAttribute(*entry_, AttributesSection, std::string("Genre"), "Pop");
    EXPECT_EQ(test::ReadFile(side_file), "[Attributes]\r\nGenre=Rock\r\n");
    // A bad position fails all the same.
    EXPECT_THROW(GetAttribute(*entry_, AttributesSection, 7), std::out_of_range);
}

} // namespace
} // namespace qx::automation
