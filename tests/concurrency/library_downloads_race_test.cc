// Cancelling thumbnails while other threads queue them and the owner answers them: the cancel
// selects under the pool's lock and waits for the stopped threads outside it, so downloads
// that end by themselves meanwhile (and start the next ones) never deadlock with it.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "automation/library_downloads.h"
#include "core/connections.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_model.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_owner.h"
#include "tests/support/wait_for.h"

namespace qx::automation
{
namespace
{

using namespace std::chrono_literals;

constexpr char const* Owner = "{5D0C1A2B-3E4F-4A5B-8C6D-7E8F9A0B1C2D}";

TEST(LibraryDownloadsRaceTest, CancellingThumbnailsWhileThreadsQueueThemAndTheyEnd)
{
    test::Sandbox sandbox;
    test::FakeGateway gateway;
    // Each receive-file request is answered with file messages from Owner that carry the file name
    // read from the routed request, so every queued thumbnail can end by itself while cancels run.
    gateway.On(
        ACTION_RECEIVE_FILE,
        [](test::ReceivedMessage const& message)
        {
            std::string const name = test::ReadRoutedRequest(message.Body).Record.FileName;
            return test::FakeResponse{ test::FileMessages(Owner, 5, name, "", test::Bytes{ 7 }) };
        });
    auto const folder = test::MakeFolder("Flow");
    {
        auto const lock = folder->Guard();
        // Settings are changed while the folder's guard is held, pointing its host and port at the
        // fake gateway.
        folder->ChangeSettings(
            [&](FolderSettings& s)
            {
                s.Host = test::FakeGateway::Host();
                s.Port = gateway.Port();
            });
    }
    constexpr int Files = 24;
    std::vector<std::shared_ptr<TVaskFile>> files;
    for (int i = 0; i < Files; ++i)
    {
        files.push_back(
            test::MakeVersion(folder, "p" + std::to_string(i) + ".jpg", test::Version{ Owner, test::At(2004, 1, 1) }));
    }

    TQxMachineIDList cache;
    DownloadSettings settings;
    settings.Receive.Endpoint = test::FastEndpointTimings();
    settings.Receive.Step = 10ms;
    settings.AddressCache = &cache;
    TQxDownloadManager pool{ settings };
    EntryDownload thumbnail;
    thumbnail.Thumbnail = true;
    thumbnail.Size = PictureSize{ .Width = 64, .Height = 48 };

    std::atomic<bool> queuing{ true };
    {
        std::vector<std::jthread> threads;
        // Two queuing threads split the files by parity: thread 0 takes indices 0, 2, …, 22 and
        // thread 1 takes 1, 3, …, 23. Each queues its twelve files three times, so the pool sees
        // 72 calls and many duplicates.
        for (int t = 0; t < 2; ++t)
        {
            threads.emplace_back(
                [&, t]
                {
                    for (int round = 0; round < 3; ++round)
                    {
                        for (int i = t; i < Files; i += 2)
                        {
                            DownloadEntry(pool, files[static_cast<std::size_t>(i)], thumbnail, false);
                        }
                    }
                });
        }
        // This canceller keeps cancelling with an empty string and true until both queuing threads
        // have finished, yielding between calls.
        threads.emplace_back(
            [&]
            {
                while (queuing.load())
                {
                    CancelThumbnails(pool, true, "");
                    std::this_thread::yield();
                }
            });
        // This second canceller passes the folder's junction directory and stops after 20 calls,
        // whether or not queuing has ended.
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < 20; ++i)
                {
                    CancelThumbnails(pool, false, folder->Settings().JunctionDir);
                }
            });
        // Only the two queuing threads are joined here. Clearing the flag afterwards ends the
        // first canceller, and leaving the block joins the remaining jthreads.
        threads[0].join();
        threads[1].join();
        queuing = false;
    }
    // A last cancel runs after every thread is gone. The pool then has up to 20 s to drop every
    // item and every running download.
    CancelThumbnails(pool, false, "");
    EXPECT_TRUE(test::WaitFor([&] { return pool.Items().empty() && pool.RunningCount() == 0; }, 20s));
}

} // namespace
} // namespace qx::automation
