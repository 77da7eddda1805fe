/*
 * Runs the monitor window end to end under gtest with a live Qt event loop. Each test builds the
 * window through the fixture's Make, which injects recording services so the shared journal shows
 * when the gateway, folder servers and optional streaming service are created, started, stopped
 * and freed. Settings go into the monitor's registry key before Make, because the tests expect the
 * window to read them when it is built. Tests drive menu actions or post requests from other
 * threads, then pump the loop with PumpUntil until the expected dialog, list line or tick count
 * appears or a time limit passes.
 */
#include "server/monitor_window.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>

#include "core/policies.h"
#include "core/process_log.h"
#include "core/shellutils.h"
#include "platform/registry.h"
#include "server/prompt_dialogs.h"
#include "server/proxy_dialog.h"
#include "server/remotes.h"
#include "tests/support/file_text.h"
#include "tests/support/registry_key.h"
#include "tests/support/sandbox.h"
#include "tests/support/scoped_variable.h"
#include "widgets/about_form.h"

namespace qx
{
namespace
{

using namespace std::chrono_literals;
using platform::RegistryKey;

// These are fixed identifiers used as policy and registry keys. MachineA and MachineB differ only
// in their last character, so two distinct machines can ask about the same folder.
constexpr char const* FolderA = "{C0FFEE00-1111-4222-8333-444444444444}";
constexpr char const* MachineA = "{0A0B0C0D-0000-4000-8000-00000000000A}";
constexpr char const* MachineB = "{0A0B0C0D-0000-4000-8000-00000000000B}";

// One MachineID per number.
std::string MachineOf(std::size_t number)
{
    // The buffer holds the 25-character prefix, at least 12 zero-padded digits and the closing
    // brace. Even the 20 digits of the largest size_t fit, giving 46 bytes plus the terminator.
    // For example, MachineOf(7) ends in "000000000007}", so each number gives a distinct ID shaped
    // like MachineA.
    char text[64];
    std::snprintf(text, sizeof text, "{0A0B0C0D-0000-4000-8000-%012zu}", number);
    return text;
}

// Waits with a bound while the event loop's work goes on.
template<typename Predicate>
bool PumpUntil(Predicate predicate, std::chrono::milliseconds timeout = 5s)
{
    // Uses steady_clock so that changes to the wall clock can neither shorten nor stretch the
    // wait.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate())
    {
        // The deadline is checked only after the predicate fails. A condition that is already true
        // returns true even with a zero timeout, and the wait can overrun by one loop pass.
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        // Runs queued cross-thread calls, timers and deferred deletes for at most 10 ms. The 1 ms
        // sleep keeps the loop from spinning when nothing is pending.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each call opens a fresh handle on the monitor's settings key, so values written through one call
// are read back through another.
RegistryKey MonitorKey()
{
    return test::OpenKey(MonitorKeyPath);
}

using Journal = std::vector<std::string>;

// A service that records its life; Hook runs inside SetActive.
template<typename Base>
class RecordingService : public Base
{
public:
    // Records creation so the journal shows when a factory ran. The journal is held by reference,
    // so it must outlive the service; the fixture destroys the window before its journal.
    RecordingService(std::string name, Journal& journal)
        : name_(std::move(name))
        , journal_(journal)
    {
        journal_.push_back(name_ + " created");
    }

    // Tests check for "gateway freed" to tell a destroyed service from one that was only stopped.
    ~RecordingService() override
    {
        journal_.push_back(name_ + " freed");
    }

    bool Active() const override
    {
        return active_;
    }

    // Writes "starting" or "stopping" before the hook and "on" or "off" after it. If the hook
    // throws, only the first entry is written and active_ keeps its old value. If a start or stop
    // runs inside the hook, its entries fall between this pair, which the nested-loop test looks
    // for.
    void SetActive(bool active) override
    {
        journal_.push_back(name_ + (active ? " starting" : " stopping"));
        if (hook)
        {
            hook(active);
        }
        active_ = active;
        journal_.push_back(name_ + (active ? " on" : " off"));
    }

    // The log function is accepted and ignored; the journal is the only record these services
    // keep.
    void SetLog(ServiceLogFunction) override
    {
    }

    // This is public so the fixture's factories can install the test's hook right after
    // construction.
    std::function<void(bool)> hook;

private:
    std::string name_;
    Journal& journal_;
    // Services start inactive, so Active() reports false until the monitor calls SetActive(true).
    bool active_ = false;
};

// The port is accepted and ignored; no test checks it.
class RecordingGateway : public RecordingService<GatewayService>
{
public:
    using RecordingService::RecordingService;

    void SetPort(std::int32_t) override
    {
    }
};

class RecordingServers : public RecordingService<FolderServersService>
{
public:
    using RecordingService::RecordingService;

    // The folder check is accepted and ignored; these tests only track start, stop and lifetime.
    void CheckFolder(std::string const&) override
    {
    }
};

class RecordingStreaming : public RecordingService<StreamingService>
{
public:
    using RecordingService::RecordingService;

    void SetPort(std::int32_t) override
    {
    }
};

// The visible top-level windows of a kind with a title.
template<typename T>
int CountVisible(QString const& title)
{
    // Scans every top-level widget and skips hidden ones, so closed dialogs that have not yet been
    // deleted do not count.
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        if (qobject_cast<T*>(widget) != nullptr && widget->isVisible() && widget->windowTitle() == title)
        {
            ++count;
        }
    }
    return count;
}

class MonitorWindowTest : public ::testing::Test
{
protected:
    // Sets Debug to 9 and points LogDir at the sandbox, so the monitor's QXM log files land where
    // Logged reads them. The policy list is reloaded under gQxPoliciesLock, the same lock the
    // tests take from worker threads.
    MonitorWindowTest()
    {
        auto key = MonitorKey();
        key.WriteInteger("Debug", 9);
        key.WriteString("LogDir", sandbox.Root().string());
        std::scoped_lock lock{ gQxPoliciesLock };
        gQxPoliceList.Load();
    }

    ~MonitorWindowTest() override
    {
        // Destroying the window frees the recorded services, whose destructors still write to the
        // journal. The journal is alive until this body ends.
        window.reset();
        // The monitor set the process's transport log from its Debug value, in this sandbox.
        gQxLog.Set(nullptr);
        // The transfers' error boxes are windows of their own, left for the user to close.
        QApplication::closeAllWindows();
        // Deferred deletes run only in an event loop or when sent explicitly. Without this,
        // widgets marked with deleteLater would survive into the next test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    void Make()
    {
        // Every factory ignores the log function it receives. Hooks are copied when a service is
        // made, so servers_hook and streaming_hook must be set before Make.
        MonitorServiceFactories factories;
        factories.Gateway = [this](ServiceLogFunction)
        {
            // The gateway pointer is kept but not owned. It dangles once the window that owns the
            // service is gone.
            auto made = std::make_unique<RecordingGateway>("gateway", journal);
            gateway = made.get();
            return made;
        };
        factories.FolderServers = [this](ServiceLogFunction)
        {
            auto made = std::make_unique<RecordingServers>("servers", journal);
            made->hook = servers_hook;
            return made;
        };
        // The streaming factory is installed only when a test sets a hook; otherwise the factory
        // keeps its default value.
        if (streaming_hook)
        {
            factories.Streaming = [this](ServiceLogFunction)
            {
                auto made = std::make_unique<RecordingStreaming>("streaming", journal);
                made->hook = streaming_hook;
                return made;
            };
        }
        // A 1 ms tick lets the start-up ticks finish within a few pump passes.
        options.TickInterval = 1ms;
        // Counts OnClosed calls so tests can check that closing is reported exactly once.
        options.OnClosed = [this]
        {
            ++closed;
        };
        // The new window is built before the old one is released by the assignment. This is why
        // the loops reset the window before calling Make again.
        window = std::make_unique<TqxmMonitorWindow>(std::move(factories), options);
    }

    bool StartupDone()
    {
        // Compares for equality, so it expects the tick count to settle at StartupTicks rather
        // than run past it.
        return PumpUntil([this] { return window->Monitor().TickCount() == StartupTicks; });
    }

    QStringList MenuTexts()
    {
        QStringList texts;
        // Separators appear as "-". Hidden actions stay in the menu, so the text list is the same
        // whatever the visibility.
        for (auto* action : window->TrayMenu()->actions())
        {
            texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
        }
        return texts;
    }

    // How often the monitor log holds Line.
    std::size_t Logged(std::string const& line) const
    {
        // Counts matches in every sandbox file whose name starts with "QXM". Searching resumes one
        // character past each match, so overlaps count: "aa" appears twice in "aaa".
        std::size_t count = 0;
        for (auto const& entry : std::filesystem::directory_iterator(sandbox.Root()))
        {
            if (!entry.path().filename().string().starts_with("QXM"))
            {
                continue;
            }
            auto const text = test::ReadFile(entry.path());
            for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            {
                ++count;
            }
        }
        return count;
    }

    // Declared first, so the sandbox is destroyed last, after the window and log that write into
    // it.
    test::Sandbox sandbox;
    Journal journal;
    std::function<void(bool)> servers_hook;
    std::function<void(bool)> streaming_hook;
    MonitorWindowOptions options;
    int closed = 0;
    // This is a non-owning pointer set by the gateway factory.
    RecordingGateway* gateway = nullptr;
    std::unique_ptr<TqxmMonitorWindow> window;
};

TEST_F(MonitorWindowTest, TheMenuFollowsTheSettings)
{
    struct Case
    {
        char const* Name;
        std::function<void(RegistryKey&)> Write;
        bool ShowLog;
        bool ShowClose;
    };
    // "absent" expects Close shown and the log hidden. "unreadable" writes a string where an
    // integer is read, and the test expects Close hidden, as with 0, and ShowLog at its default.
    std::vector<Case> const cases{
        { "absent", [](RegistryKey&) {}, false, true },
        { "ShowLog 1",
          [](RegistryKey& key)
          {
              key.WriteInteger("ShowLog", 1);
              key.WriteInteger("ShowClose", 1);
          },
          true,
          true },
        { "ShowClose 0",
          [](RegistryKey& key)
          {
              key.WriteInteger("ShowLog", 0);
              key.WriteInteger("ShowClose", 0);
          },
          false,
          false },
        { "unreadable", [](RegistryKey& key) { key.WriteString("ShowClose", "yes"); }, false, false },
    };
    for (auto const& test_case : cases)
    {
        SCOPED_TRACE(test_case.Name);
        auto key = MonitorKey();
        // Clears both values first because the key persists across Make calls; a previous case's
        // values would otherwise leak into this one.
        key.DeleteValue("ShowLog");
        key.DeleteValue("ShowClose");
        test_case.Write(key);
        Make();

        // The full list, hidden entries included, is expected in every case; only the visibility
        // checks below differ.
        EXPECT_EQ(
            MenuTexts(),
            (QStringList{
                "Explore",
                "&Publishing Wizard",
                "VaskFolders &Settings",
                "Enable Collaboration",
                "Show &Log",
                "-",
                "VaskFolders &Home",
                "&Help",
                "&About...",
                "-",
                "&Close",
            }));
        EXPECT_TRUE(window->actExploreQX()->isVisible());
        EXPECT_FALSE(window->actPubWizard()->isVisible());
        EXPECT_FALSE(window->actQXSettings()->isVisible());
        EXPECT_TRUE(window->actEnableCollaboration()->isChecked());
        EXPECT_FALSE(window->actGoToWeb()->isVisible());
        EXPECT_FALSE(window->actOpenHelp()->isVisible());
        EXPECT_TRUE(window->actAbout()->isVisible());
        EXPECT_EQ(window->actShowLog()->isVisible(), test_case.ShowLog);
        EXPECT_EQ(window->separatorN1()->isVisible(), test_case.ShowLog);
        // The window itself is expected to appear at construction only when ShowLog is on.
        EXPECT_EQ(window->isVisible(), test_case.ShowLog);
        EXPECT_EQ(window->actClose()->isVisible(), test_case.ShowClose);
        EXPECT_EQ(window->windowTitle(), "VaskFolders Monitor");
        // Qt adds the application's display name, once set, to the title of every window on the
        // screen: "Confirmation — VaskFolders Monitor", cut.
        EXPECT_EQ(
            QGuiApplication::applicationDisplayName().toStdString(),
            QCoreApplication::applicationName().toStdString());
        // Drops the window so the next case's Make reads its own settings.
        window.reset();
    }
}

TEST_F(MonitorWindowTest, TheWindowShowsOnlyThroughItsMenuEntryOnceTheServicesRun)
{
    Make();
    ASSERT_TRUE(StartupDone());
    // Once the services run, a plain show() is expected to leave the window hidden.
    EXPECT_TRUE(window->Monitor().HasServicesReference());
    window->show();
    EXPECT_FALSE(window->isVisible());

    window.reset();
    // Written between reset and Make, so the new window sees ShowLog at construction.
    MonitorKey().WriteInteger("ShowLog", 1);
    Make();
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(StartupDone());
    EXPECT_FALSE(window->isVisible()); // the fourth tick hides it

    // The entry toggles, and its text switches between "Show &Log" and "Hide &Log".
    window->actShowLog()->trigger();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->actShowLog()->text(), "Hide &Log");

    // Closing the window only hides it, and stores where it was.
    window->move(31, 42);
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->actShowLog()->text(), "Show &Log");
    EXPECT_FALSE(window->Closed());
    // The stored Width is compared with the live width, so close is expected to save the geometry.
    EXPECT_EQ(MonitorKey().ReadInteger("Width").Value, window->width());

    // Two triggers show and then hide again, so the window ends hidden.
    window->actShowLog()->trigger();
    window->actShowLog()->trigger();
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MonitorWindowTest, LinesOfOtherThreadsReachTheListOnlyThroughTheMainThread)
{
    Make();
    // After DoStop the log is in direct mode: the main thread writes at once, others must not.
    ASSERT_TRUE(StartupDone());
    // Stopping turns queueing off; QueueLines false confirms the direct mode described above.
    window->Monitor().DoStop();
    ASSERT_FALSE(window->Monitor().QueueLines());
    auto* list = window->ActivityList();
    window->Monitor().FlushLog(); // whatever was still queued is in the list now
    // This baseline is taken after the flush, so only the worker's lines can raise the count.
    int const before = list->count();
    std::thread worker(
        [this]
        {
            for (int i = 0; i < 300; ++i)
            {
                window->Monitor().GatewayLog(1, "line " + std::to_string(i));
            }
        });
    // Right after the join, the list must be unchanged, because lines from other threads have to
    // be posted to the main thread. Only pumping delivers them.
    worker.join();
    EXPECT_EQ(list->count(), before);
    EXPECT_TRUE(PumpUntil([&] { return list->count() >= before + 300; }));
    EXPECT_TRUE(list->item(list->count() - 1)->text().endsWith("> line 299"));
}

TEST_F(MonitorWindowTest, TheSharingSwitchStopsAndStartsTheServices)
{
    Make();
    ASSERT_TRUE(StartupDone());
    ASSERT_TRUE(window->Monitor().IsActive());
    // The journal is cleared so that only the switch's effects are checked.
    journal.clear();

    // Turning sharing off is expected to store false and to free the gateway, not just stop it.
    // Turning it back on creates a new gateway first.
    window->actEnableCollaboration()->trigger();
    EXPECT_FALSE(window->actEnableCollaboration()->isChecked());
    EXPECT_FALSE(GetCollaboration());
    EXPECT_EQ(journal.back(), "gateway freed");
    EXPECT_FALSE(window->Monitor().HasServicesReference());

    journal.clear();
    window->actEnableCollaboration()->trigger();
    EXPECT_TRUE(GetCollaboration());
    EXPECT_EQ(journal.front(), "gateway created");
    EXPECT_TRUE(window->Monitor().IsActive());
}

TEST_F(MonitorWindowTest, CloseAsksFirstAndThenStopsEverything)
{
    bool answer = false;
    int asked = 0;
    // This replaces the confirmation question; it counts the calls, checks the title and returns
    // the test's current answer.
    options.ConfirmClose = [&](QWidget*, QString const& title)
    {
        ++asked;
        EXPECT_EQ(title, "VaskFolders Monitor");
        return answer;
    };
    Make();
    ASSERT_TRUE(StartupDone());

    // With a "no" answer, nothing closes and the services stay active.
    window->actClose()->trigger();
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(window->Closed());
    EXPECT_TRUE(window->Monitor().IsActive());

    answer = true;
    // With a "yes" answer, the window closes, reports once through OnClosed, frees the gateway and
    // enters Closing.
    window->actClose()->trigger();
    EXPECT_TRUE(window->Closed());
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(window->Monitor().IsActive());
    EXPECT_EQ(journal.back(), "gateway freed");
    EXPECT_TRUE(window->Monitor().Closing());

    // A second close (a signal after the menu) does nothing more, and a start arriving late (a
    // bus call before the program ended) starts nothing.
    window->CloseServer();
    EXPECT_EQ(closed, 1);
    // After closing, a late DoStart and SetActive(true) must create nothing; the journal's last
    // entry is still the gateway's release.
    window->Monitor().DoStart();
    window->Monitor().SetActive(true);
    EXPECT_FALSE(window->Monitor().IsActive());
    EXPECT_EQ(journal.back(), "gateway freed");
}

TEST_F(MonitorWindowTest, ClosingStopsTheServicesOnce)
{
    options.ConfirmClose = [](QWidget*, QString const&)
    {
        return true;
    };
    Make();
    ASSERT_TRUE(StartupDone());
    window->actClose()->trigger();
    ASSERT_TRUE(window->Closed());
    // Destroying the window runs FormDestroy. Each DoStop marker is logged once even though both
    // the close and the destruction stop the monitor.
    window.reset();
    EXPECT_EQ(Logged("Method DoStop: ENTER"), 1u);
    EXPECT_EQ(Logged("Method DoStop: LEAVE"), 1u);
    EXPECT_EQ(Logged("Method FormDestroy: ENTER"), 1u);
}

TEST_F(MonitorWindowTest, AServiceThatCannotStartIsShownInOneBoxAtTheDefaultLogLevel)
{
    // Removing Debug leaves the monitor at its default log level.
    MonitorKey().DeleteValue("Debug");
    std::string const error = "Cannot listen on 127.0.0.1:4771: Address already in use";
    // Only starting throws; stopping succeeds, so the switch can still turn the service off.
    streaming_hook = [&](bool active)
    {
        if (active)
        {
            throw std::runtime_error(error);
        }
    };
    Make();
    ASSERT_TRUE(StartupDone());
    // The box is looked up by object name on each call because closing deletes it and a later
    // failure makes a new one.
    auto const start_error_box = [&]
    {
        return window->findChild<QMessageBox*>("StartErrorBox");
    };
    auto* box = start_error_box();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->text().toStdString(), error);
    // Plain text keeps the error message from being read as markup.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->windowTitle(), "VaskFolders Monitor");
    // Four ticks tried the start: one box. The folders are shared all the same.
    EXPECT_EQ(window->findChildren<QMessageBox*>().size(), 1);
    // The folder servers still start although the streaming service failed.
    EXPECT_NE(std::find(journal.begin(), journal.end(), "servers on"), journal.end());

    // After a stop, a start by the sharing switch that fails again shows it again, in that box.
    window->actEnableCollaboration()->trigger();
    box->close();
    ASSERT_TRUE(PumpUntil([&] { return start_error_box() == nullptr; }));
    window->actEnableCollaboration()->trigger();
    ASSERT_NE(start_error_box(), nullptr);
    EXPECT_TRUE(start_error_box()->isVisible());
}

// QxExplorer where a build puts it (run/explorer beside QxServer's run/server), beside QxServer as
// an installation puts it, or on PATH; a stand-in records which one started.
TEST_F(MonitorWindowTest, ExploreStartsQxExplorerWhereverTheProjectPutsItOrSaysItCannot)
{
    namespace fs = std::filesystem;
    fs::path const run = sandbox.Root() / "run";
    fs::path const beside = run / "server";
    fs::path const sibling = run / "explorer";
    fs::path const on_path = sandbox.Root() / "bin";
    fs::path const marker = sandbox.Root() / "started";
    // A StandIn script writes its own folder into the marker. BrokenInterpreter names a missing
    // interpreter in its #! line, so starting it fails with "No such file or directory".
    enum class Kind
    {
        StandIn,
        BrokenInterpreter,
    };
    struct Case
    {
        char const* Name;
        std::vector<std::pair<fs::path, Kind>> Programs;
        // The folder whose program started, or why none could.
        std::optional<fs::path> Started;
        std::string Failure;
    };
    // The cases show the search order: the program beside the server folder wins over the sibling,
    // the sibling wins over PATH, and PATH is used only when neither folder has the program.
    std::vector<Case> const cases{
        { "the build's sibling folder", { { sibling, Kind::StandIn }, { on_path, Kind::StandIn } }, sibling, "" },
        { "beside QxServer first", { { beside, Kind::StandIn }, { sibling, Kind::StandIn } }, beside, "" },
        { "on PATH", { { on_path, Kind::StandIn } }, on_path, "" },
        { "nowhere",
          {},
          std::nullopt,
          "no program \"qxexplorer\" in " + beside.string() + ", " + sibling.string() + " or on PATH" },
        { "found but cannot run",
          { { sibling, Kind::BrokenInterpreter } },
          std::nullopt,
          (sibling / "qxexplorer").string() + ": No such file or directory" },
    };
    // PATH is narrowed to the sandbox's bin folder so no installed program can be found.
    // ScopedVariable restores it when the test ends.
    test::ScopedVariable const path{ "PATH", on_path.string() };
    options.ProgramFolder = beside;
    Make();
    ASSERT_TRUE(StartupDone());
    auto const box = [&]
    {
        return window->findChild<QMessageBox*>("ExploreErrorBox");
    };
    // One window serves every case, so each case must clean up after itself.
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.Name);
        for (auto const& folder : { beside, sibling, on_path })
        {
            // Wipes and recreates all three folders so each case sees only its own programs.
            fs::remove_all(folder);
            fs::create_directories(folder);
        }
        // Removes any earlier marker so a previous case's result is not read.
        fs::remove(marker);
        for (auto const& [folder, kind] : c.Programs)
        {
            fs::path const program = folder / "qxexplorer";
            if (kind == Kind::StandIn)
            {
                // The script writes to a .part file and then renames it. Polling on the marker's
                // existence never sees a half-written file.
                std::ofstream(program) << "#!/bin/sh\necho '" << folder.string() << "' > '" << marker.string()
                                       << ".part'\n/bin/mv '" << marker.string() << ".part' '" << marker.string()
                                       << "'\n";
            }
            else
            {
                std::ofstream(program) << "#!" << (sandbox.Root() / "no-shell").string() << "\n";
            }
            // owner_all gives the owner read, write and execute and clears every other permission
            // bit.
            fs::permissions(program, fs::perms::owner_all);
        }

        window->actExploreQX()->trigger();

        if (c.Started)
        {
            ASSERT_TRUE(PumpUntil([&] { return fs::exists(marker); }, 10s));
            // The marker holds the folder that echo wrote, followed by its newline.
            EXPECT_EQ(test::ReadFile(marker), c.Started->string() + "\n");
            EXPECT_EQ(box(), nullptr);
            continue;
        }
        ASSERT_NE(box(), nullptr);
        EXPECT_TRUE(box()->isVisible());
        EXPECT_EQ(box()->text().toStdString(), "QxExplorer could not be started: " + c.Failure + ".");
        EXPECT_EQ(box()->textFormat(), Qt::PlainText);
        EXPECT_EQ(box()->windowTitle(), "VaskFolders Monitor");
        // Logged counts across all cases. Each Failure text is unique, so exactly one matching
        // line is expected.
        EXPECT_EQ(Logged("Explore: cannot start QxExplorer: " + c.Failure), 1u);
        // Closes the box and waits for its deletion, so the next case's lookup cannot find this
        // one.
        box()->close();
        ASSERT_TRUE(PumpUntil([&] { return box() == nullptr; }));
    }
}

TEST_F(MonitorWindowTest, UploadWindowsOfOtherThreadsShowAndOnlyAFewAtOnce)
{
    Make();
    auto const prompts = window->UploadPrompts();
    ASSERT_TRUE(prompts);
    // The test owns the returned dialogs. Dropping them is what closes them.
    std::vector<std::unique_ptr<TransferProgressDialog>> dialogs;
    std::thread sender(
        [&]
        {
            // Requests of other machines that ask for progress, and their failures.
            for (int i = 0; i < 10; ++i)
            {
                // Ten dialogs are asked for; the test expects only
                // UploadWindowLimits.MaxProgressDialogs of them back, the rest refused as null.
                if (auto dialog = prompts->OpenProgressDialog({ "Uploading...", "Operation is cancelled", 100 }))
                {
                    dialog->SetLine(1, "Uploading to 127.0.0.1");
                    dialog->SetPosition(50);
                    dialogs.push_back(std::move(dialog));
                }
            }
            for (int i = 0; i < 10; ++i)
            {
                // Ten errors are reported; at most MaxErrorBoxes boxes are expected on screen.
                prompts->ShowError("Uploading Error", "Error Uploading file: /home/ann/a.doc");
            }
        });
    sender.join();
    auto const most = static_cast<std::size_t>(UploadWindowLimits.MaxProgressDialogs);
    EXPECT_EQ(dialogs.size(), most);
    // The requests came from another thread, so the windows appear only after the main thread has
    // handled them.
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            return CountVisible<QProgressDialog>("Uploading...") == UploadWindowLimits.MaxProgressDialogs &&
                CountVisible<QMessageBox>("Uploading Error") == UploadWindowLimits.MaxErrorBoxes;
        }));
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        if (auto* dialog = qobject_cast<QProgressDialog*>(widget); dialog != nullptr && dialog->isVisible())
        {
            // Position 50 out of 100 is expected to show as 500, ten times the value passed in.
            EXPECT_EQ(dialog->value(), 500);
            EXPECT_TRUE(dialog->labelText().startsWith("Uploading to 127.0.0.1"));
        }
    }
    // The dialogs are released on another thread; their windows must still close, through the main
    // thread.
    std::thread([&] { dialogs.clear(); }).join();
    EXPECT_TRUE(PumpUntil([&] { return CountVisible<QProgressDialog>("Uploading...") == 0; }));
}

TEST_F(MonitorWindowTest, TheAboutBoxAndTheSettingsOpenFromTheMenuOneAtATime)
{
    Make();
    window->actAbout()->trigger();
    auto* about = window->findChild<TqxAboutForm*>();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    // The form is modal, which is why the settings entry below must not open on top of it.
    EXPECT_TRUE(about->isModal());

    // While one is open, the other entry does not stack a second dialog on it.
    window->actQXSettings()->trigger();
    EXPECT_EQ(window->findChild<TQxProperties*>(), nullptr);

    about->close();
    // Waits until the form is deleted, not just hidden, before the settings entry is tried.
    ASSERT_TRUE(PumpUntil([&] { return window->findChild<TqxAboutForm*>() == nullptr; }));
    window->actQXSettings()->trigger();
    auto* settings = window->findChild<TQxProperties*>();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    settings->close();
}

TEST_F(MonitorWindowTest, ANestedEventLoopDuringDoStartDoesNotLetDoStopIn)
{
    // The folder servers' start runs an event loop (as a modal dialog would); a stop request and
    // the start-up ticks arrive in it.
    bool once = true;
    // Acts only on the first start. It queues a DoStop on the window and then runs its own 30 ms
    // event loop, in which that call and the start-up ticks get delivered.
    servers_hook = [this, &once](bool active)
    {
        if (!active || !once)
        {
            return;
        }
        once = false;
        // A queued call runs only from an event loop, here the nested one, while the folder
        // servers are still starting.
        QMetaObject::invokeMethod(
            window.get(),
            [this] { window->Monitor().DoStop(); },
            Qt::QueuedConnection);
        QEventLoop loop;
        QTimer::singleShot(30, &loop, &QEventLoop::quit);
        loop.exec();
    };
    Make();
    // Waits for both the hook to fire and the ticks to finish, so the journal is complete.
    ASSERT_TRUE(PumpUntil([&] { return !once && window->Monitor().TickCount() == StartupTicks; }));

    auto const started = std::find(journal.begin(), journal.end(), "servers on");
    auto const stopping = std::find(journal.begin(), journal.end(), "servers stopping");
    ASSERT_NE(started, journal.end());
    ASSERT_NE(stopping, journal.end());
    // The stop request must take effect only after the start has finished.
    EXPECT_LT(started, stopping);
    // Nothing was started or stopped inside the other: every "starting" is followed by its "on".
    for (std::size_t i = 0; i + 1 < journal.size(); ++i)
    {
        if (journal[i].ends_with(" starting") || journal[i].ends_with(" stopping"))
        {
            auto const name = journal[i].substr(0, journal[i].find(' '));
            EXPECT_EQ(journal[i + 1].substr(0, name.size()), name) << i;
        }
    }
}

TEST_F(MonitorWindowTest, TheAccessPromptAppliesTheChosenLevelsOneRequestAtATime)
{
    Make();
    // Two machines ask for collaboration from connection threads.
    std::thread(
        []
        {
            std::scoped_lock lock{ gQxPoliciesLock };
            gQxPoliceList.AddRequest(FolderA, "Pictures", MachineA, "HOST-A", "<b>ann</b>", true);
            gQxPoliceList.AddRequest(FolderA, "Pictures", MachineB, "HOST-B", "bob", true);
        })
        .join();

    // Waits for the first prompt, which is expected to belong to the first request.
    ASSERT_TRUE(PumpUntil([&] { return window->OpenPrompt() != nullptr; }));
    auto* first = qobject_cast<TPolicyDialog*>(window->OpenPrompt());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->findChild<QLabel*>("lblUserName")->text(), "<b>ann</b>");
    // Plain text shows the user name's markup literally.
    EXPECT_EQ(first->findChild<QLabel*>("lblUserName")->textFormat(), Qt::PlainText);
    EXPECT_TRUE(first->isModal());
    // A's next request while its prompt is open (a registration every 15 s) asks nothing more.
    std::thread(
        []
        {
            std::scoped_lock lock{ gQxPoliciesLock };
            gQxPoliceList.AddRequest(FolderA, "Pictures", MachineA, "HOST-A", "<b>ann</b>", true);
        })
        .join();
    // Only B's request waits; A's repeat adds nothing while A's prompt is open.
    EXPECT_EQ(window->PendingPromptCount(), 1u);
    first->findChild<QPushButton*>("bPending")->click();

    // Leaving A pending is expected to open B's prompt next.
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            return window->OpenPrompt() != nullptr &&
                window->OpenPrompt()->findChild<QLabel*>("lblComputerName")->text() == "HOST-B";
        }));
    auto* second = qobject_cast<TPolicyDialog*>(window->OpenPrompt());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->findChild<QLabel*>("lblComputerName")->text(), "HOST-B");
    // Picks the second choice. The checks at the end expect it to allow B for false requests and
    // deny it for true ones.
    second->findChild<QGroupBox*>("rgChoices")->findChildren<QRadioButton*>().at(1)->click();
    second->findChild<QPushButton*>("bOk")->click();
    EXPECT_TRUE(PumpUntil([&] { return window->OpenPrompt() == nullptr; }));

    // Leave pending is an answer too: A's later requests wait without a prompt.
    std::thread(
        []
        {
            std::scoped_lock lock{ gQxPoliciesLock };
            gQxPoliceList.AddRequest(FolderA, "Pictures", MachineA, "HOST-A", "<b>ann</b>", true);
        })
        .join();
    // A's later request is not queued, and one round of events opens no prompt.
    EXPECT_EQ(window->PendingPromptCount(), 0u);
    QCoreApplication::processEvents();
    EXPECT_EQ(window->OpenPrompt(), nullptr);

    // The lock is held to the end of the test while the stored access levels are read.
    std::scoped_lock lock{ gQxPoliciesLock };
    EXPECT_EQ(gQxPoliceList.GetAccess(FolderA, MachineA, true), TQxPolAccess::paPrompt);
    EXPECT_EQ(gQxPoliceList.GetAccess(FolderA, MachineB, false), TQxPolAccess::paAllowed);
    EXPECT_EQ(gQxPoliceList.GetAccess(FolderA, MachineB, true), TQxPolAccess::paDenied);
}

TEST_F(MonitorWindowTest, PromptsBeyondTheCapAreDroppedWithOneLine)
{
    Make();
    std::thread(
        []
        {
            // Adds MaxPendingPrompts + 11 requests, each from a distinct machine. The first
            // MaxPendingPrompts are queued and the 11 others are dropped.
            for (std::size_t i = 0; i < MaxPendingPrompts + 11; ++i)
            {
                PostPolicyRequest({ MachineOf(i), "HOST-" + std::to_string(i), "ann", FolderA, "Pictures" });
            }
        })
        .join();
    EXPECT_EQ(window->PendingPromptCount(), MaxPendingPrompts);

    ASSERT_TRUE(PumpUntil([&] { return window->OpenPrompt() != nullptr; }));
    EXPECT_EQ(window->OpenPrompt()->findChild<QLabel*>("lblComputerName")->text(), "HOST-0");
    // Opening HOST-0's prompt takes it off the queue, which frees one slot.
    EXPECT_EQ(window->PendingPromptCount(), MaxPendingPrompts - 1);
    // Asked again: a waiting machine queues nothing more, a dropped one takes the room.
    std::size_t const dropped = MaxPendingPrompts + 5;
    // MachineOf(1) is still waiting, so its repeat adds nothing. The dropped machine then fills
    // the free slot, bringing the count back to MaxPendingPrompts.
    PostPolicyRequest({ MachineOf(1), "HOST-1", "ann", FolderA, "Pictures" });
    PostPolicyRequest({ MachineOf(dropped), "HOST-" + std::to_string(dropped), "ann", FolderA, "Pictures" });
    EXPECT_EQ(window->PendingPromptCount(), MaxPendingPrompts);
    auto* list = window->ActivityList();
    auto const dropped_line = [list]
    {
        // Matches the end of the line so that any prefix added by the log is ignored.
        return list->findItems("11 prompts were dropped: too many were waiting", Qt::MatchEndsWith).size();
    };
    EXPECT_TRUE(PumpUntil([&] { return dropped_line() == 1; }));

    // The next answer shows the next waiting request; the count was reported once.
    window->OpenPrompt()->findChild<QPushButton*>("bPending")->click();
    ASSERT_TRUE(PumpUntil(
        [&]
        {
            return window->OpenPrompt() != nullptr &&
                window->OpenPrompt()->findChild<QLabel*>("lblComputerName")->text() == "HOST-1";
        }));
    // Flushes queued lines so that a second report would be in the list before the count is
    // checked.
    window->Monitor().FlushLog();
    EXPECT_EQ(dropped_line(), 1);
}

TEST_F(MonitorWindowTest, TheRegistrationPromptAllowsTheRegistration)
{
    {
        // The remote folder entry is seeded and saved under its mutex before the window exists.
        std::scoped_lock lock{ gQxRemoteFolders.Mutex() };
        gQxRemoteFolders.Load();
        auto& item = gQxRemoteFolders.Add();
        item.SetId(FolderA);
        item.SetName("Pictures");
        ASSERT_TRUE(gQxRemoteFolders.SaveItem(item));
    }
    Make();
    std::thread([] { PostRemoteRequest({ MachineA, "HOST-A", "ann", FolderA, "Pictures" }); }).join();
    ASSERT_TRUE(PumpUntil([&] { return window->OpenPrompt() != nullptr; }));
    auto* dialog = qobject_cast<TRemoteDialog*>(window->OpenPrompt());
    ASSERT_NE(dialog, nullptr);
    // Picks the second choice and confirms. The checks below expect the folder to be allowed both
    // in memory and in the registry.
    dialog->findChild<QGroupBox*>("rgChoices")->findChildren<QRadioButton*>().at(1)->click();
    dialog->findChild<QPushButton*>("bOk")->click();

    std::scoped_lock lock{ gQxRemoteFolders.Mutex() };
    ASSERT_NE(gQxRemoteFolders.FindById(FolderA), nullptr);
    EXPECT_TRUE(gQxRemoteFolders.FindById(FolderA)->Allowed());
    // The saved entry lives under ProductKeyPath, then "Remotes", then the folder ID.
    auto const key = RegistryKey::OpenReadOnly(std::string{ platform::ProductKeyPath } + "\\Remotes\\" + FolderA);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->ReadBool("Allowed").Value);
}

TEST_F(MonitorWindowTest, WhileTheLogWindowIsHiddenItsDialogsOpenInTheMiddleOfTheScreen)
{
    // QxExplorer is nowhere, so "Explore" says so in a box with a long text.
    test::ScopedVariable const path{ "PATH", (sandbox.Root() / "bin").string() };
    // A long folder name makes the explorer error text long, so the box grows and its centring is
    // checked at that final size.
    options.ProgramFolder = sandbox.Root() / "a folder with a name long enough to widen the box" / "server";
    Make();
    // ShowLog is not set, so the window stays hidden while its dialogs open.
    ASSERT_FALSE(window->isVisible());
    // The available geometry leaves out screen areas such as panels, so centring is measured
    // against the usable area.
    QRect const available = QGuiApplication::primaryScreen()->availableGeometry();
    // Where the window ends up once shown, its size final.
    auto const centred = [&](QWidget const& dialog) -> ::testing::AssertionResult
    {
        // Applies pending move and resize events before the frame is read.
        QCoreApplication::sendPostedEvents();
        QRect const frame = dialog.frameGeometry();
        QPoint const off = frame.center() - available.center();
        // The frame must fit on the screen with its centre within 2 px of the middle on each axis.
        // A centre of (962, 541) passes against a middle of (960, 540).
        if (dialog.isVisible() && available.contains(frame) && std::abs(off.x()) <= 2 && std::abs(off.y()) <= 2)
        {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
            << "at " << frame.x() << "," << frame.y() << " size " << frame.width() << "x" << frame.height()
            << ", off the middle by " << off.x() << "," << off.y();
    };

    window->actAbout()->trigger();
    auto* about = window->findChild<TqxAboutForm*>();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(centred(*about));
    about->close();
    ASSERT_TRUE(PumpUntil([&] { return window->findChild<TqxAboutForm*>() == nullptr; }));

    // The remote request's prompt must also open centred while the window is hidden.
    std::thread([] { PostRemoteRequest({ MachineA, "HOST-A", "ann", FolderA, "Pictures" }); }).join();
    ASSERT_TRUE(PumpUntil([&] { return window->OpenPrompt() != nullptr; }));
    EXPECT_TRUE(centred(*window->OpenPrompt()));
    window->OpenPrompt()->findChild<QPushButton*>("bPending")->click();
    ASSERT_TRUE(PumpUntil([&] { return window->OpenPrompt() == nullptr; }));

    window->actExploreQX()->trigger();
    auto* explore = window->findChild<QMessageBox*>("ExploreErrorBox");
    ASSERT_NE(explore, nullptr);
    EXPECT_TRUE(centred(*explore));
    explore->close();
    ASSERT_TRUE(PumpUntil([&] { return window->findChild<QMessageBox*>("ExploreErrorBox") == nullptr; }));

    // The Close question runs its own loop: it is looked at and answered "No" from inside it.
    bool asked = false;
    // ConfirmClose is unset here, so closing asks with a modal question that runs its own loop. A
    // zero-delay timer fires inside that loop, where activeModalWidget is the question.
    QTimer::singleShot(
        0,
        window.get(),
        [&]
        {
            auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (question == nullptr)
            {
                ADD_FAILURE() << "no Close question";
                return;
            }
            asked = true;
            EXPECT_EQ(question->icon(), QMessageBox::Question);
            EXPECT_TRUE(centred(*question));
            question->button(QMessageBox::No)->click();
        });
    window->actClose()->trigger();
    // asked confirms the timer ran during the question; answering "No" leaves the window open.
    EXPECT_TRUE(asked);
    EXPECT_FALSE(window->Closed());
}

} // namespace
} // namespace qx
