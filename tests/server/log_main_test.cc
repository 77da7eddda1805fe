/*
 * Tests the main log: level filtering, time stamps from a manual clock, delivery to the window
 * either at once or queued behind a posted main-thread call, clearing at the window's line cap,
 * the summary for lines beyond the pending cap, replacement of control characters, and the daily
 * monitor file. The fixture pins the time zone to UTC and sets the clock to a fixed moment. It
 * attaches a recording view and collects posted calls instead of running them, so each test
 * decides when the main thread runs by calling RunPosted.
 */
#include "server/log_main.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/datetime.h"
#include "tests/support/file_text.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_time_zone.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;

// The log window's list; fails the test when touched off the main thread.
class RecordingView : public LogLineView
{
public:
    std::size_t LineCount() const override
    {
        return lines.size();
    }

    void ClearLines() override
    {
        CheckThread();
        lines.clear();
        ++clears;
    }

    void AddLine(std::string const& line) override
    {
        CheckThread();
        lines.push_back(line);
    }

    std::vector<std::string> lines;
    int clears = 0;
    // Captured when the view is built, on the thread that constructs the fixture.
    std::thread::id main = std::this_thread::get_id();
    bool touched_off_main = false;

private:
    // Sets a flag rather than failing on the spot; tests read it after joining the worker.
    void CheckThread()
    {
        if (std::this_thread::get_id() != main)
        {
            touched_off_main = true;
        }
    }
};

// 2024-03-05 14:07:09 local time (TZ pinned to UTC).
std::chrono::system_clock::time_point const Moment = std::chrono::sys_days{ std::chrono::year{ 2024 } / 3 / 5 } + 14h +
    7min + 9s;

class LogMainTest : public ::testing::Test
{
protected:
    LogMainTest()
    {
        log.SetLogView(&view);
        // Posted calls only pile up here; nothing queued reaches the view until RunPosted.
        log.SetMainThreadPost([this](std::function<void()> call) { posted.push_back(std::move(call)); });
        // Level 5: lines at 5 or below are shown, 6 is not.
        log.SetDebug(5);
    }

    void RunPosted()
    {
        // Moves the list out first, so a call posted while these run waits in a fresh list for the
        // next RunPosted.
        auto calls = std::move(posted);
        posted.clear();
        for (auto& call : calls)
        {
            call();
        }
    }

    // Declared before the clock and the log, so the zone is in force while they are built and is
    // restored only after they are destroyed.
    test::ScopedTimeZone zone{ "UTC" };
    platform::ManualClock clock{ Moment };
    TLogMain log{ clock };
    RecordingView view;
    std::vector<std::function<void()>> posted;
};

TEST_F(LogMainTest, DirectLinesOnTheMainThreadCarryTheTimeAndPassTheLevel)
{
    log.Log(5, "shown");
    log.Log(6, "too detailed");
    // Once closing, even a level-1 line is dropped.
    log.SetClosing(true);
    log.Log(1, "after closing");

    EXPECT_EQ(view.lines, std::vector<std::string>{ "14:07:09 - shown" });
    EXPECT_TRUE(posted.empty());
}

TEST_F(LogMainTest, QueuedLinesWaitForTheFlushAndShowTheTimeOfMoving)
{
    log.SetQueueLines(true);
    log.Log(1, "first");
    log.Log(2, "second");
    EXPECT_TRUE(view.lines.empty());
    // One flush is posted for a batch of lines.
    ASSERT_EQ(posted.size(), 1u);

    // The stamp is taken when the flush moves the lines, so both show the advanced time, three
    // seconds on.
    clock.Advance(3s);
    RunPosted();
    EXPECT_EQ(view.lines, (std::vector<std::string>{ "14:07:12 - first", "14:07:12 - second" }));

    log.Log(1, "third");
    // RunPosted emptied posted, so this single entry is the flush for the new batch.
    EXPECT_EQ(posted.size(), 1u);
}

TEST_F(LogMainTest, ADirectLineComesAfterTheLinesStillQueued)
{
    log.SetQueueLines(true);
    log.Log(1, "queued");
    log.SetQueueLines(false);
    log.Log(1, "direct");
    // The direct line moves the still-queued line first, keeping order; the later flush then has
    // nothing to add.
    EXPECT_EQ(view.lines, (std::vector<std::string>{ "14:07:09 - queued", "14:07:09 - direct" }));
    RunPosted();
    EXPECT_EQ(view.lines.size(), 2u);
}

TEST_F(LogMainTest, LinesFromOtherThreadsNeverTouchTheWindow)
{
    // Direct mode: the main thread writes at once, other threads still queue.
    ASSERT_FALSE(log.QueueLines());
    std::thread worker(
        [this]
        {
            for (int i = 0; i < 50; ++i)
            {
                log.Log(1, "from worker " + std::to_string(i));
            }
        });
    worker.join();

    EXPECT_FALSE(view.touched_off_main);
    EXPECT_TRUE(view.lines.empty());
    // Fifty lines from one worker give a single flush.
    ASSERT_EQ(posted.size(), 1u);
    RunPosted();
    ASSERT_EQ(view.lines.size(), 50u);
    EXPECT_EQ(view.lines.back(), "14:07:09 - from worker 49");
}

TEST_F(LogMainTest, TheListIsClearedBeforeTheLineAfterTwoThousand)
{
    for (int queued = 0; queued < 2; ++queued)
    {
        SCOPED_TRACE(queued);
        view.lines.assign(MaxLogWindowLines - 1, "old");
        view.clears = 0;
        log.SetQueueLines(queued == 1);

        log.Log(1, "line 2000");
        RunPosted();
        EXPECT_EQ(view.lines.size(), MaxLogWindowLines);
        EXPECT_EQ(view.clears, 0);

        log.Log(1, "line 2001");
        RunPosted();
        EXPECT_EQ(view.clears, 1);
        EXPECT_EQ(view.lines, std::vector<std::string>{ "14:07:09 - line 2001" });
    }
}

TEST_F(LogMainTest, PendingLinesBeyondTheCapAreCountedInOneLine)
{
    log.SetQueueLines(true);
    // 25 lines more than the pending cap, all before any flush.
    for (std::size_t i = 0; i < MaxPendingLogLines + 25; ++i)
    {
        log.Log(1, "line " + std::to_string(i));
    }
    ASSERT_EQ(posted.size(), 1u); // one flush for the whole batch
    RunPosted();
    // The capped lines plus one summary line counting the 25 dropped.
    ASSERT_EQ(view.lines.size(), MaxPendingLogLines + 1);
    EXPECT_EQ(view.lines[MaxPendingLogLines - 1], "14:07:09 - line " + std::to_string(MaxPendingLogLines - 1));
    EXPECT_EQ(view.lines.back(), "14:07:09 - 25 log lines were dropped: too many were waiting");

    // The count starts again: the next batch has room.
    view.lines.clear();
    log.Log(1, "after");
    RunPosted();
    EXPECT_EQ(view.lines, std::vector<std::string>{ "14:07:09 - after" });
}

TEST_F(LogMainTest, AForgedLineFromAPeersNameStaysOnItsOwnLine)
{
    // The CR LF pair collapses to one space and ESC becomes '?', so text from a peer cannot begin
    // a new stamped line.
    log.Log(1, "GW 0001 > ComputerName=\"evil\r\n14:07:09 - forged\x1B[2J\"");
    ASSERT_EQ(view.lines.size(), 1u);
    EXPECT_EQ(view.lines[0], "14:07:09 - GW 0001 > ComputerName=\"evil 14:07:09 - forged?[2J\"");
}

TEST_F(LogMainTest, ALineNobodyReadsIsNeitherQueuedNorPosted)
{
    log.SetDebug(2);
    // Logs(level) answers whether any sink would take a line at that level.
    EXPECT_TRUE(log.Logs(2));
    EXPECT_FALSE(log.Logs(3));
    // A worker's line above the level is not queued, so no flush is posted.
    std::thread worker([this] { log.Log(3, "too detailed"); });
    worker.join();
    EXPECT_TRUE(posted.empty());

    log.SetClosing(true);
    EXPECT_FALSE(log.Logs(1)); // no window any more, and no monitor log
}

TEST_F(LogMainTest, TheWayToTheMainThreadIsCalledOutsideTheQueuesLock)
{
    // A post that logs itself (as Qt may, when a queued call runs at once) would wait for
    // itself if the queue's lock were still held.
    int nested = 0;
    // Logs from inside the post only the first time, so the nested log's own post cannot recurse.
    log.SetMainThreadPost(
        [this, &nested](std::function<void()> call)
        {
            if (nested++ == 0)
            {
                log.Log(1, "from inside the post");
            }
            posted.push_back(std::move(call));
        });
    log.SetQueueLines(true);
    log.Log(1, "queued");
    RunPosted();
    // The nested line is queued after the first one and is moved by the same flush.
    EXPECT_EQ(view.lines, (std::vector<std::string>{ "14:07:09 - queued", "14:07:09 - from inside the post" }));
}

TEST(LogMainFileTest, TheMonitorLogIsADailyFileWithItsOwnLevel)
{
    test::Sandbox sandbox;
    test::ScopedTimeZone zone{ "UTC" };
    platform::ManualClock clock{ Moment };
    TLogMain log{ clock };
    auto const folder = sandbox.Root() / "logs";
    std::filesystem::create_directories(folder);

    // The file's level (2) is its own; the window's Debug stays 0 in this test.
    log.OpenMonitorLog(2, folder.string());
    EXPECT_TRUE(log.Logs(2)); // the file takes it though the window (Debug 0) does not
    EXPECT_FALSE(log.Logs(3));
    log.Log(2, "kept in the file");
    log.Log(3, "below the file's level");

    // The daily file name expected for the pinned day, inside the given folder.
    auto const text = test::ReadFile(folder / "QXM240305.LOG");
    EXPECT_NE(text.find("kept in the file"), std::string::npos);
    EXPECT_EQ(text.find("below the file's level"), std::string::npos);
}

} // namespace
} // namespace qx
