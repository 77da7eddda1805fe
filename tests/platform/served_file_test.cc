/*
 * Checks the rules by which a path is served from, received into or removed under root
 * directories, on a real tree built in a sandbox. The fixture makes two roots, share and extra,
 * beside an outside tree. It fills share with links that lead inside, into the other root,
 * outside, to a directory outside and nowhere, plus a named pipe. Each test walks a table of cases
 * and judges the result by the real path of the returned descriptor, the content read through it,
 * or what is left on disk.
 */
#include "platform/served_file.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"

namespace qx::platform
{
namespace
{

namespace fs = std::filesystem;

// The whole content read through a descriptor.
std::string ReadAll(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    // Stops when read returns 0 at end of file or -1 on error, so an error just ends the text
    // early.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

class ServedFileTest : public ::testing::Test
{
protected:
    ServedFileTest()
    {
        test::WriteFile(share_ / "plain.txt", "plain");
        test::WriteFile(share_ / "sub" / "inner.txt", "inner");
        test::WriteFile(extra_ / "extra.txt", "extra");
        test::WriteFile(outside_ / "secret.txt", "secret");
        test::WriteFile(outside_ / "dir" / "below.txt", "below");
        fs::create_symlink(share_ / "sub" / "inner.txt", share_ / "link-inside.txt");
        fs::create_symlink(extra_ / "extra.txt", share_ / "link-to-other-root.txt");
        fs::create_symlink(outside_ / "secret.txt", share_ / "link-outside.txt");
        fs::create_symlink(outside_ / "dir", share_ / "dir-outside");
        fs::create_symlink(share_ / "sub", share_ / "dir-inside");
        fs::create_symlink(outside_ / "gone.txt", share_ / "dangling");
        ::mkfifo((share_ / "pipe").c_str(), 0600);
    }

    std::optional<ServedFile> Open(fs::path const& path) const
    {
        return OpenServedFile(roots_, path);
    }

    test::Sandbox sandbox_;
    fs::path const share_ = sandbox_.Root() / "share";
    fs::path const extra_ = sandbox_.Root() / "extra";
    fs::path const outside_ = sandbox_.Root() / "outside";
    // Extra is given with a trailing separator, and an empty and a relative root are added. The
    // cases expect extra's files to pass all the same, and a relative request such as plain.txt to
    // be refused.
    std::vector<fs::path> const roots_{ share_, extra_ / "", "", "relative/root" };
};

TEST_F(ServedFileTest, OnlyFilesWhoseRealPathLiesInsideARootAreOpened)
{
    struct Case
    {
        char const* Name;
        fs::path Path;
        std::optional<fs::path> Real; // nullopt: refused
        std::string Content;
    };
    // Real is where the open must land after links are resolved; for example,
    // link-to-other-root.txt is served as extra/extra.txt. Directories, the root, the pipe and
    // missing or dangling entries are refused, as well as anything leading outside. An open that
    // waited on the pipe for a writer would hang here.
    Case const cases[] = {
        { "plain file", share_ / "plain.txt", share_ / "plain.txt", "plain" },
        { "file below", share_ / "sub" / "inner.txt", share_ / "sub" / "inner.txt", "inner" },
        { "file of another root", extra_ / "extra.txt", extra_ / "extra.txt", "extra" },
        { "link to a file inside", share_ / "link-inside.txt", share_ / "sub" / "inner.txt", "inner" },
        { "link into another root", share_ / "link-to-other-root.txt", extra_ / "extra.txt", "extra" },
        { "file below a link to a directory inside",
          share_ / "dir-inside" / "inner.txt",
          share_ / "sub" / "inner.txt",
          "inner" },
        { "link to a file outside", share_ / "link-outside.txt", std::nullopt, {} },
        { "file below a link to a directory outside", share_ / "dir-outside" / "below.txt", std::nullopt, {} },
        { "a step up out of the root", share_ / ".." / "outside" / "secret.txt", std::nullopt, {} },
        { "file outside", outside_ / "secret.txt", std::nullopt, {} },
        { "dangling link", share_ / "dangling", std::nullopt, {} },
        { "directory", share_ / "sub", std::nullopt, {} },
        { "the root itself", share_, std::nullopt, {} },
        { "named pipe", share_ / "pipe", std::nullopt, {} },
        { "missing file", share_ / "missing.txt", std::nullopt, {} },
        { "relative path", "plain.txt", std::nullopt, {} },
    };
    for (auto const& [name, path, real, content] : cases)
    {
        auto const served = Open(path);
        ASSERT_EQ(served.has_value(), real.has_value()) << name;
        if (served)
        {
            EXPECT_EQ(served->RealPath, *real) << name;
            // Reading through the descriptor shows that the file opened is the one RealPath names.
            EXPECT_EQ(ReadAll(served->File.Get()), content) << name;
        }
    }
}

TEST_F(ServedFileTest, APathLiesInsideTheRootsByItsTextAndByWhereItLeads)
{
    // Leads into share from outside, for the case showing that a path must also lie inside by its
    // text.
    fs::create_symlink(share_, outside_ / "to-share");
    struct Case
    {
        char const* Name;
        fs::path Path;
        bool Inside;
    };
    // Unlike opening, a directory or a missing last entry counts as inside. Both tests must hold:
    // share/dir-outside/../plain.txt reads as share/plain.txt but resolves via outside/dir up to
    // outside/plain.txt. Meanwhile, outside/to-share/plain.txt resolves into share but its text
    // lies outside.
    Case const cases[] = {
        { "plain file", share_ / "plain.txt", true },
        { "file below", share_ / "sub" / "inner.txt", true },
        { "file of another root", extra_ / "extra.txt", true },
        { "directory", share_ / "sub", true },
        { "missing file", share_ / "missing.txt", true },
        { "link to a file inside", share_ / "link-inside.txt", true },
        { "link into another root", share_ / "link-to-other-root.txt", true },
        { "file below a link to a directory inside", share_ / "dir-inside" / "inner.txt", true },
        { "link to a file outside", share_ / "link-outside.txt", false },
        { "file below a link to a directory outside", share_ / "dir-outside" / "below.txt", false },
        { "a link then a step up", share_ / "dir-outside" / ".." / "plain.txt", false },
        { "a step up out of the root", share_ / ".." / "outside" / "secret.txt", false },
        { "a link outside that leads in", outside_ / "to-share" / "plain.txt", false },
        { "file outside", outside_ / "secret.txt", false },
        { "dangling link", share_ / "dangling", false },
        { "below a dangling link", share_ / "dangling" / "x.txt", false },
        { "the root itself", share_, false },
        { "relative path", "plain.txt", false },
    };
    for (auto const& [name, path, inside] : cases)
    {
        EXPECT_EQ(LiesInsideRoots(roots_, path), inside) << name;
    }
    // With no roots, nothing lies inside.
    EXPECT_FALSE(LiesInsideRoots({}, share_ / "plain.txt"));
}

TEST_F(ServedFileTest, ALinkSwappedAfterTheListingOrAfterTheOpeningLeadsNowhereElse)
{
    fs::path const link = share_ / "song.mp3";
    fs::create_symlink(share_ / "plain.txt", link);
    // Listed (and opened) while it leads inside.
    auto const opened = Open(link);
    ASSERT_TRUE(opened);

    // Swapped for one leading out: the request after the swap is refused...
    fs::remove(link);
    fs::create_symlink(outside_ / "secret.txt", link);
    // Opening is judged on each request: once the link is swapped, a new Open resolves the new
    // target and refuses it.
    EXPECT_FALSE(Open(link));
    // ...and the file opened before it is still the one read, also through its own path.
    EXPECT_EQ(test::ReadFile(DescriptorPath(opened->File.Get())), "plain");
    EXPECT_EQ(RealPathOf(opened->File.Get()), share_ / "plain.txt");
}

// A link below the root is followed while it leads to a place still inside the root; the
// directory opened is the one whose real path is given.
TEST_F(ServedFileTest, DirectoriesForReceivedFilesAreMadeAndOpenedOnlyInsideTheRoot)
{
    struct Case
    {
        char const* Name;
        fs::path Relative;
        std::optional<fs::path> Made;
    };
    // Relative is taken under share_. A link is followed only while it lands inside share, so
    // dir-inside/made becomes share/sub/made. Any .. step is refused, even sub/.., which would
    // land on the root, and a plain file cannot serve as a directory.
    Case const cases[] = {
        { "the root", "", share_ },
        { "an existing directory", "sub", share_ / "sub" },
        { "new directories", fs::path{ "new" } / "deeper", share_ / "new" / "deeper" },
        { "a link to a directory inside", "dir-inside", share_ / "sub" },
        { "new directories below a link inside", fs::path{ "dir-inside" } / "made", share_ / "sub" / "made" },
        { "a link to a directory outside", "dir-outside", std::nullopt },
        { "new directories below a link outside", fs::path{ "dir-outside" } / "made", std::nullopt },
        { "a dangling link", fs::path{ "dangling" } / "made", std::nullopt },
        { "a step up", fs::path{ "sub" } / "..", std::nullopt },
        { "two steps up", fs::path{ "sub" } / ".." / "..", std::nullopt },
        { "a file", "plain.txt", std::nullopt },
    };
    for (auto const& [name, relative, made] : cases)
    {
        auto const directory = OpenServedDirectory(share_, relative);
        ASSERT_EQ(directory.has_value(), made.has_value()) << name;
        if (directory)
        {
            EXPECT_EQ(RealPathOf(directory->Get()), made) << name;
        }
    }
    // Refused cases leave no trace: nothing is made outside, and nothing is created at the
    // dangling link's target.
    EXPECT_FALSE(fs::exists(outside_ / "dir" / "made"));
    EXPECT_FALSE(fs::exists(outside_ / "gone.txt"));
    // The root may be named through a link: it is taken by where it leads.
    fs::create_symlink(share_, sandbox_.Root() / "share-link");
    // The root link is resolved first, so the directory opened is reported under share_ itself.
    auto const through = OpenServedDirectory(sandbox_.Root() / "share-link", "sub");
    ASSERT_TRUE(through);
    EXPECT_EQ(RealPathOf(through->Get()), share_ / "sub");
    EXPECT_FALSE(OpenServedDirectory(sandbox_.Root() / "missing-root", "a"));
}

TEST_F(ServedFileTest, ARemovalSparesWhatIsHoldsOrLiesInsideAKeptRootAndFollowsNoLink)
{
    fs::path const tree = sandbox_.Root() / "tree";
    struct Case
    {
        char const* Name;
        fs::path Kept; // as the caller names it
        std::vector<fs::path> Stay; // the kept files
        std::vector<fs::path> Gone;
    };
    // Stay lists files that must survive; Gone lists entries that must vanish. Kept counts by
    // where it leads: outside/to-sub reaches tree/sub and spares the same files as naming
    // tree/sub. A root inside the tree keeps sub and the tree holding it, while a.txt and sub-link
    // go.
    Case const cases[] = {
        { "no kept root", {}, {}, { tree } },
        { "the tree itself", tree, { tree / "a.txt", tree / "sub" / "b.txt" }, {} },
        { "the tree with a trailing separator", tree / "", { tree / "a.txt" }, {} },
        { "a root holding the tree", sandbox_.Root(), { tree / "a.txt", tree / "sub" / "b.txt" }, {} },
        { "a root inside the tree", tree / "sub", { tree / "sub" / "b.txt" }, { tree / "a.txt", tree / "sub-link" } },
        { "a root through a link",
          outside_ / "to-sub",
          { tree / "sub" / "b.txt" },
          { tree / "a.txt", tree / "sub-link" } },
        { "a root beside the tree", outside_, {}, { tree } },
    };
    // Made once, since outside_ is never removed while the tree is rebuilt and deleted each round.
    fs::create_directory_symlink(tree / "sub", outside_ / "to-sub");
    for (auto const& [name, kept, stay, gone] : cases)
    {
        SCOPED_TRACE(name);
        test::WriteFile(tree / "a.txt", "a");
        test::WriteFile(tree / "sub" / "b.txt", "b");
        // Links inside lead nowhere: neither the directory outside nor the file there goes.
        fs::create_directory_symlink(outside_ / "dir", tree / "sub-link");
        fs::create_symlink(outside_ / "secret.txt", tree / "sub" / "file-link");
        // An empty Kept gives no roots at all, not one empty root.
        std::vector<fs::path> const roots = kept.empty() ? std::vector<fs::path>{} : std::vector<fs::path>{ kept };
        std::vector<fs::path> spared;
        EXPECT_TRUE(RemoveTreeKeeping(tree, roots, [&](fs::path const& path) { spared.push_back(path); }));
        for (auto const& path : stay)
        {
            EXPECT_TRUE(fs::exists(path)) << path;
        }
        for (auto const& path : gone)
        {
            // symlink_status tests the entry itself, so a removed link counts as gone even though
            // its target survives.
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        }
        // The callback runs exactly when something is kept.
        EXPECT_EQ(spared.empty(), stay.empty());
        // Link targets outside survive every case, so removal deletes links without following
        // them.
        EXPECT_TRUE(fs::exists(outside_ / "dir" / "below.txt"));
        EXPECT_TRUE(fs::exists(outside_ / "secret.txt"));
        fs::remove_all(tree);
    }
    // Nothing there is nothing left; a relative path or the root directory is never taken.
    EXPECT_TRUE(RemoveTreeKeeping(sandbox_.Root() / "missing" / "tree", {}));
    EXPECT_FALSE(RemoveTreeKeeping("relative", {}));
    EXPECT_FALSE(RemoveTreeKeeping("/", {}));
    // A link given as the tree is deleted itself.
    fs::create_directory_symlink(outside_ / "dir", sandbox_.Root() / "linked-tree");
    // Only the link entry goes; its target directory keeps its file.
    EXPECT_TRUE(RemoveTreeKeeping(sandbox_.Root() / "linked-tree", {}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox_.Root() / "linked-tree")));
    EXPECT_TRUE(fs::exists(outside_ / "dir" / "below.txt"));
}

} // namespace
} // namespace qx::platform
