/*
 * A Qt window that owns a TqxmMonitor and acts as its MonitorView and log view, and adds the tray
 * icon, its menu, the start-up timer, the error boxes and the policy and remote prompts. The
 * constructor builds the list and the actions, then creates the prompt sink that other threads
 * post through. It then creates the monitor and calls Create, which applies the settings to the
 * actions, before adding the tray, installing the prompt sinks and starting the timer whose ticks
 * drive the monitor's start-up. Prompts from any thread go into a locked queue and are shown one
 * at a time as non-blocking application-modal dialogs, and each dialog's end shows the next one.
 * CloseServer stops the services once, marks the monitor as closing and ends the program; the
 * destructor stops them only when CloseServer has not.
 */
#include "server/monitor_window.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QShowEvent>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "core/shellutils.h"
#include "platform/module.h"
#include "platform/programs.h"
#include "server/prompt_dialogs.h"
#include "server/proxy_dialog.h"
#include "server/remotes.h"
#include "widgets/about_form.h"

namespace qx
{

namespace
{

QString const ShowLogCaption = QStringLiteral("Show &Log");
QString const HideLogCaption = QStringLiteral("Hide &Log");
QString const CloseQuestion = QStringLiteral(
    "Closing VaskFolders will hide your files from other users. Do you want to continue?");

constexpr char const* HelpFileName = "VaskFolders.chm";

// Where a built tree or an installation keeps QxExplorer, looked for in this order.
std::vector<std::filesystem::path> ExplorerFolders(std::filesystem::path const& program_folder)
{
    // An empty program folder gives no folders, so the program is searched for on PATH alone.
    if (program_folder.empty())
    {
        return {};
    }
    // For /opt/x/bin, the folders are /opt/x/bin and then /opt/x/explorer.
    return { program_folder, program_folder.parent_path() / "explorer" };
}

// The monitor's boxes and dialogs open over its log window while it shows; over the hidden one
// they would sit where it would be (the top left corner, title bars above the screen's edge), so
// they open in the middle of the screen instead. Window is placed once its size is final.
void PlaceForTheUser(QWidget const& monitor, QWidget& window)
{
    QScreen const* screen = monitor.screen() != nullptr ? monitor.screen() : QGuiApplication::primaryScreen();
    // While the log window shows, Qt's own placement over it is kept.
    if (monitor.isVisible() || screen == nullptr)
    {
        return;
    }
    QRect place{ QPoint{}, window.frameGeometry().size() };
    // A 400 by 200 window on an available area of 1920 by 1040 at the origin lands at (760, 420).
    place.moveCenter(screen->availableGeometry().center());
    window.move(place.topLeft());
}

// A dialog's size comes from its layout.
void PlaceDialogForTheUser(QWidget const& monitor, QWidget& dialog)
{
    // Sized from its layout first, so that frameGeometry has the final size used for centering.
    dialog.adjustSize();
    PlaceForTheUser(monitor, dialog);
}

// A message box sizes itself to its text only as it shows, so it is placed then, after its own
// show handling and before it reaches the screen.
class MonitorMessageBox : public QMessageBox
{
public:
    MonitorMessageBox(Icon icon, QString const& title, QString const& text, StandardButtons buttons, QWidget* monitor)
        : QMessageBox(icon, title, text, buttons, monitor)
    {
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        // Placed after the base handler, which sizes the box to its text. Spontaneous show events
        // come from the window system, for example on restore, and are skipped so that a box the
        // user has moved stays where it is.
        QMessageBox::showEvent(event);
        if (!event->spontaneous() && parentWidget() != nullptr)
        {
            PlaceForTheUser(*parentWidget(), *this);
        }
    }
};

bool AskToClose(QWidget* parent, QString const& title)
{
    MonitorMessageBox box(QMessageBox::Question, title, CloseQuestion, QMessageBox::Yes | QMessageBox::No, parent);
    // No is the default button, so pressing Enter does not close the server; only Yes returns
    // true.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

// Takes what other threads hand the window, the prompts of the policies and of the registrations
// and the calls of file sending's upload windows, and passes it on to the window's thread.
// Detached when the window goes; what comes later is dropped. Every call it posts is bounded by
// the windows that post them.
class MonitorPromptSink
    : public PolicyPromptSink
    , public RemotePromptSink
{
public:
    explicit MonitorPromptSink(TqxmMonitorWindow* window)
        : window_(window)
    {
    }

    void Detach()
    {
        // This takes the same mutex as With, so once Detach returns no posted call can reach the
        // window.
        std::scoped_lock lock{ mutex_ };
        window_ = nullptr;
    }

    void PostPolicyRequest(TQxPolicyRequest request) override
    {
        // Runs on the posting thread while the sink's mutex is held; PostPrompt then takes the
        // window's prompt mutex, so the lock order is the sink's mutex first.
        With([&](TqxmMonitorWindow& window)
             { window.PostPrompt(TqxmMonitorWindow::PromptKind::Policy, std::move(request)); });
    }

    void PostRemoteRequest(TQxPolicyRequest request) override
    {
        With([&](TqxmMonitorWindow& window)
             { window.PostPrompt(TqxmMonitorWindow::PromptKind::Remote, std::move(request)); });
    }

    // False, dropping the call, once the window has gone.
    bool PostCall(std::function<void()> call)
    {
        // The call runs later on the window's thread; it is dropped and false is returned when the
        // window has already detached.
        return With([&](TqxmMonitorWindow& window)
                    { QMetaObject::invokeMethod(&window, std::move(call), Qt::QueuedConnection); });
    }

private:
    template<typename Call>
    bool With(Call const& call)
    {
        // The lock is held through the call, so the window cannot be detached halfway through it.
        std::scoped_lock lock{ mutex_ };
        if (window_ == nullptr)
        {
            return false;
        }
        call(*window_);
        return true;
    }

    std::mutex mutex_;
    TqxmMonitorWindow* window_;
};

TqxmMonitorWindow::TqxmMonitorWindow(MonitorServiceFactories factories, MonitorWindowOptions options)
    : QWidget(nullptr, Qt::Tool)
    , options_(std::move(options))
{
    setObjectName(QStringLiteral("TqxmMonitor"));
    // The initial size; stored placement values replace it in ApplySettings.
    resize(483, 342);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* panel = new QLabel(QStringLiteral("Activity:"), this);
    panel->setContentsMargins(6, 4, 6, 4);
    layout->addWidget(panel);
    lbActividad_ = new QListWidget(this);
    lbActividad_->setObjectName(QStringLiteral("lbActividad"));
    lbActividad_->setUniformItemSizes(true);
    layout->addWidget(lbActividad_, 1);

    BuildActions();

    // Shared, so that the post function, the gate and the registered sinks keep the sink alive
    // after the window has gone; after Detach it only drops calls.
    prompt_sink_ = std::make_shared<MonitorPromptSink>(this);
    auto const post = [sink = prompt_sink_](GuiThreadPost::Call call)
    {
        return sink->PostCall(std::move(call));
    };
    // Post and PostAlways use the same function, so both return false after Detach.
    upload_prompts_ = MakeTransferWindows(GuiThreadPost{ .Post = post, .PostAlways = post }, UploadWindowLimits);

    monitor_ = std::make_unique<TqxmMonitor>(std::move(factories), this);
    monitor_->SetLogView(this);
    // Main-thread work for the monitor, such as the commands of a second instance, is queued to
    // this window's thread.
    monitor_->SetMainThreadPost([this](std::function<void()> call)
                                { QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection); });
    // This must follow BuildActions, because ApplySettings, called while settings load, changes
    // actShowLog_, n1_ and actClose_.
    monitor_->Create();

    // This comes after Create, so the tray's tooltip starts with the title set while settings
    // load; ShowTitle skips the tray until it exists.
    BuildTrayIcon();

    // Policy prompts go through the gate, which is told when each prompt is dropped or closed;
    // remote prompts go straight to the sink.
    policy_gate_ = std::make_shared<PolicyPromptGate>(prompt_sink_);
    SetPolicyPromptSink(policy_gate_);
    SetRemotePromptSink(prompt_sink_);

    timer_ = new QTimer(this);
    timer_->setInterval(static_cast<int>(options_.TickInterval.count()));
    connect(timer_, &QTimer::timeout, this, [this] { OnTick(); });
    timer_->start();
}

TqxmMonitorWindow::~TqxmMonitorWindow()
{
    // Detached first, so that no other thread posts into the window while it is being destroyed.
    prompt_sink_->Detach();
    timer_->stop();
    SetPolicyPromptSink(nullptr);
    SetRemotePromptSink(nullptr);
    // When CloseServer has already run, the services were stopped there and are not stopped twice.
    if (!closed_)
    {
        monitor_->LogMethod("FormDestroy", "ENTER");
        monitor_->DoStop();
        monitor_->LogMethod("FormDestroy", "LEAVE");
    }
    // The log view is removed before the monitor is freed, so its last lines do not reach the list
    // being destroyed.
    monitor_->SetLogView(nullptr);
    monitor_.reset();
}

void TqxmMonitorWindow::BuildActions()
{
    auto make = [this](QString const& name, QString const& caption, bool visible)
    {
        // Each action is parented to the window and is deleted with it.
        auto* action = new QAction(caption, this);
        action->setObjectName(name);
        action->setVisible(visible);
        return action;
    };
    actExploreQX_ = make(QStringLiteral("actExploreQX"), QStringLiteral("Explore"), true);
    actPubWizard_ = make(QStringLiteral("actPubWizard"), QStringLiteral("&Publishing Wizard"), false);
    actQXSettings_ = make(QStringLiteral("actQXSettings"), QStringLiteral("VaskFolders &Settings"), false);
    actEnableCollaboration_ = make(
        QStringLiteral("actEnableCollaboration"),
        QStringLiteral("Enable Collaboration"),
        true);
    actEnableCollaboration_->setCheckable(true);
    // The check mark starts from the stored collaboration setting.
    actEnableCollaboration_->setChecked(GetCollaboration());
    actShowLog_ = make(QStringLiteral("actShowLog"), ShowLogCaption, false);
    actGoToWeb_ = make(QStringLiteral("actGoToWeb"), QStringLiteral("VaskFolders &Home"), false);
    actOpenHelp_ = make(QStringLiteral("actOpenHelp"), QStringLiteral("&Help"), false);
    actAbout_ = make(QStringLiteral("actAbout"), QStringLiteral("&About..."), true);
    actClose_ = make(QStringLiteral("actClose"), QStringLiteral("&Close"), true);

    menu_ = new QMenu(this);
    menu_->setObjectName(QStringLiteral("PopupMenu"));
    menu_->addAction(actExploreQX_);
    menu_->addAction(actPubWizard_);
    menu_->addAction(actQXSettings_);
    menu_->addAction(actEnableCollaboration_);
    menu_->addAction(actShowLog_);
    menu_->addSeparator();
    menu_->addAction(actGoToWeb_);
    menu_->addAction(actOpenHelp_);
    menu_->addAction(actAbout_);
    n1_ = menu_->addSeparator();
    n1_->setObjectName(QStringLiteral("N1"));
    // Hidden here; ApplySettings shows it together with the Show Log entry.
    n1_->setVisible(false);
    menu_->addAction(actClose_);

    connect(actExploreQX_, &QAction::triggered, this, [this] { ExploreExecute(); });
    connect(
        actPubWizard_,
        &QAction::triggered,
        this,
        [this] { ShellExecuteFile("open", (ProgramFolder() / options_.WizardProgram).string()); });
    connect(
        actEnableCollaboration_,
        &QAction::triggered,
        this,
        [this](bool checked) { monitor_->SetSharing(checked); });
    connect(actShowLog_, &QAction::triggered, this, [this] { ShowLogExecute(); });
    connect(actGoToWeb_, &QAction::triggered, this, [] { ShellExecuteFile("open", std::string{ ProductWebAddress }); });
    connect(
        actOpenHelp_,
        &QAction::triggered,
        this,
        [this]
        {
            QApplication::setOverrideCursor(Qt::WaitCursor);
            ShellExecuteFile("open", (ProgramFolder() / HelpFileName).string());
            QApplication::restoreOverrideCursor();
        });
    connect(
        actQXSettings_,
        &QAction::triggered,
        this,
        [this]
        {
            // While a settings or about dialog exists, either action only raises it instead of
            // opening another one.
            if (dialog_ == nullptr)
            {
                dialog_ = new TQxProperties(this);
                ShowDialog(dialog_);
            }
            dialog_->raise();
        });
    connect(
        actAbout_,
        &QAction::triggered,
        this,
        [this]
        {
            if (dialog_ == nullptr)
            {
                auto* about = new TqxAboutForm(this);
                about->PrepareModal();
                dialog_ = about;
                ShowDialog(dialog_);
            }
            dialog_->raise();
        });
    connect(actClose_, &QAction::triggered, this, [this] { CloseExecute(); });
}

void TqxmMonitorWindow::BuildTrayIcon()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
    {
        // Without a system tray the menu has no icon to open it from, and the monitor still runs.
        monitor_->Log(1, "No system tray: the monitor runs without its icon.");
        return;
    }
    tray_ = new QSystemTrayIcon(style()->standardIcon(QStyle::SP_DriveNetIcon), this);
    tray_->setContextMenu(menu_);
    tray_->setToolTip(QString::fromStdString(monitor_->Title()));
    connect(
        tray_,
        &QSystemTrayIcon::activated,
        this,
        [this](QSystemTrayIcon::ActivationReason reason)
        {
            // A double-click opens the explorer program, like the Explore entry.
            if (reason == QSystemTrayIcon::DoubleClick)
            {
                ExploreExecute();
            }
        });
    tray_->show();
}

void TqxmMonitorWindow::ShowTitle(std::string const& title)
{
    auto const text = QString::fromStdString(title);
    setWindowTitle(text);
    if (tray_ != nullptr)
    {
        tray_->setToolTip(text);
    }
    // The title goes to this window and the tray only: an application display name would be added
    // to every other window's title.
}

void TqxmMonitorWindow::ApplySettings(MonitorSettings const& settings)
{
    actShowLog_->setVisible(settings.ShowLog);
    n1_->setVisible(settings.ShowLog);
    actClose_->setVisible(settings.ShowClose);
    auto const& placement = settings.Placement;
    // A value that is missing keeps the current one: with only Left stored as 100, the window
    // moves to (100, y()).
    if (placement.Left || placement.Top)
    {
        move(placement.Left.value_or(x()), placement.Top.value_or(y()));
    }
    if (placement.Width || placement.Height)
    {
        resize(placement.Width.value_or(width()), placement.Height.value_or(height()));
    }
    // Goes through the setVisible override below, so showing can still be refused.
    setVisible(settings.ShowLog);
}

void TqxmMonitorWindow::HideWindow()
{
    hide();
}

void TqxmMonitorWindow::setVisible(bool visible)
{
    // Showing is refused while the monitor holds its services and the Show Log entry is hidden;
    // hiding always passes. show() also reaches this override.
    if (visible && monitor_ != nullptr && monitor_->HasServicesReference() && !actShowLog_->isVisible())
    {
        return;
    }
    QWidget::setVisible(visible);
}

std::size_t TqxmMonitorWindow::LineCount() const
{
    return static_cast<std::size_t>(lbActividad_->count());
}

void TqxmMonitorWindow::ClearLines()
{
    lbActividad_->clear();
}

void TqxmMonitorWindow::AddLine(std::string const& line)
{
    lbActividad_->addItem(QString::fromStdString(line));
    // Scrolling is skipped while hidden; lines are only appended.
    if (isVisible())
    {
        lbActividad_->scrollToBottom();
    }
}

void TqxmMonitorWindow::SavePosition()
{
    SaveMonitorPlacement(x(), y(), width(), height());
}

void TqxmMonitorWindow::OnTick()
{
    // With StartupTicks 4, the fourth tick returns false and the timer stops.
    if (!monitor_->Tick())
    {
        timer_->stop();
    }
}

void TqxmMonitorWindow::ShowLogExecute()
{
    // The caption serves as the state: when it does not read "Show &Log", the window is showing
    // and is hidden, and its position is saved.
    if (actShowLog_->text() != ShowLogCaption)
    {
        actShowLog_->setText(ShowLogCaption);
        hide();
        SavePosition();
    }
    else
    {
        actShowLog_->setText(HideLogCaption);
        show();
        raise();
    }
}

void TqxmMonitorWindow::closeEvent(QCloseEvent* event)
{
    // Once CloseServer has cleared prevent_close_, a close goes through; before that, closing only
    // hides the log window.
    if (!prevent_close_)
    {
        event->accept();
        return;
    }
    // Closing the log window only hides it.
    event->ignore();
    actShowLog_->setText(ShowLogCaption);
    hide();
    SavePosition();
}

void TqxmMonitorWindow::CloseExecute()
{
    auto const title = QString::fromStdString(monitor_->Title());
    // A ConfirmClose option replaces the question box.
    bool const yes = options_.ConfirmClose ? options_.ConfirmClose(this, title) : AskToClose(this, title);
    if (yes)
    {
        CloseServer();
    }
}

void TqxmMonitorWindow::CloseServer()
{
    // A repeated close does nothing, so the services are stopped and the application quits only
    // once.
    if (closed_)
    {
        return;
    }
    closed_ = true;
    // The timer is stopped first so that no start-up tick starts services during the close.
    timer_->stop();

    monitor_->LogMethod("FormClose", "ENTER");
    QWidget::setVisible(false);
    SavePosition();
    // Marked as closing before DoStop, so any start that is deferred or arrives late is refused by
    // the monitor.
    monitor_->SetClosing(true);
    monitor_->DropServicesReference();
    monitor_->LogMethod("FormClose", "LEAVE");

    monitor_->LogMethod("FormDestroy", "ENTER");
    monitor_->DoStop();
    monitor_->LogMethod("FormDestroy", "LEAVE");

    prevent_close_ = false;
    if (tray_ != nullptr)
    {
        tray_->hide();
    }
    // OnClosed, when set, replaces quitting the application.
    if (options_.OnClosed)
    {
        options_.OnClosed();
    }
    else
    {
        QCoreApplication::quit();
    }
}

void TqxmMonitorWindow::ShowStartError(std::string const& text)
{
    ShowErrorBox(start_error_, QStringLiteral("StartErrorBox"), text);
}

void TqxmMonitorWindow::ShowErrorBox(QPointer<QMessageBox>& box, QString const& name, std::string const& text)
{
    // One box is kept for each kind of error. It deletes itself when closed, and the QPointer then
    // becomes null, so the next error opens a new box, while an error arriving during that time
    // replaces the text of the open one.
    if (box == nullptr)
    {
        box = new MonitorMessageBox(
            QMessageBox::Critical,
            QString::fromStdString(monitor_->Title()),
            QString(),
            QMessageBox::Ok,
            this);
        box->setObjectName(name);
        box->setTextFormat(Qt::PlainText);
        box->setAttribute(Qt::WA_DeleteOnClose);
    }
    box->setText(QString::fromStdString(text));
    // Shown, not run: the start-up timer and the services go on meanwhile.
    box->show();
    box->raise();
}

std::filesystem::path TqxmMonitorWindow::ProgramFolder() const
{
    // An empty option falls back to the folder of the running program file.
    return options_.ProgramFolder.empty() ? platform::ProgramFilePath().parent_path() : options_.ProgramFolder;
}

void TqxmMonitorWindow::ExploreExecute()
{
    auto const folders = ExplorerFolders(ProgramFolder());
    auto const program = platform::FindProgram(options_.ExplorerProgram, folders);
    std::string failure;
    if (!program)
    {
        failure = "no program \"" + options_.ExplorerProgram + "\" ";
        // With folders /a and /b and program x, the message reads: no program "x" in /a, /b or on
        // PATH; with no folders it reads: no program "x" on PATH.
        for (std::size_t at = 0; at < folders.size(); ++at)
        {
            failure += (at == 0 ? "in " : ", ") + folders[at].string();
        }
        failure += folders.empty() ? "on PATH" : " or on PATH";
    }
    else
    {
        // Not waited for: QxExplorer runs on its own, and the menu answers at once.
        auto const start = platform::StartProgram({ program->string() });
        if (start.Result == platform::ProgramStart::Outcome::NotStarted)
        {
            // The start error number is turned into text through std::generic_category.
            failure = program->string() + ": " + std::generic_category().message(start.Error);
        }
    }
    if (!failure.empty())
    {
        monitor_->Log(1, "Explore: cannot start QxExplorer: " + failure);
        ShowErrorBox(
            explore_error_,
            QStringLiteral("ExploreErrorBox"),
            "QxExplorer could not be started: " + failure + ".");
    }
}

void TqxmMonitorWindow::PolicyRequest(TQxPolicyRequest request)
{
    // The prompt is queued and shown at once if none is open; the wake-up that PostPrompt queues
    // then finds a prompt open, or the queue empty, and returns.
    PostPrompt(PromptKind::Policy, std::move(request));
    ShowNextPrompt();
}

void TqxmMonitorWindow::RemoteRequest(TQxPolicyRequest request)
{
    PostPrompt(PromptKind::Remote, std::move(request));
    ShowNextPrompt();
}

std::size_t TqxmMonitorWindow::PendingPromptCount() const
{
    std::scoped_lock lock{ prompts_mutex_ };
    return prompts_.Size();
}

void TqxmMonitorWindow::PostPrompt(PromptKind kind, TQxPolicyRequest request)
{
    bool first = false;
    bool queued = false;
    {
        std::scoped_lock lock{ prompts_mutex_ };
        // The emptiness is read before the push, so only the prompt that fills an empty queue
        // posts a wake-up.
        first = prompts_.Empty();
        // Push can refuse a request, which leaves queued false; the request is copied here because
        // the gate may still need it below.
        queued = prompts_.Push({ kind, request });
    }
    if (!queued && kind == PromptKind::Policy)
    {
        // Never shown: a later request of the machine may ask again.
        policy_gate_->Dropped(request);
    }
    // With prompts already waiting, a wake-up is on its way or the open prompt's end pulls the next.
    if (first)
    {
        QMetaObject::invokeMethod(
            this,
            [this] { ShowNextPrompt(); },
            Qt::QueuedConnection);
    }
}

void TqxmMonitorWindow::ShowNextPrompt()
{
    // Only one prompt is open at a time, and none opens once the server has closed.
    if (prompt_ != nullptr || closed_)
    {
        return;
    }
    std::optional<PendingPrompt> waiting;
    std::size_t dropped = 0;
    {
        std::scoped_lock lock{ prompts_mutex_ };
        if (!prompts_.Empty())
        {
            waiting = prompts_.PopFront();
        }
        // The count of prompts the queue refused since the last call is taken and logged as one
        // line.
        dropped = prompts_.TakeDropped();
    }
    if (dropped > 0)
    {
        monitor_->Log(1, DroppedLine(dropped, "prompts"));
    }
    if (!waiting)
    {
        return;
    }
    auto next = std::move(*waiting);

    // Modal for the user, but without a nested event loop: the answer arrives as a signal.
    QDialog* dialog = nullptr;
    if (next.Kind == PromptKind::Policy)
    {
        auto* policy = new TPolicyDialog(this);
        policy->SetRequest(next.Request);
        connect(
            policy,
            &QDialog::finished,
            this,
            [policy, gate = policy_gate_, request = next.Request](int result)
            {
                // Only an OK answer is applied. The gate is told that the prompt closed whatever
                // the result, so it can let the same request be asked again.
                if (result == ModalResultOk)
                {
                    ApplyPolicyAnswer(request, PolicyAnswerOf(policy->SelectedAccess()));
                }
                gate->Closed(request);
            });
        dialog = policy;
    }
    else
    {
        auto* remote = new TRemoteDialog(this);
        remote->SetRequest(next.Request);
        connect(
            remote,
            &QDialog::finished,
            this,
            [remote, request = next.Request](int result)
            {
                if (result == ModalResultOk)
                {
                    ApplyRemoteAnswer(request, remote->RemoteAllowed());
                }
            });
        dialog = remote;
    }
    // The next prompt is queued rather than shown here, so it opens after this dialog's finished
    // handling has run.
    connect(
        dialog,
        &QDialog::finished,
        this,
        [this]
        {
            prompt_ = nullptr;
            QMetaObject::invokeMethod(
                this,
                [this] { ShowNextPrompt(); },
                Qt::QueuedConnection);
        });
    prompt_ = dialog;
    ShowDialog(dialog);
}

void TqxmMonitorWindow::ShowDialog(QDialog* dialog)
{
    // Each dialog deletes itself when closed, blocks the other windows without a nested event
    // loop, and is placed before it shows.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    PlaceDialogForTheUser(*this, *dialog);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

} // namespace qx
