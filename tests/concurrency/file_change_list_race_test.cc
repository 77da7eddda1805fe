// The change list between the threads that queue changes (watchers, receive threads) and the
// change thread that picks and finishes entries: every change is published after it was made.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/file_list_publication.h"

namespace qx
{
namespace
{

constexpr char const* Folder = "{C3C3C3C3-0000-4000-8000-00000000000C}";

TEST(FileChangeListRaceTest, EveryChangeIsPickedAfterItWasMade)
{
    ServersLogSink log;
    TFileChangeList list{ log };
    std::atomic<std::uint64_t> clock{ 0 };
    std::mutex record_mutex;
    std::map<std::string, std::uint64_t> last_change; // key -> clock of its last change
    std::map<std::string, std::uint64_t> last_pick; // key -> clock when a sender took it

    constexpr int Writers = 4;
    constexpr int ChangesPerWriter = 3000;
    std::atomic<bool> writing{ true };
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w)
    {
        writers.emplace_back(
            [&, w]
            {
                for (int i = 0; i < ChangesPerWriter; ++i)
                {
                    std::string const path = "\\d" + std::to_string((i * 7 + w) % 23) + "\\";
                    FileChange change{ "gw", 3215, Folder, path, i % 5 == 0 };
                    std::string const key = TFileChangeList::Key(
                        change.Host,
                        change.Port,
                        change.FolderID,
                        change.RelativePath);
                    {
                        std::scoped_lock lock{ record_mutex };
                        last_change[key] = ++clock;
                    }
                    list.Add(change);
                }
            });
    }
    // The change thread: picks with no quiet time, "sends", finishes.
    auto const pick_once = [&]
    {
        auto const entry = list.PickQuiet(std::chrono::milliseconds{ 0 });
        if (!entry)
        {
            return false;
        }
        std::string const key = TFileChangeList::Key(
            entry->Change.Host,
            entry->Change.Port,
            entry->Change.FolderID,
            entry->Change.RelativePath);
        {
            std::scoped_lock lock{ record_mutex };
            last_pick[key] = ++clock;
        }
        std::this_thread::yield();
        list.Finish(entry);
        return true;
    };
    std::thread picker(
        [&]
        {
            while (writing.load())
            {
                pick_once();
            }
        });
    for (auto& writer : writers)
    {
        writer.join();
    }
    writing = false;
    picker.join();
    while (pick_once())
    {
    }
    EXPECT_EQ(list.Count(), 0u);
    std::scoped_lock lock{ record_mutex };
    for (auto const& [key, changed] : last_change)
    {
        ASSERT_TRUE(last_pick.count(key) != 0) << key;
        EXPECT_GT(last_pick[key], changed) << key;
    }
}

} // namespace
} // namespace qx
