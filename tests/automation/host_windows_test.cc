// The library's own windows on the host's GUI thread (offscreen), driven from a worker thread as
// the download pool drives them.
#include "automation/host_windows.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include "core/download_manager.h"
#include "core/shellutils.h"
#include "platform/event.h"
#include "server/file_sending.h"
#include "tests/server/file_sending_owner.h"
#include "tests/server/gateway_harness.h"
#include "tests/support/fake_gateway.h"
#include "tests/support/file_text.h"
#include "tests/support/sample_bytes.h"
#include "tests/support/sandbox.h"
#include "tests/support/shared_folder.h"
#include "tests/support/wait_for.h"

namespace qx::automation
{
namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template<typename T>
T* FindTopLevel(QString const& title)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        if (auto* found = qobject_cast<T*>(widget);
            found != nullptr && found->isVisible() && found->windowTitle() == title)
        {
            return found;
        }
    }
    return nullptr;
}

// Polls with the event loop running, as the host's would.
template<typename Predicate>
bool WaitWithEvents(Predicate predicate)
{
    return qx::test::WaitFor(
        [&]
        {
            QCoreApplication::processEvents();
            return predicate();
        });
}

class HostWindowsTest : public ::testing::Test
{
protected:
    ~HostWindowsTest() override
    {
        synchronizer_.Close();
        interaction_.State.reset();
        QApplication::closeAllWindows();
        QCoreApplication::processEvents();
    }

    TQxSynchronizer synchronizer_;
    HostInteraction interaction_ = QtHostInteraction(synchronizer_);
};

TEST_F(HostWindowsTest, AProgressDialogOfAWorkerThreadShowsOnTheGuiThreadAsPlainText)
{
    synchronizer_.SetWakeUp(interaction_.WakeUp);
    ASSERT_TRUE(interaction_.Prompts);
    std::unique_ptr<TransferProgressDialog> dialog;
    std::thread worker(
        [&]
        {
            dialog = interaction_.Prompts->OpenProgressDialog({ "Downloading...", "Operation is cancelled", 200 });
            dialog->SetLine(1, "<b>far-box</b>");
            dialog->SetPosition(100);
        });
    worker.join();

    QProgressDialog* shown = nullptr;
    ASSERT_TRUE(WaitWithEvents(
        [&]
        {
            shown = FindTopLevel<QProgressDialog>("Downloading...");
            return shown != nullptr && shown->value() == 500;
        }));
    auto const* label = shown->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_TRUE(label->text().startsWith("<b>far-box</b>"));

    EXPECT_FALSE(dialog->HasUserCancelled());
    auto* cancel = shown->findChild<QPushButton*>();
    ASSERT_NE(cancel, nullptr);
    // The button says what it does; the cancel text is what the dialog says once it is pressed.
    EXPECT_EQ(cancel->text(), "Cancel");
    cancel->click();
    EXPECT_TRUE(dialog->HasUserCancelled());
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(label->text(), "Operation is cancelled");
    EXPECT_FALSE(cancel->isEnabled());
    // Lines the transfer still sends do not hide the message.
    std::thread late([&] { dialog->SetLine(2, "next.bin"); });
    late.join();
    ASSERT_TRUE(WaitWithEvents([&] { return synchronizer_.Pending() == 0; }));
    EXPECT_EQ(label->text(), "Operation is cancelled");

    std::thread closer([&] { dialog.reset(); });
    closer.join();
    EXPECT_TRUE(WaitWithEvents([&] { return FindTopLevel<QProgressDialog>("Downloading...") == nullptr; }));
}

TEST_F(HostWindowsTest, ErrorBoxesShowWithoutWaitingAndOnlyUpToTheirBound)
{
    synchronizer_.SetWakeUp(interaction_.WakeUp);
    std::thread worker(
        [&]
        {
            for (int i = 0; i < MaxOpenErrorBoxes + 3; ++i)
            {
                interaction_.Prompts->ShowError("Downloading Error", "<i>gone</i>");
            }
        });
    worker.join();
    auto const boxes = [&]
    {
        int count = 0;
        for (QWidget* widget : QApplication::topLevelWidgets())
        {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (box != nullptr && box->isVisible() && box->windowTitle() == "Downloading Error")
            {
                EXPECT_EQ(box->textFormat(), Qt::PlainText);
                ++count;
            }
        }
        return count;
    };
    ASSERT_TRUE(WaitWithEvents([&] { return synchronizer_.Pending() == 0 && boxes() == MaxOpenErrorBoxes; }));
}

TEST_F(HostWindowsTest, AfterShutDownTheWindowsAreLeftOut)
{
    synchronizer_.SetWakeUp(interaction_.WakeUp);
    auto const prompts = interaction_.Prompts;
    synchronizer_.Close();
    interaction_.State.reset();
    prompts->ShowError("Late Error", "nobody");
    auto dialog = prompts->OpenProgressDialog({ "Late", "", 10 });
    dialog.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(FindTopLevel<QMessageBox>("Late Error"), nullptr);
    EXPECT_EQ(synchronizer_.Pending(), 0u);
}

TEST_F(HostWindowsTest, AWorkerNeverWaitsForAHostThatDoesNotPump)
{
    // No wake-up and no event loop: every call of the download's threads only queues, and a
    // dialog keeps one update waiting however often it changes.
    std::thread worker(
        [&]
        {
            auto dialog = interaction_.Prompts->OpenProgressDialog({ "Unpumped", "", 10 });
            for (int i = 0; i < 5000; ++i)
            {
                dialog->SetLine(2, "line " + std::to_string(i));
                dialog->SetPosition(i % 10);
            }
            EXPECT_FALSE(dialog->HasUserCancelled());
            dialog.reset();
            interaction_.Prompts->ShowError("Unpumped Error", "text");
        });
    worker.join();
    EXPECT_EQ(synchronizer_.Pending(), 2u);
    EXPECT_EQ(FindTopLevel<QProgressDialog>("Unpumped"), nullptr);
    // Closed before it was ever shown: it never appears.
    synchronizer_.RunPending();
    EXPECT_EQ(FindTopLevel<QProgressDialog>("Unpumped"), nullptr);
}

TEST_F(HostWindowsTest, ADialogShowsItsLatestStateAndClosesWhateverElseFillsTheQueue)
{
    synchronizer_.SetWakeUp(interaction_.WakeUp);
    constexpr std::int64_t Block = 16384;
    constexpr int Blocks = 1280; // 20 MiB: two updates a block are far more than the queue holds
    std::unique_ptr<TransferProgressDialog> dialog;
    auto const fill_queue = [&]
    {
        while (synchronizer_.Queue([] {}))
        {
        }
    };
    std::thread worker(
        [&]
        {
            dialog = interaction_.Prompts->OpenProgressDialog({ "Busy", "Operation is cancelled", Blocks * Block });
            for (int block = 1; block <= Blocks; ++block)
            {
                dialog->SetPosition(block * Block);
                dialog->SetLine(3, std::to_string(block) + " blocks");
            }
            fill_queue();
        });
    worker.join();
    QProgressDialog* shown = nullptr;
    ASSERT_TRUE(WaitWithEvents(
        [&]
        {
            shown = FindTopLevel<QProgressDialog>("Busy");
            return shown != nullptr && shown->value() == 1000 && shown->labelText().endsWith("1280 blocks");
        }));

    std::thread closer(
        [&]
        {
            fill_queue();
            dialog.reset();
        });
    closer.join();
    EXPECT_TRUE(WaitWithEvents([&] { return FindTopLevel<QProgressDialog>("Busy") == nullptr; }));
}

TEST_F(HostWindowsTest, OnlyAFewProgressDialogsOpenAtOnce)
{
    synchronizer_.SetWakeUp(interaction_.WakeUp);
    std::vector<std::unique_ptr<TransferProgressDialog>> dialogs;
    for (int i = 0; i < MaxOpenProgressDialogs + 2; ++i)
    {
        dialogs.push_back(interaction_.Prompts->OpenProgressDialog({ "Many", "", 10 }));
    }
    auto const opened = std::ranges::count_if(dialogs, [](auto const& dialog) { return dialog != nullptr; });
    EXPECT_EQ(opened, MaxOpenProgressDialogs);
    // A place that is given back takes the next one.
    dialogs.front().reset();
    EXPECT_NE(interaction_.Prompts->OpenProgressDialog({ "Many", "", 10 }), nullptr);
}

// A window of the host: counts what it paints and the mouse presses it gets.
class HostWindow final : public QWidget
{
public:
    int Paints = 0;
    int Presses = 0;

protected:
    void paintEvent(QPaintEvent*) override
    {
        ++Paints;
    }

    void mousePressEvent(QMouseEvent*) override
    {
        ++Presses;
    }
};

void Click(QWidget& widget, QEvent::Type type)
{
    QPointF const at(widget.width() / 2.0, widget.height() / 2.0);
    QMouseEvent event(type, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &event);
}

TEST_F(HostWindowsTest, AModalWindowThatAHostHandlerOpensDuringAWaitTakesTheUsersAnswer)
{
    // A call posted to the host's window runs inside the wait and asks the user, as the
    // explorer's error box and login window do: the user must be able to answer, or the wait
    // never ends.
    QWidget host;
    host.show();
    platform::Event answered_event;
    int clicks = 0;
    int answer = -1;
    QTimer::singleShot(
        0,
        &host,
        [&]
        {
            QMessageBox box(QMessageBox::Critical, "Host Box", "asks", QMessageBox::Ok, &host);
            QTimer clicker;
            clicker.setInterval(1);
            QObject::connect(
                &clicker,
                &QTimer::timeout,
                [&]
                {
                    auto* ok = box.button(QMessageBox::Ok);
                    if (!box.isVisible() || ok == nullptr)
                    {
                        return;
                    }
                    if (++clicks > 200)
                    {
                        box.done(-2); // the clicks never reached it: end the test, not the run
                        return;
                    }
                    Click(*ok, QEvent::MouseButtonPress);
                    Click(*ok, QEvent::MouseButtonRelease);
                });
            clicker.start();
            answer = box.exec();
            answered_event.Set();
        });
    platform::Event* const events[] = { &answered_event };
    EXPECT_EQ(platform::WaitForEvents(events, 30'000, true), 0);
    EXPECT_EQ(answer, QMessageBox::Ok) << "after " << clicks << " clicks";

    // Still the host's own window takes no input while the thread waits.
    HostWindow counter;
    counter.show();
    QTimer::singleShot(
        0,
        &counter,
        [&]
        {
            Click(counter, QEvent::MouseButtonPress);
            answered_event.Set();
        });
    EXPECT_EQ(platform::WaitForEvents(events, 30'000, true), 0);
    EXPECT_EQ(counter.Presses, 0);
}

// A file of 10 MiB from an owner behind a real gateway (file sending with its pacing shortened),
// fetched by a download pool that shows its dialog through the host windows, while the GUI thread
// waits for the download as "Open" does.
class HostWindowsTransferTest : public HostWindowsTest
{
protected:
    static constexpr char const* FolderId = "{5E4D3C2B-1A09-4F8E-8D7C-6B5A49382716}";
    static constexpr std::size_t FileSize = 10 * 1024 * 1024;

    HostWindowsTransferTest()
    {
        synchronizer_.SetWakeUp(interaction_.WakeUp);
        harness_.Start();
        EXPECT_TRUE(harness_.AddRemoteFolder(FolderId, "Shared", machine_id_));
        FileSendingSettings sending;
        sending.FindFolder = shared_.Finder();
        sending.Timings.BlockWait = 2ms;
        sending.Timings.EndAckWait = 2s;
        sending.Timings.Endpoint = test::FastEndpointTimings();
        sending_ = std::make_unique<TQxFileSending>(sending);
        EXPECT_TRUE(test::ConnectFileOwner(owner_, harness_.Gateway->ListeningPort(), *sending_));
        test::WriteFile(shared_.Home / "big.bin", content_);
        fs::create_directories(downloads_);

        DownloadSettings pool;
        pool.Receive.Endpoint = test::FastEndpointTimings();
        pool.Receive.SilenceLimit = 5s;
        pool.Receive.Step = 20ms;
        pool.AddressCache = &cache_;
        pool.Prompts = interaction_.Prompts;
        pool_ = std::make_unique<TQxDownloadManager>(pool);
        host_.resize(200, 100);
        host_.show();
    }

    ~HostWindowsTransferTest() override
    {
        pool_->Shutdown();
        sending_->Stop();
        owner_.Disconnect();
    }

    // What the waiting thread's own timer saw while the download ran; CancelAt clicks the
    // dialog's Cancel once its bar reaches that value.
    struct Seen
    {
        std::vector<int> Values;
        QString Label; // while the bar was between its ends
        int PaintsBefore = -1;
        int PaintsLater = -1;
    };

    bool WaitedDownload(Seen& seen, int cancel_at = -1)
    {
        DownloadRequest request;
        request.GatewayHost = "127.0.0.1";
        request.GatewayPort = harness_.Gateway->ListeningPort();
        request.MachineID = machine_id_;
        request.FolderID = FolderId;
        request.FileName = (shared_.Home / "big.bin").string();
        request.SaveAs = (downloads_ / "big.bin").string();
        request.DownloadDir = downloads_.string();
        request.FileSize = static_cast<std::int64_t>(FileSize);
        request.ComputerName = "far-box";

        bool cancelled = false;
        QTimer watch;
        watch.setInterval(1);
        QObject::connect(
            &watch,
            &QTimer::timeout,
            [&]
            {
                // The host's window is asked to paint, and a press is aimed at it.
                host_.update();
                if (seen.PaintsBefore < 0)
                {
                    seen.PaintsBefore = host_.Paints;
                    Click(host_, QEvent::MouseButtonPress);
                }
                else
                {
                    seen.PaintsLater = host_.Paints;
                }
                auto* dialog = FindTopLevel<QProgressDialog>("Downloading...");
                if (dialog == nullptr)
                {
                    return;
                }
                seen.Values.push_back(dialog->value());
                if (dialog->value() > 0 && dialog->value() < 1000)
                {
                    seen.Label = dialog->labelText();
                }
                if (cancel_at >= 0 && dialog->value() >= cancel_at && !cancelled)
                {
                    cancelled = true;
                    auto* cancel = dialog->findChild<QPushButton*>();
                    Click(*cancel, QEvent::MouseButtonPress);
                    Click(*cancel, QEvent::MouseButtonRelease);
                }
            });
        watch.start();
        bool const ok = pool_->Download(request, true);
        watch.stop();
        return ok;
    }

    test::Sandbox sandbox_;
    test::SharedFolder shared_{ sandbox_.Root(), FolderId };
    std::string const machine_id_ = GetGlobalId();
    test::Bytes const content_ = test::RandomBytes(FileSize, 10);
    fs::path const downloads_ = sandbox_.Root() / "downloads";
    test::GatewayHarness harness_;
    std::unique_ptr<TQxFileSending> sending_;
    TQxMonitorClient owner_{ test::FastEndpointTimings() };
    TQxMachineIDList cache_;
    std::unique_ptr<TQxDownloadManager> pool_;
    HostWindow host_;
};

TEST_F(HostWindowsTransferTest, TheWaitingWindowPaintsAndShowsTheProgressThenTheDialogCloses)
{
    Seen seen;
    EXPECT_TRUE(WaitedDownload(seen));
    EXPECT_EQ(test::ReadFileBytes(downloads_ / "big.bin"), content_);

    // The bar moved while the window waited, with the dialog's own text.
    EXPECT_TRUE(std::ranges::any_of(seen.Values, [](int value) { return value > 0 && value < 1000; }));
    EXPECT_TRUE(seen.Label.startsWith("Downloading from far-box\n")) << seen.Label.toStdString();
    EXPECT_TRUE(seen.Label.contains("bytes received")) << seen.Label.toStdString();
    EXPECT_GT(seen.PaintsLater, seen.PaintsBefore);
    // Meanwhile the user's input reached only the download's dialog.
    EXPECT_EQ(host_.Presses, 0);
    // At its end the dialog is gone, and stays gone once everything queued for the window ran.
    EXPECT_EQ(FindTopLevel<QProgressDialog>("Downloading..."), nullptr);
    ASSERT_TRUE(WaitWithEvents([&] { return synchronizer_.Pending() == 0; }));
    EXPECT_EQ(FindTopLevel<QProgressDialog>("Downloading..."), nullptr);

    // The wait over, the host's window takes input again.
    Click(host_, QEvent::MouseButtonPress);
    EXPECT_EQ(host_.Presses, 1);
}

TEST_F(HostWindowsTransferTest, CancelDuringTheWaitEndsTheDownload)
{
    Seen seen;
    EXPECT_FALSE(WaitedDownload(seen, 100));
    ASSERT_FALSE(seen.Values.empty());
    EXPECT_LT(std::ranges::max(seen.Values), 1000);
    EXPECT_FALSE(fs::exists(downloads_ / "big.bin"));
    EXPECT_TRUE(fs::is_empty(downloads_)) << "no temporary file left";
    EXPECT_EQ(FindTopLevel<QProgressDialog>("Downloading..."), nullptr);
    // The user's own cancel is no error to report.
    ASSERT_TRUE(WaitWithEvents([&] { return synchronizer_.Pending() == 0; }));
    EXPECT_EQ(FindTopLevel<QMessageBox>("Downloading Error"), nullptr);
    // The owner stops sending.
    EXPECT_TRUE(test::WaitFor([&] { return sending_->RunningCount() == 0; }, 10s));
}

} // namespace
} // namespace qx::automation
