#include "core/list_fitting.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/envelope.h"
#include "core/file_list_stream.h"
#include "core/vask_folder.h"
#include "tests/support/camera_files.h"
#include "tests/support/file_model.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"

namespace qx
{
namespace
{

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr char const* FolderID = "{6A1D2C3B-4E5F-4A7B-8C9D-0E1F2A3B4C5D}";

// Every directory and the first Files other entries, in list order.
std::vector<std::size_t> Carrying(FileListRecords const& records, std::size_t files)
{
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < records.Entries.size(); ++i)
    {
        if (records.Entries[i].Directory)
        {
            chosen.push_back(i);
        }
        else if (files > 0)
        {
            --files;
            chosen.push_back(i);
        }
    }
    return chosen;
}

// The first Count directories, in list order.
std::vector<std::size_t> FirstDirectories(FileListRecords const& records, std::size_t count)
{
    std::vector<std::size_t> chosen;
    for (std::size_t i = 0; i < records.Entries.size() && chosen.size() < count; ++i)
    {
        if (records.Entries[i].Directory)
        {
            chosen.push_back(i);
        }
    }
    return chosen;
}

// The size of the owner's own message of the list, coded as its session codes it.
std::size_t OwnerMessageSize(std::string const& relative, Bytes const& list)
{
    MemoryStream body;
    WriteFileListSend(FileListSendRecord{ FolderID, relative }, list, body);
    auto const envelope = WriteEnvelope(1, ACTION_FILELIST_SEND, body.Bytes());
    return static_cast<std::size_t>(EncodeFrame(envelope, true, false, 0).Header.PayloadSize);
}

// The names a member reads from the list, in its order, with the directories marked by "\".
std::vector<std::string> ReadNames(std::string const& directory, Bytes const& list)
{
    auto const reader = test::MakeFolder("Reader");
    auto const listed = test::MakeDirectory(reader, directory);
    MemoryStream stream(list);
    EXPECT_TRUE(LoadFromStream(listed->Files(), stream, 0));
    std::vector<std::string> names;
    for (auto const& entry : listed->Files().Items())
    {
        names.push_back(entry->GetName() + (entry->IsDirectory() ? "\\" : ""));
    }
    return names;
}

class ListFittingTest : public ::testing::Test
{
protected:
    // A directory of Files camera pictures and Subdirectories directories, listed as its
    // folder server lists it.
    FileListRecords CameraDirectory(std::string const& name, std::size_t files, std::size_t subdirectories)
    {
        fs::path const directory = share_ / name;
        test::MakeCameraFiles(directory, files);
        for (std::size_t i = 0; i < subdirectories; ++i)
        {
            fs::create_directories(directory / ("Album " + std::to_string(i)));
        }
        auto const folder = test::MakeFolder("Pictures", share_.string() + "/");
        folder->PopulateFiles("\\" + name + "\\", "True");
        auto const lock = folder->Guard();
        return WriteFileListRecords(folder->Files());
    }

    test::Sandbox sandbox_;
    fs::path const share_ = sandbox_.Root() / "Pictures";
};

TEST_F(ListFittingTest, ACameraDirectoryIsListedWholeWhileItFitsAndBeyondThatItsSubdirectoriesAndTheFilesThatFit)
{
    struct Row
    {
        std::size_t Files;
        std::size_t Subdirectories;
        bool Whole;
        int Level; // of the gateway's listing message
    };
    Row const rows[] = {
        { 4000, 0, true, FastCompressionLevel },
        // Level 1 leaves it above the limit; level 9 brings it within.
        { 5000, 0, true, BestCompressionLevel },
        { 20000, 3, false, BestCompressionLevel },
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.Files);
        std::string const name = "n" + std::to_string(row.Files);
        std::string const relative = "\\" + name + "\\";
        auto const records = CameraDirectory(name, row.Files, row.Subdirectories);
        ASSERT_EQ(records.Entries.size(), row.Files + row.Subdirectories);

        auto const fitted = FitFileList(records, FolderID, relative);
        EXPECT_EQ(fitted.Entries, row.Files + row.Subdirectories);
        EXPECT_EQ(fitted.LeftOut() == 0, row.Whole);
        EXPECT_EQ(fitted.Coding.Level, row.Level);
        // The gateway stores it and lists it; the owner's own message carries it.
        auto const gateway = CodeListing(FolderID, relative, fitted.List);
        EXPECT_TRUE(gateway.Fits);
        EXPECT_LE(gateway.Size, OwnerListLimit);
        EXPECT_LE(OwnerMessageSize(relative, fitted.List), static_cast<std::size_t>(MaxPayloadSize));

        // What a member reads: every subdirectory and the first files, in the listing's order.
        auto const names = ReadNames(name, fitted.List);
        ASSERT_EQ(names.size(), fitted.Carried);
        EXPECT_EQ(
            static_cast<std::size_t>(
                std::count_if(names.begin(), names.end(), [](auto const& n) { return n.ends_with("\\"); })),
            row.Subdirectories);
        std::size_t const files = fitted.Carried - row.Subdirectories;
        EXPECT_EQ(fitted.List, AssembleFileList(records, Carrying(records, files)));
        if (!row.Whole)
        {
            EXPECT_GE(files, 3500u);
            // As many as fit: one file more does not.
            EXPECT_FALSE(
                CodeListing(FolderID, relative, AssembleFileList(records, Carrying(records, files + 1)), OwnerListLimit)
                    .Fits);
        }
    }
}

// Records of no file list (the fitting does not read them), of chosen sizes and kinds.
struct Made
{
    enum Kind
    {
        File,
        Directory,
        SideFile
    } Kind;
    std::size_t Bytes;
};

FileListRecords MadeRecords(std::vector<Made> const& entries)
{
    FileListRecords records;
    records.Head = test::TextBytes(64);
    std::uint32_t seed = 1;
    for (auto const& made : entries)
    {
        records.Entries.push_back(FileListRecords::Entry{ test::RandomBytes(made.Bytes, seed++),
                                                          made.Kind == Made::Directory,
                                                          made.Kind == Made::SideFile });
    }
    return records;
}

std::vector<Made> Repeated(std::size_t count, Made made)
{
    return std::vector<Made>(count, made);
}

std::vector<Made> Joined(std::initializer_list<std::vector<Made>> parts)
{
    std::vector<Made> joined;
    for (auto const& part : parts)
    {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

TEST(ListFittingCutTest, ASideFileThatDoesNotFitIsLeftOutAndSubdirectoriesAreCutOnlyWhenTheyAloneDoNotFit)
{
    // Random bytes do not compress: the sizes are the clear ones.
    struct Row
    {
        char const* What;
        std::vector<Made> Entries;
        std::vector<std::size_t> LeftOut; // indexes; empty with Cut
        bool Cut = false; // a prefix of the files (or of the directories alone) is carried, as many as fit
    };
    Row const rows[] = {
        { "a side file of 1 MiB among small files",
          Joined({ Repeated(1, { Made::Directory, 100 }),
                   Repeated(50, { Made::File, 400 }),
                   Repeated(1, { Made::SideFile, 1024 * 1024 }),
                   Repeated(150, { Made::File, 400 }) }),
          { 51 } },
        { "a side file that fits alone, not with the files before it",
          Joined({ Repeated(100, { Made::File, 400 }),
                   Repeated(1, { Made::SideFile, 100000 }),
                   Repeated(100, { Made::File, 400 }) }),
          { 100 } },
        { "a small side file before the cut stays",
          Joined({ Repeated(100, { Made::File, 400 }),
                   Repeated(1, { Made::SideFile, 400 }),
                   Repeated(400, { Made::File, 400 }) }),
          {},
          true },
        { "more subdirectories than fit: as many of them as fit, and no file",
          Joined({ Repeated(10, { Made::File, 100 }), Repeated(2000, { Made::Directory, 100 }) }),
          {},
          true },
    };
    std::string const relative = "\\Made\\";
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.What);
        auto const records = MadeRecords(row.Entries);
        auto const fitted = FitFileList(records, FolderID, relative);
        EXPECT_TRUE(CodeListing(FolderID, relative, fitted.List, OwnerListLimit).Fits);
        if (!row.Cut)
        {
            std::vector<std::size_t> carried;
            for (std::size_t i = 0; i < records.Entries.size(); ++i)
            {
                if (std::find(row.LeftOut.begin(), row.LeftOut.end(), i) == row.LeftOut.end())
                {
                    carried.push_back(i);
                }
            }
            EXPECT_EQ(fitted.Carried, carried.size());
            EXPECT_EQ(fitted.List, AssembleFileList(records, carried));
            continue;
        }
        // Every directory and a prefix of the files, or a prefix of the directories alone; one
        // entry more does not fit.
        std::size_t const directories = static_cast<std::size_t>(
            std::count_if(records.Entries.begin(), records.Entries.end(), [](auto const& e) { return e.Directory; }));
        auto const chosen = [&](std::size_t count)
        {
            return fitted.Carried < directories ? FirstDirectories(records, count) :
                                                  Carrying(records, count - directories);
        };
        EXPECT_EQ(fitted.List, AssembleFileList(records, chosen(fitted.Carried)));
        EXPECT_FALSE(
            CodeListing(FolderID, relative, AssembleFileList(records, chosen(fitted.Carried + 1)), OwnerListLimit)
                .Fits);
    }
}

} // namespace
} // namespace qx
