// The directory watcher's queue between its reader thread and owners that take events, poll its
// descriptor and stop and start it while the tree changes.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "platform/directory_watcher.h"
#include "tests/support/sandbox.h"
#include "tests/support/wait_for.h"

namespace qx::platform
{
namespace
{

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Twenty directories, each giving dN, dN/inner and 20 files: 20 × 22 = 440 expected creations.
constexpr int Directories = 20;
constexpr int FilesPerDirectory = 20;

void WriteFile(fs::path const& path)
{
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete on return.
    std::ofstream(path, std::ios::binary) << "data";
}

TEST(DirectoryWatcherRace, TheOwnerTakesEveryCreationWhileTheTreeGrows)
{
    test::Sandbox sandbox;
    fs::path const root = sandbox.Home() / "tree";
    fs::create_directories(root);
    DirectoryWatcher watcher(root);
    ASSERT_TRUE(watcher.Start());

    // Built before the writer starts, as paths relative to root, the form in which the test
    // compares event names.
    std::set<std::string> expected;
    for (int d = 0; d < Directories; ++d)
    {
        std::string const directory = "d" + std::to_string(d) + "/inner";
        expected.insert("d" + std::to_string(d));
        expected.insert(directory);
        for (int f = 0; f < FilesPerDirectory; ++f)
        {
            expected.insert(directory + "/f" + std::to_string(f));
        }
    }

    std::atomic<bool> done = false;
    std::jthread writer(
        [&]
        {
            for (int d = 0; d < Directories; ++d)
            {
                fs::path const directory = root / ("d" + std::to_string(d)) / "inner";
                // create_directories makes both dN and dN/inner, each expected as a Created event,
                // so the watcher must take up a new directory before the files written into it are
                // missed.
                fs::create_directories(directory);
                for (int f = 0; f < FilesPerDirectory; ++f)
                {
                    WriteFile(directory / ("f" + std::to_string(f)));
                }
            }
        });
    std::jthread observer(
        [&]
        {
            while (!done)
            {
                // The observer only reads the watcher's state while its reader thread runs; the
                // values are discarded.
                [[maybe_unused]] bool const incomplete = watcher.Incomplete();
                [[maybe_unused]] bool const active = watcher.Active();
            }
        });

    std::set<std::string> created;
    bool rescanned = false;
    bool const all = test::WaitFor(
        [&]
        {
            // Events are taken only after NotifyFd reports readable within 10 ms; otherwise the
            // predicate simply checks the set again.
            pollfd notify{ watcher.NotifyFd(), POLLIN, 0 };
            if (::poll(&notify, 1, 10) == 1)
            {
                for (auto const& event : watcher.TakeEvents())
                {
                    // A single Rescan anywhere fails the test: every creation must come through as
                    // its own event.
                    rescanned = rescanned || event.Change == DirectoryChange::Rescan;
                    if (event.Change == DirectoryChange::Created)
                    {
                        created.insert(event.Name);
                    }
                }
            }
            return created == expected;
        },
        30s);
    done = true;
    EXPECT_FALSE(rescanned);
    EXPECT_TRUE(all) << created.size() << " of " << expected.size() << " creations seen";
}

TEST(DirectoryWatcherRace, StopAndStartRaceChangesAndTakers)
{
    test::Sandbox sandbox;
    fs::path const root = sandbox.Home() / "tree";
    fs::create_directories(root);
    // A bound of 64 pending events is small enough for the writer's churn to fill it between
    // takes.
    DirectoryWatcher watcher(root, { .MaxPendingEvents = 64 });
    ASSERT_TRUE(watcher.Start());

    std::atomic<bool> done = false;
    std::jthread writer(
        [&]
        {
            // Cycles through eight directories, each created, written and removed again in one
            // round.
            for (int i = 0; !done; ++i)
            {
                fs::path const directory = root / ("d" + std::to_string(i % 8));
                std::error_code ignored;
                // Errors are ignored because the taker and the restarts do not order the writer's
                // steps.
                fs::create_directories(directory, ignored);
                WriteFile(directory / "f");
                fs::remove_all(directory, ignored);
            }
        });
    std::jthread taker(
        [&]
        {
            while (!done)
            {
                // Drains events at the same time as Stop and Start run on the main thread.
                watcher.TakeEvents();
            }
        });

    for (int round = 0; round < 20; ++round)
    {
        // Twenty stop-and-start pairs while changes and takers race; each Start must succeed.
        watcher.Stop();
        ASSERT_TRUE(watcher.Start());
    }
    done = true;
    writer.join();
    taker.join();

    // A fresh start on a quiet tree: the backlog of the rounds is gone.
    watcher.Stop();
    // Restarting after the writer has ended gives a queue free of the churn, so the new file must
    // arrive as a Created event.
    ASSERT_TRUE(watcher.Start());

    WriteFile(root / "last");
    EXPECT_TRUE(test::WaitFor(
        [&]
        {
            for (auto const& event : watcher.TakeEvents())
            {
                if (event.Change == DirectoryChange::Created && event.Name == "last")
                {
                    return true;
                }
            }
            return false;
        }));
}

} // namespace
} // namespace qx::platform
