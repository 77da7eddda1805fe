/*
 * Checks the folder helpers inside a per-test sandbox. DataFolder and LogFolder are expected to
 * read XDG_DATA_HOME and XDG_STATE_HOME anew on each call, and to fall back to paths under the
 * sandbox home when those variables are unset, empty or relative. TemporaryFolder must give a
 * per-user folder under TMPDIR with mode 0700. It narrows a looser existing folder and throws
 * std::system_error for a link, a plain file or a missing TMPDIR. EnsureFolder creates nested
 * folders with mode 0700 and reports failure as false rather than throwing.
 */
#include "platform/folders.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox.h"

namespace qx::platform
{
namespace
{

namespace fs = std::filesystem;

class Folders : public ::testing::Test
{
protected:
    qx::test::Sandbox sandbox_;

    // TemporaryFolder is expected to use this name: a fixed prefix plus the numeric user id, so
    // users sharing one temporary folder get separate folders. For example, uid 1000 gives
    // vaskfolders-1000.
    fs::path const TemporaryName = "vaskfolders-" + std::to_string(::getuid());
};

// Uses lstat so a symbolic link reports its own mode, not its target's. The 07777 mask keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits, so a private directory
// compares equal to 0700. A failed lstat is recorded as a test failure naming the path, and the
// zero-initialised status then yields 0.
mode_t ModeOf(fs::path const& path)
{
    struct stat status
    {
    };
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Creates or truncates an empty file. It returns true only when both the open and the close
// succeed, so callers can ASSERT on it before relying on the file.
bool TouchFile(fs::path const& path)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    return file != nullptr && std::fclose(file) == 0;
}

TEST_F(Folders, FollowTheXdgVariablesAtEachCall)
{
    EXPECT_EQ(DataFolder(), sandbox_.Home() / ".local/share/vaskfolders");
    EXPECT_EQ(LogFolder(), sandbox_.Home() / ".local/state/vaskfolders");

    ::setenv("XDG_DATA_HOME", "/somewhere/data", 1);
    ::setenv("XDG_STATE_HOME", "/somewhere/state", 1);
    EXPECT_EQ(DataFolder(), "/somewhere/data/vaskfolders");
    EXPECT_EQ(LogFolder(), "/somewhere/state/vaskfolders");
    // Asking for the path must not create the folder.
    EXPECT_FALSE(fs::exists(DataFolder()));
}

TEST_F(Folders, FallBackToHomeWhenXdgIsUnsetEmptyOrRelative)
{
    // nullptr stands for unset. An empty or relative value must be ignored just as an unset one
    // is.
    char const* const settings[] = { nullptr, "", "relative/path" };
    for (char const* setting : settings)
    {
        if (setting == nullptr)
        {
            ::unsetenv("XDG_DATA_HOME");
            ::unsetenv("XDG_STATE_HOME");
        }
        else
        {
            ::setenv("XDG_DATA_HOME", setting, 1);
            ::setenv("XDG_STATE_HOME", setting, 1);
        }
        EXPECT_EQ(DataFolder(), sandbox_.Home() / ".local/share/vaskfolders") << (setting ? setting : "unset");
        EXPECT_EQ(LogFolder(), sandbox_.Home() / ".local/state/vaskfolders") << (setting ? setting : "unset");
    }
}

TEST_F(Folders, TemporaryFolderIsPrivate)
{
    auto const expected = sandbox_.Root() / "tmp" / TemporaryName;
    auto const folder = TemporaryFolder();
    EXPECT_EQ(folder, expected);
    EXPECT_TRUE(fs::is_directory(folder));
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(ModeOf(folder), 0700);
    // A second call finds the same folder.
    EXPECT_EQ(TemporaryFolder(), expected);
}

TEST_F(Folders, TemporaryFolderIsNarrowedWhenTooOpen)
{
    auto const folder = sandbox_.Root() / "tmp" / TemporaryName;
    // Mode 0755 lets others list and enter the folder. TemporaryFolder must tighten such a folder
    // to 0700 rather than refuse it.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(TemporaryFolder(), folder);
    EXPECT_EQ(ModeOf(folder), 0700);
}

TEST_F(Folders, TemporaryFolderRefusesALinkOrAFile)
{
    auto const folder = sandbox_.Root() / "tmp" / TemporaryName;
    auto const elsewhere = sandbox_.Root() / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    // Even a link to a private directory is refused, so the check must not follow the link.
    fs::create_directory_symlink(elsewhere, folder);
    EXPECT_THROW(TemporaryFolder(), std::system_error);

    // fs::remove deletes the link itself, not the elsewhere folder, which frees the name for a
    // plain file.
    fs::remove(folder);
    ASSERT_TRUE(TouchFile(folder));
    EXPECT_THROW(TemporaryFolder(), std::system_error);
}

TEST_F(Folders, TemporaryFolderFollowsTmpdir)
{
    auto const other = sandbox_.Root() / "other-tmp";
    fs::create_directory(other);
    ::setenv("TMPDIR", other.c_str(), 1);
    EXPECT_EQ(TemporaryFolder(), other / TemporaryName);

    ::setenv("TMPDIR", (sandbox_.Root() / "missing").c_str(), 1);
    // A TMPDIR that names a folder which does not exist is an error, not a reason to fall back.
    EXPECT_THROW(TemporaryFolder(), std::system_error);
}

TEST_F(Folders, EnsureFolderCreatesMissingParentsPrivately)
{
    auto const deep = sandbox_.Root() / "a" / "b" / "c";
    EXPECT_TRUE(EnsureFolder(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    // The intermediate folder a also gets 0700, not just the last folder c.
    EXPECT_EQ(ModeOf(sandbox_.Root() / "a"), 0700);
    EXPECT_EQ(ModeOf(deep), 0700);
    EXPECT_TRUE(EnsureFolder(deep)); // already there

    auto const file = sandbox_.Root() / "plain";
    ASSERT_TRUE(TouchFile(file));
    EXPECT_FALSE(EnsureFolder(file));
    // A path below a plain file cannot be created, and neither can an empty path. Both return
    // false.
    EXPECT_FALSE(EnsureFolder(file / "below"));
    EXPECT_FALSE(EnsureFolder(""));
}

} // namespace
} // namespace qx::platform
