// The monitor's window side: the hidden log window (a list of recent log lines), the tray icon
// with its menu, the start-up timer, the access prompts and the end of the program. The logic
// lives in TqxmMonitor; this class shows what it asks for and turns the user's actions into its
// calls. It works without a tray and without a display (offscreen).
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include "core/policies.h"
#include "core/transfer_prompts.h"
#include "server/dropping_queue.h"
#include "server/monitor.h"
#include "server/remotes.h"
#include "widgets/transfer_windows.h"

class QAction;
class QListWidget;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QTimer;

namespace qx
{

class MonitorPromptSink;

// Prompts waiting behind the one on screen beyond this many are dropped, with one log line that
// counts them: peers asking faster than the user answers cannot fill the memory.
inline constexpr std::size_t MaxPendingPrompts = 100;

// Upload dialogs and error boxes that other machines' requests open at once: beyond these an
// upload goes on without its dialog and a failure is not shown.
inline constexpr TransferWindowLimits UploadWindowLimits{ .MaxProgressDialogs = 3, .MaxErrorBoxes = 3 };

// What the program, or a test, sets for the window.
struct MonitorWindowOptions
{
    // The start-up timer's interval.
    std::chrono::milliseconds TickInterval{ 1000 };
    // Asks whether to close (the "&Close" entry). Null: a message box asks.
    std::function<bool(QWidget* parent, QString const& title)> ConfirmClose;
    // Runs after CloseServer stopped everything. Null: the application quits.
    std::function<void()> OnClosed;
    // The folder of the program (empty: the running program's own), where the programs the menu
    // starts are looked for.
    std::filesystem::path ProgramFolder;
    // The program file that "Explore" starts: QxExplorer beside the program, else in the build's
    // explorer/ folder beside the program's folder, else on PATH.
    std::string ExplorerProgram = "qxexplorer";
    std::string WizardProgram = "qxwizard";
};

class TqxmMonitorWindow
    : public QWidget
    , public MonitorView
    , public LogLineView
{
    Q_OBJECT

public:
    // Creates the monitor (FormCreate), installs the prompt sinks and starts the start-up timer.
    explicit TqxmMonitorWindow(MonitorServiceFactories factories, MonitorWindowOptions options = {});
    ~TqxmMonitorWindow() override;

    TqxmMonitor& Monitor()
    {
        return *monitor_;
    }

    // MonitorView
    void ShowTitle(std::string const& title) override;
    void ApplySettings(MonitorSettings const& settings) override;
    void HideWindow() override;
    void CloseServer() override;
    void ShowStartError(std::string const& text) override;

    // LogLineView
    std::size_t LineCount() const override;
    void ClearLines() override;
    void AddLine(std::string const& line) override;

    // Refuses to show while the services run and the "Show Log" entry is hidden.
    void setVisible(bool visible) override;

    // Writes the window placement into the Monitor key.
    void SavePosition();

    // The menu's actions, by the names the menu gives them.
    QAction* actExploreQX() const
    {
        return actExploreQX_;
    }
    QAction* actPubWizard() const
    {
        return actPubWizard_;
    }
    QAction* actQXSettings() const
    {
        return actQXSettings_;
    }
    QAction* actEnableCollaboration() const
    {
        return actEnableCollaboration_;
    }
    QAction* actShowLog() const
    {
        return actShowLog_;
    }
    QAction* actGoToWeb() const
    {
        return actGoToWeb_;
    }
    QAction* actOpenHelp() const
    {
        return actOpenHelp_;
    }
    QAction* actAbout() const
    {
        return actAbout_;
    }
    QAction* separatorN1() const
    {
        return n1_;
    }
    QAction* actClose() const
    {
        return actClose_;
    }

    QMenu* TrayMenu() const
    {
        return menu_;
    }

    QListWidget* ActivityList() const
    {
        return lbActividad_;
    }

    // Null when the desktop has no tray.
    QSystemTrayIcon* TrayIcon() const
    {
        return tray_;
    }

    // The prompt on screen, if any (the next one waits until it is answered).
    QDialog* OpenPrompt() const
    {
        return prompt_;
    }

    // The upload progress dialogs and error boxes of file sending (any thread).
    std::shared_ptr<TransferPrompts> UploadPrompts() const
    {
        return upload_prompts_;
    }

    bool Closed() const
    {
        return closed_;
    }

    // Queues an access or registration prompt (main thread).
    void PolicyRequest(TQxPolicyRequest request);
    void RemoteRequest(TQxPolicyRequest request);

    // The prompts waiting behind the one on screen (any thread).
    std::size_t PendingPromptCount() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend class MonitorPromptSink;

    enum class PromptKind
    {
        Policy,
        Remote,
    };

    struct PendingPrompt
    {
        PromptKind Kind;
        TQxPolicyRequest Request;
    };

    void BuildActions();
    void BuildTrayIcon();
    void OnTick();
    void ShowLogExecute();
    void CloseExecute();
    void ExploreExecute();
    std::filesystem::path ProgramFolder() const;
    // Shows Text in the box Box (made when it is not open; a later error takes its place).
    void ShowErrorBox(QPointer<QMessageBox>& box, QString const& name, std::string const& text);
    // Queues a prompt from any thread; the first one waiting wakes the main thread.
    void PostPrompt(PromptKind kind, TQxPolicyRequest request);
    void ShowNextPrompt();
    void ShowDialog(QDialog* dialog);

    MonitorWindowOptions options_;
    std::unique_ptr<TqxmMonitor> monitor_;
    // Before upload_prompts_, which posts through it.
    std::shared_ptr<MonitorPromptSink> prompt_sink_;
    std::shared_ptr<TransferPrompts> upload_prompts_;
    // In front of prompt_sink_ for access prompts: one prompt per folder and machine.
    std::shared_ptr<PolicyPromptGate> policy_gate_;

    bool prevent_close_ = true;
    bool closed_ = false;

    QListWidget* lbActividad_ = nullptr;
    QTimer* timer_ = nullptr;
    QMenu* menu_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;

    QAction* actExploreQX_ = nullptr;
    QAction* actPubWizard_ = nullptr;
    QAction* actQXSettings_ = nullptr;
    QAction* actEnableCollaboration_ = nullptr;
    QAction* actShowLog_ = nullptr;
    QAction* actGoToWeb_ = nullptr;
    QAction* actOpenHelp_ = nullptr;
    QAction* actAbout_ = nullptr;
    QAction* n1_ = nullptr;
    QAction* actClose_ = nullptr;

    mutable std::mutex prompts_mutex_; // after the prompt sink's lock
    DroppingQueue<PendingPrompt> prompts_{ MaxPendingPrompts };
    QPointer<QDialog> prompt_;
    QPointer<QDialog> dialog_; // About box or settings on screen
    QPointer<QMessageBox> start_error_;
    QPointer<QMessageBox> explore_error_;
};

} // namespace qx
