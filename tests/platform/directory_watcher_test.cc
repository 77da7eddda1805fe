/*
 * Tests a watcher that reports changes under a root directory as events whose names are relative
 * to that root, using a real directory tree in a sandbox. The fixture builds and starts the
 * watcher with a log sink, and Saw moves queued events into seen_ until a wanted one appears, so
 * one drain can satisfy several later checks. Fence makes a fresh change and waits for it, so
 * checks that something did not appear run only after earlier changes were handled. LogLines
 * gathers log text from the watcher's thread under a mutex, so tests can wait for a logged
 * condition such as a collapse, an overflow or the watch limit.
 */
#include "platform/directory_watcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "platform/event.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx::platform
{

// Lets gtest print events readably when an expectation fails, for example Renamed("b.txt" from
// "sub/a.txt") or Renamed("renamed" from "old", directory); it sits in the events' namespace so
// argument lookup finds it.
void PrintTo(DirectoryEvent const& event, std::ostream* out)
{
    // Indexed by the enum's integer value, so this order has to follow the order of
    // DirectoryChange's enumerators.
    static constexpr char const* Names[] = { "Created", "Deleted", "Modified", "Renamed", "Rescan", "Unwatched" };
    *out << Names[static_cast<int>(event.Change)] << "(\"" << event.Name << "\"";
    // The File and Directory helpers leave OldName empty, so only rename events print a source
    // name.
    if (!event.OldName.empty())
    {
        *out << " from \"" << event.OldName << "\"";
    }
    *out << (event.IsDirectory ? ", directory)" : ")");
}

namespace
{

using test::WaitFor;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds an expected event to compare with ==; the brace order follows DirectoryEvent's fields:
// change, name, old name, directory flag.
DirectoryEvent File(DirectoryChange change, std::string name)
{
    return { change, std::move(name), {}, false };
}

DirectoryEvent Directory(DirectoryChange change, std::string name)
{
    return { change, std::move(name), {}, true };
}

DirectoryEvent Renamed(std::string old_name, std::string name, bool is_directory)
{
    return { DirectoryChange::Renamed, std::move(name), std::move(old_name), is_directory };
}

// A rescan carries no names and is flagged as a directory, and it matches only an event with
// exactly this shape.
DirectoryEvent const RescanEvent{ DirectoryChange::Rescan, {}, {}, true };

void WriteFile(fs::path const& path, std::string const& content = "data")
{
    // The temporary stream is closed at the end of the statement, so the file's creation, write
    // and close all happen before WriteFile returns.
    std::ofstream(path, std::ios::binary) << content;
}

// Log lines from the watcher's thread.
class LogLines
{
public:
    // The callback captures this, so the LogLines has to outlive any watcher given the sink; the
    // fixture declares log_ before watcher_, so watcher_ is destroyed first.
    DirectoryWatcherLog Sink()
    {
        return [this](std::string_view line)
        {
            // Writes come from the watcher's thread while Contains runs on the test thread, so
            // both sides take the same lock.
            std::scoped_lock lock{ mutex_ };
            lines_.emplace_back(line);
        };
    }

    bool Contains(std::string_view part) const
    {
        std::scoped_lock lock{ mutex_ };
        // Matches any substring of a line, so tests only need a distinctive fragment of the
        // message.
        return std::ranges::any_of(lines_, [&](std::string const& line) { return line.find(part) != line.npos; });
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class DirectoryWatcherTest : public ::testing::Test
{
protected:
    // Root and outside are sibling directories in the sandbox, so a rename between them takes an
    // entry out of the watched tree or brings one in.
    DirectoryWatcherTest()
    {
        fs::create_directories(root_);
        fs::create_directories(outside_);
    }

    DirectoryWatcher& Watch(DirectoryWatcherSettings settings = {})
    {
        // Assigning destroys any earlier watcher only after the new one has been built.
        watcher_ = std::make_unique<DirectoryWatcher>(root_, settings, log_.Sink());
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value; a failed start lets the test go on with an idle watcher.
        EXPECT_TRUE(watcher_->Start());
        return *watcher_;
    }

    // Takes events until the wanted one has come; everything taken stays in seen_.
    bool Saw(DirectoryEvent const& wanted)
    {
        // Each attempt drains the queue, so after one write both the Created and the Modified
        // check can succeed from the same drain.
        return WaitFor(
            [&]
            {
                Take();
                return std::ranges::find(seen_, wanted) != seen_.end();
            });
    }

    void Take()
    {
        for (auto& event : watcher_->TakeEvents())
        {
            seen_.push_back(std::move(event));
        }
    }

    // A change made after everything before it: once its event has come, the watcher has handled
    // the earlier changes too.
    void Fence()
    {
        // The counter gives each fence its own name (fence1, fence2, ...), so a fence never
        // matches an event left by an earlier fence.
        std::string const name = "fence" + std::to_string(++fences_);
        WriteFile(root_ / name);
        // A failed ASSERT here returns only from Fence, not from the calling test.
        ASSERT_TRUE(Saw(File(DirectoryChange::Created, name)));
    }

    bool SawAnyNameStartingWith(std::string_view prefix) const
    {
        return std::ranges::any_of(seen_, [&](DirectoryEvent const& e) { return e.Name.starts_with(prefix); });
    }

    test::Sandbox sandbox_;
    // Initialized after sandbox_ because it is declared after it, so Home() is ready.
    fs::path const root_ = sandbox_.Home() / "tree";
    fs::path const outside_ = sandbox_.Home() / "outside";
    LogLines log_;
    std::unique_ptr<DirectoryWatcher> watcher_;
    std::vector<DirectoryEvent> seen_;
    int fences_ = 0;
};

TEST_F(DirectoryWatcherTest, ReportsFileChangesWithNamesRelativeToTheRoot)
{
    fs::create_directories(root_ / "sub");
    Watch();

    WriteFile(root_ / "sub" / "a.txt");
    EXPECT_TRUE(Saw(File(DirectoryChange::Created, "sub/a.txt")));
    // A single WriteFile gives both a creation and a modification event.
    EXPECT_TRUE(Saw(File(DirectoryChange::Modified, "sub/a.txt")));

    WriteFile(root_ / "sub" / "a.txt", "more");
    // Drops the first write's Modified, so the next check needs an event from the second write.
    seen_.clear();
    EXPECT_TRUE(Saw(File(DirectoryChange::Modified, "sub/a.txt")));

    fs::rename(root_ / "sub" / "a.txt", root_ / "b.txt");
    // A move between two directories of the tree is a single Renamed event carrying both relative
    // names.
    EXPECT_TRUE(Saw(Renamed("sub/a.txt", "b.txt", false)));

    fs::remove(root_ / "b.txt");
    EXPECT_TRUE(Saw(File(DirectoryChange::Deleted, "b.txt")));

    fs::create_directory(root_ / "made");
    EXPECT_TRUE(Saw(Directory(DirectoryChange::Created, "made")));
    fs::remove(root_ / "made");
    EXPECT_TRUE(Saw(Directory(DirectoryChange::Deleted, "made")));
}

TEST_F(DirectoryWatcherTest, ANewDirectoryFilledAtOnceIsScannedAndWatched)
{
    Watch();
    // The subdirectories exist before any watch could be placed on them, so the watcher has to
    // list the new directory to report its contents.
    fs::create_directories(root_ / "new" / "deeper" / "deepest");
    WriteFile(root_ / "new" / "x");
    WriteFile(root_ / "new" / "deeper" / "deepest" / "y");

    for (auto const& wanted : { Directory(DirectoryChange::Created, "new"),
                                Directory(DirectoryChange::Created, "new/deeper"),
                                Directory(DirectoryChange::Created, "new/deeper/deepest"),
                                File(DirectoryChange::Created, "new/x"),
                                File(DirectoryChange::Created, "new/deeper/deepest/y") })
    {
        // PrintToString uses the PrintTo above to show which expected event was missing.
        EXPECT_TRUE(Saw(wanted)) << ::testing::PrintToString(wanted);
    }

    // The deepest directory has its own watch.
    WriteFile(root_ / "new" / "deeper" / "deepest" / "y", "changed");
    EXPECT_TRUE(Saw(File(DirectoryChange::Modified, "new/deeper/deepest/y")));
}

TEST_F(DirectoryWatcherTest, ARenamedDirectoryKeepsItsWatchesUnderTheNewName)
{
    fs::create_directories(root_ / "old" / "inner");
    WriteFile(root_ / "old" / "inner" / "f");
    Watch();

    fs::rename(root_ / "old", root_ / "renamed");
    EXPECT_TRUE(Saw(Renamed("old", "renamed", true)));

    WriteFile(root_ / "renamed" / "inner" / "f", "changed");
    EXPECT_TRUE(Saw(File(DirectoryChange::Modified, "renamed/inner/f")));
    // Nothing is reported under the old path once the rename has been seen.
    EXPECT_FALSE(SawAnyNameStartingWith("old/"));
}

TEST_F(DirectoryWatcherTest, AMoveOutOfTheTreeIsADeletionAndAMoveIntoItACreation)
{
    fs::create_directories(root_ / "leaving");
    WriteFile(root_ / "leaving" / "f");
    WriteFile(root_ / "file");
    Watch();

    fs::rename(root_ / "leaving", outside_ / "leaving");
    fs::rename(root_ / "file", outside_ / "file");
    // A move out of the tree is reported only as a deletion.
    EXPECT_TRUE(Saw(Directory(DirectoryChange::Deleted, "leaving")));
    EXPECT_TRUE(Saw(File(DirectoryChange::Deleted, "file")));

    // The directory's watch went with it: changes out there are not reported.
    WriteFile(outside_ / "leaving" / "f", "changed");
    // After the fence, any report of the outside write would already be in seen_.
    Fence();
    EXPECT_FALSE(SawAnyNameStartingWith("leaving/"));

    fs::create_directories(outside_ / "coming" / "sub");
    WriteFile(outside_ / "coming" / "sub" / "g");
    fs::rename(outside_ / "coming", root_ / "coming");
    fs::rename(outside_ / "file", root_ / "back");
    for (auto const& wanted : { Directory(DirectoryChange::Created, "coming"),
                                Directory(DirectoryChange::Created, "coming/sub"),
                                File(DirectoryChange::Created, "coming/sub/g"),
                                File(DirectoryChange::Created, "back") })
    {
        EXPECT_TRUE(Saw(wanted)) << ::testing::PrintToString(wanted);
    }
    WriteFile(root_ / "coming" / "sub" / "g", "changed");
    EXPECT_TRUE(Saw(File(DirectoryChange::Modified, "coming/sub/g")));
}

TEST_F(DirectoryWatcherTest, LinkedDirectoriesAreNotDescended)
{
    fs::create_directories(outside_ / "target");
    fs::create_directory_symlink(outside_ / "target", root_ / "before");
    Watch();
    fs::create_directory_symlink(outside_ / "target", root_ / "after");
    // The link itself is reported as a file, not as a directory.
    EXPECT_TRUE(Saw(File(DirectoryChange::Created, "after")));

    WriteFile(outside_ / "target" / "inside");
    Fence();
    EXPECT_FALSE(SawAnyNameStartingWith("before/"));
    EXPECT_FALSE(SawAnyNameStartingWith("after/"));
}

TEST_F(DirectoryWatcherTest, TheRootMayItselfBeALink)
{
    fs::create_directory_symlink(root_, outside_ / "link");
    // Built directly instead of through Watch because the root here is the link, not root_.
    watcher_ = std::make_unique<DirectoryWatcher>(outside_ / "link", DirectoryWatcherSettings{}, log_.Sink());
    ASSERT_TRUE(watcher_->Start());
    WriteFile(root_ / "f");
    EXPECT_TRUE(Saw(File(DirectoryChange::Created, "f")));
}

TEST_F(DirectoryWatcherTest, ACollapsedQueueIsOneRescanAndLaterChangesFollowIt)
{
    // Five creations against a bound of four: the fifth collapses the queue. The last directory's
    // watch may be added only after the rescan is taken, and then its listing and the file's own
    // events (at most three) must still fit below the bound, or they would collapse again.
    auto& watcher = Watch({ .MaxPendingEvents = 4 });
    for (int i = 0; i < 5; ++i)
    {
        fs::create_directory(root_ / ("d" + std::to_string(i)));
    }
    ASSERT_TRUE(WaitFor([&] { return log_.Contains("collapsed into a rescan"); }));
    // The queue holds exactly the one rescan event and nothing else.
    EXPECT_EQ(watcher.TakeEvents(), std::vector<DirectoryEvent>{ RescanEvent });

    WriteFile(root_ / "d4" / "after");
    EXPECT_TRUE(Saw(File(DirectoryChange::Created, "d4/after")));
}

TEST_F(DirectoryWatcherTest, NotifyFdIsReadableExactlyWhileEventsAreQueued)
{
    auto& watcher = Watch();
    pollfd notify{ watcher.NotifyFd(), POLLIN, 0 };
    // A zero timeout makes poll return 0 at once while nothing is queued.
    EXPECT_EQ(::poll(&notify, 1, 0), 0);

    WriteFile(root_ / "f");
    ASSERT_EQ(::poll(&notify, 1, 5000), 1);
    watcher.Stop(); // no more events from here on
    // Still readable after Stop because the queued events have not been taken; taking them makes
    // it unreadable.
    EXPECT_EQ(::poll(&notify, 1, 0), 1);
    EXPECT_FALSE(watcher.TakeEvents().empty());
    EXPECT_EQ(::poll(&notify, 1, 0), 0);
}

TEST_F(DirectoryWatcherTest, AKernelQueueOverflowRescansAndWatchesTheTreeAgain)
{
    int max_queued = 0;
    // If the file cannot be read, max_queued stays 0 and the test is skipped.
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
    // The skip message speaks of a limit that is too large, but it also covers 0 from an
    // unreadable file.
    if (max_queued <= 0 || max_queued > 200000)
    {
        GTEST_SKIP() << "inotify queue limit " << max_queued << " too large to overflow here";
    }

    // The log callback runs on the watcher's thread: holding it there (at the watch limit that a
    // new directory hits) lets the kernel queue fill up.
    Event hold{ EventReset::Manual };
    Event release{ EventReset::Manual };
    // Only the first watch-limit line blocks; later ones pass straight through.
    std::atomic<bool> first = true;
    // The watcher's thread must end before the events it waits on go.
    struct Finish
    {
        Event& release;
        std::unique_ptr<DirectoryWatcher>& watcher;
        // finish is declared after hold and release, so it is destroyed before them, even when an
        // ASSERT leaves early; setting release first lets a callback blocked in Wait return before
        // the watcher is reset.
        ~Finish()
        {
            release.Set();
            watcher.reset();
        }
    } finish{ release, watcher_ };
    // With two watches, the root and "kept" use both, so creating "block" later reaches the limit.
    fs::create_directory(root_ / "kept");
    watcher_ = std::make_unique<DirectoryWatcher>(
        root_,
        DirectoryWatcherSettings{ .MaxWatches = 2 },
        [&](std::string_view line)
        {
            // Forwards every line to log_ so the test can still wait on log text.
            log_.Sink()(line);
            if (line.find("watch limit") != line.npos && first.exchange(false))
            {
                hold.Set();
                release.Wait(30000);
            }
        });
    ASSERT_TRUE(watcher_->Start());
    fs::create_directory(root_ / "block");
    ASSERT_TRUE(hold.Wait(5000));

    // Each file gives a creation, a write and a close.
    for (int i = 0; i < max_queued / 2 + 1; ++i)
    {
        WriteFile(root_ / ("f" + std::to_string(i)));
    }
    release.Set();
    // Overflow handling may take a while after the release, hence the longer wait.
    ASSERT_TRUE(WaitFor([&] { return log_.Contains("event queue overflowed"); }, 30s));
    EXPECT_TRUE(Saw(RescanEvent));

    // Watching again on a fresh queue (which of "kept" and "block" gets the last watch now
    // depends on the listing order).
    WriteFile(root_ / "again");
    EXPECT_TRUE(Saw(File(DirectoryChange::Created, "again")));
}

TEST_F(DirectoryWatcherTest, AtTheWatchLimitTheWatcherLogsReportsAndGoesOn)
{
    for (char const* name : { "a", "b", "c" })
    {
        fs::create_directory(root_ / name);
    }
    auto& watcher = Watch({ .MaxWatches = 2 });
    EXPECT_TRUE(watcher.Active());
    // Active yet Incomplete: the root and one of a, b and c got a watch, and the third directory
    // did not.
    EXPECT_TRUE(watcher.Incomplete());
    EXPECT_TRUE(log_.Contains("watch limit ran out"));
    // The first scan runs inside Start, so its note is already queued.
    Take();
    // Exactly one event: an Unwatched note naming the directory left without a watch, which one
    // depending on listing order.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].Change, DirectoryChange::Unwatched);
    EXPECT_TRUE(seen_[0].Name == "a" || seen_[0].Name == "b" || seen_[0].Name == "c") << seen_[0].Name;

    WriteFile(root_ / "top");
    // The root's own watch still works at the limit.
    EXPECT_TRUE(Saw(File(DirectoryChange::Created, "top")));
}

TEST_F(DirectoryWatcherTest, StopsWhileEventsArePendingAndStartsAgain)
{
    auto& watcher = Watch();
    // Many writes keep events pending at the moment Stop is called.
    for (int i = 0; i < 200; ++i)
    {
        WriteFile(root_ / ("f" + std::to_string(i)));
    }
    watcher.Stop();
    EXPECT_FALSE(watcher.Active());
    Take(); // what came before the stop is still there

    // Written while stopped, so it must not be reported after the restart.
    WriteFile(root_ / "unseen");
    ASSERT_TRUE(watcher.Start());
    // Drops events from before the stop, so the checks below see only events from after the
    // restart.
    seen_.clear();
    WriteFile(root_ / "seen");
    EXPECT_TRUE(Saw(File(DirectoryChange::Created, "seen")));
    EXPECT_FALSE(SawAnyNameStartingWith("unseen"));

    for (int i = 0; i < 200; ++i)
    {
        WriteFile(root_ / ("g" + std::to_string(i)));
    }
    // Destroyed while another batch of events is still pending.
    watcher_.reset(); // the destructor stops as well
}

TEST_F(DirectoryWatcherTest, ALostRootIsOneRescan)
{
    Watch();
    // Moving the root itself away leaves the watcher with nothing to watch.
    fs::rename(root_, outside_ / "moved");
    EXPECT_TRUE(Saw(RescanEvent));
    EXPECT_TRUE(log_.Contains("was moved or deleted"));
}

TEST_F(DirectoryWatcherTest, StartFailsForAMissingRoot)
{
    // Built directly on a path that does not exist, so no Watch call.
    DirectoryWatcher watcher(root_ / "missing", {}, log_.Sink());
    EXPECT_FALSE(watcher.Start());
    EXPECT_FALSE(watcher.Active());
    EXPECT_TRUE(log_.Contains("is not a directory"));
}

} // namespace
} // namespace qx::platform
