/*
 * Tests how the project's version note is found in ELF images and files. FindVersionNote gets
 * images built by MakeElfImage with a chosen class, alignment and note placement, then cut or
 * overwritten ones, and must return either nothing or exactly the version written. ReadFileVersion
 * and FileVersionText are tried on a built program of the project, on a stripped copy, on files
 * without the note and on damaged copies, where "Unknown" stands for no version found.
 */
#include "platform/file_version.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/elf_image.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"

namespace qx::platform
{
namespace
{

using test::BuildIdNote;
using test::ElfImageOptions;
using test::MakeElfImage;
using test::VersionNote;

using Bytes = std::vector<std::uint8_t>;

// Four distinct numbers, so a reader that swapped two fields would not return Sample.
FileVersion const Sample{ 2, 1, 3, 7 };

bool operator==(FileVersion const& a, FileVersion const& b)
{
    return a.Major == b.Major && a.Minor == b.Minor && a.Release == b.Release && a.Build == b.Build;
}

Bytes ReadBytes(std::filesystem::path const& path)
{
    auto const text = test::ReadFile(path);
    return Bytes(text.begin(), text.end());
}

// Runs the program Args[0] with the rest of Args and waits for it; its exit code, or -1.
int RunProgram(std::vector<std::string> args)
{
    // argv points into the strings of args, which the function holds by value, so the pointers
    // stay valid until the child is spawned; posix_spawnp looks the program up in PATH.
    std::vector<char*> argv;
    for (auto& arg : args)
    {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    {
        return -1;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it; a child that ended by a signal rather than
    // by exit gives -1.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FindVersionNote, FindsTheNoteInEitherClassThroughSectionsOrSegments)
{
    struct Case
    {
        bool Is64;
        bool InSection;
        bool InSegment;
        std::uint32_t Alignment;
    };
    // Eight cases: each placement (section and segment, section only, segment only) in both
    // classes at alignment 4, plus the two single placements of the 64-bit class at alignment 8.
    Case const cases[] = {
        { true, true, true, 4 },   { true, true, false, 4 },  { true, false, true, 4 }, { false, true, true, 4 },
        { false, true, false, 4 }, { false, false, true, 4 }, { true, true, false, 8 }, { true, false, true, 8 },
    };
    for (auto const& c : cases)
    {
        ElfImageOptions options;
        options.Is64 = c.Is64;
        options.InSection = c.InSection;
        options.InSegment = c.InSegment;
        options.Alignment = c.Alignment;
        // A foreign note first, so the walk has to step over it.
        options.Notes = { BuildIdNote(), VersionNote(Sample) };
        auto const version = FindVersionNote(MakeElfImage(options));
        ASSERT_TRUE(version.has_value()) << c.Is64 << c.InSection << c.InSegment << c.Alignment;
        EXPECT_TRUE(*version == Sample);
    }
}

TEST(FindVersionNote, IgnoresNotesOfOtherOwnersOrTypes)
{
    // Each variant changes one thing about a good version note: two other owner names, another
    // type, or a descriptor cut to six bytes.
    auto other_name = VersionNote(Sample);
    other_name.Name = "VaskFolderz";
    auto longer_name = VersionNote(Sample);
    longer_name.Name = "VaskFolders2";
    auto other_type = VersionNote(Sample);
    other_type.Type = 2;
    auto short_descriptor = VersionNote(Sample);
    short_descriptor.Descriptor.resize(6);
    for (auto const& note : { other_name, longer_name, other_type, short_descriptor, BuildIdNote() })
    {
        ElfImageOptions options;
        options.Notes = { note };
        EXPECT_FALSE(FindVersionNote(MakeElfImage(options)).has_value()) << note.Name << " " << note.Type;
    }

    // A descriptor padded to 16 bytes with 0xEE still gives Sample, so bytes past the version are
    // ignored and the length check is a minimum.
    ElfImageOptions longer_descriptor;
    auto note = VersionNote(Sample);
    note.Descriptor.resize(16, 0xEE);
    longer_descriptor.Notes = { note };
    auto const version = FindVersionNote(MakeElfImage(longer_descriptor));
    ASSERT_TRUE(version.has_value());
    EXPECT_TRUE(*version == Sample);
}

TEST(FindVersionNote, RefusesWhatIsNoLittleEndianElfImage)
{
    ElfImageOptions options;
    options.Notes = { VersionNote(Sample) };
    auto const image = MakeElfImage(options);

    auto big_endian = image;
    big_endian[5] = 2;
    auto no_class = image;
    no_class[4] = 3;
    auto bad_magic = image;
    bad_magic[1] = 'e';
    // The last two inputs, empty and four bytes long, are too short to reach the bytes 4 and 5
    // changed above.
    for (auto const& bytes : { big_endian, no_class, bad_magic, Bytes{}, Bytes{ 0x7F, 0x45, 0x4C, 0x46 } })
    {
        EXPECT_FALSE(FindVersionNote(bytes).has_value());
    }
}

// Whatever the damage, the reader answers (the version or nothing) and reads no byte outside the
// image; the sanitizers of the test build see every stray read.
TEST(FindVersionNote, SurvivesTruncatedAndCorruptedImages)
{
    for (bool const is64 : { true, false })
    {
        ElfImageOptions options;
        options.Is64 = is64;
        options.Notes = { BuildIdNote(), VersionNote(Sample) };
        auto const image = MakeElfImage(options);

        // Every prefix of the image, from empty to one byte short: the answer may be lost but must
        // never be a different version.
        for (std::size_t length = 0; length < image.size(); ++length)
        {
            auto const version = FindVersionNote(std::span(image).first(length));
            EXPECT_TRUE(!version || *version == Sample) << length;
        }
        // The headers state a note area that ends early, cutting into the notes.
        for (std::size_t cut = 1; cut <= 64; ++cut)
        {
            options.AreaSizeCut = cut;
            auto const version = FindVersionNote(MakeElfImage(options));
            EXPECT_TRUE(!version || *version == Sample) << cut;
        }
        options.AreaSizeCut = 0;
        for (std::size_t at = 0; at < image.size(); ++at)
        {
            for (std::uint8_t const value : { 0x00, 0x01, 0x07, 0x80, 0xFF })
            {
                auto bytes = image;
                bytes[at] = value;
                // The result is not checked: a changed byte inside the descriptor may rightly
                // yield another version, so only the sanitizers judge these runs.
                FindVersionNote(bytes);
            }
        }
        // Every 32-bit field pushed to its extremes: huge offsets, sizes and counts.
        for (std::size_t at = 0; at + 4 <= image.size(); at += 2)
        {
            for (std::uint32_t const value : { 0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFF0u })
            {
                auto bytes = image;
                for (int i = 0; i < 4; ++i)
                {
                    bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
                }
                FindVersionNote(bytes);
            }
        }
    }
}

class FileVersionFiles : public ::testing::Test
{
protected:
    test::Sandbox sandbox_;
    // Declared after sandbox_, so it is initialised from the sandbox's root once the sandbox
    // exists; SetUp then creates the folder.
    std::filesystem::path const folder_ = sandbox_.Root() / "files";

    void SetUp() override
    {
        std::filesystem::create_directories(folder_);
    }
};

TEST_F(FileVersionFiles, ProgramsOfTheProjectCarryTheirVersion)
{
    // QXREG_PATH names a program of the project; the version read from it must equal the one this
    // test was compiled with.
    auto const version = ReadFileVersion(QXREG_PATH);
    ASSERT_TRUE(version.has_value());
    EXPECT_TRUE(*version == CompiledVersion());
    EXPECT_EQ(FileVersionText(QXREG_PATH), VersionText(CompiledVersion()));

    // The note lies in an allocated section, so stripping keeps it.
    auto const stripped = folder_ / "qxreg-stripped";
    std::filesystem::copy_file(QXREG_PATH, stripped);
    // strip changes the copy in place; a nonzero result, including -1 when strip cannot be
    // started, skips the rest rather than failing.
    if (RunProgram({ "strip", stripped.string() }) != 0)
    {
        GTEST_SKIP() << "no strip to check with";
    }
    EXPECT_EQ(FileVersionText(stripped), VersionText(CompiledVersion()));
}

TEST_F(FileVersionFiles, FilesWithoutTheNoteAreUnknown)
{
    auto const text_file = folder_ / "notes.txt";
    test::WriteBytes(text_file, Bytes{ 'h', 'e', 'l', 'l', 'o' });
    auto const empty_file = folder_ / "empty";
    test::WriteBytes(empty_file, {});
    for (auto const& path : std::vector<std::filesystem::path>{ text_file,
                                                                empty_file,
                                                                folder_ / "missing",
                                                                folder_,
                                                                "/bin/true",
                                                                "/dev/null" })
    {
        EXPECT_EQ(FileVersionText(path), "Unknown") << path;
    }
}

TEST_F(FileVersionFiles, DamagedCopiesOfAProgramAreUnknownOrRight)
{
    auto const program = ReadBytes(QXREG_PATH);
    // The program must be large enough that the cuts below, at 10, 40 and 100 bytes and at half
    // its size, fall at distinct points.
    ASSERT_GT(program.size(), 4096u);
    auto const copy = folder_ / "qxreg-damaged";

    // Cut short within the headers: nothing to find.
    for (std::size_t const length : { 10, 40, 100 })
    {
        test::WriteBytes(copy, Bytes(program.begin(), program.begin() + static_cast<std::ptrdiff_t>(length)));
        EXPECT_EQ(FileVersionText(copy), "Unknown") << length;
    }
    // Cut short later, the section headers at the end are gone but the note segment may remain.
    for (std::size_t const length : { program.size() / 2, program.size() - 1 })
    {
        test::WriteBytes(copy, Bytes(program.begin(), program.begin() + static_cast<std::ptrdiff_t>(length)));
        auto const text = FileVersionText(copy);
        // Either answer is accepted because whether the note survives depends on where it lies in
        // this program.
        EXPECT_TRUE(text == "Unknown" || text == VersionText(CompiledVersion())) << length << " " << text;
    }

    // Header fields that say where the tables lie, pointed far beyond the end.
    for (std::size_t const at : { 32, 40, 54, 56, 58, 60 })
    {
        auto bytes = program;
        for (std::size_t i = 0; i < 2; ++i)
        {
            // Both bytes at each listed offset become 0xFF, the largest two-byte value.
            bytes[at + i] = 0xFF;
        }
        test::WriteBytes(copy, bytes);
        auto const text = FileVersionText(copy);
        EXPECT_TRUE(text == "Unknown" || text == VersionText(CompiledVersion())) << at << " " << text;
    }
}

} // namespace
} // namespace qx::platform
