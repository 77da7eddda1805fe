/*
 * Starts the explorer and runs it until its first window is gone. It chooses Qt's offscreen
 * platform when there is no display, sets up the application and the library initialization, and
 * registers the library when needed. It opens the first window, whose destruction ends the event
 * loop, and puts a bus object on the session bus that refreshes every open explorer window or
 * opens another one. After the loop ends, the windows still open are destroyed while the dialogs,
 * the About box and the initialization they use still exist.
 */
#include "explorer/explorer_program.h"

#include <cstdlib>

#include <QApplication>
#include <QDBusConnection>

#include "core/shellutils.h"
#include "explorer/explorer_bus.h"
#include "explorer/explorer_form.h"
#include "explorer/qt_text.h"
#include "platform/class_store.h"
#include "platform/com_init.h"
#include "widgets/about_form.h"
#include "widgets/dialog_placement.h"

namespace qx::explorer
{

bool EnsureQxLibRegistered(std::filesystem::path const& program_dir)
{
    if (auto const registered = platform::FindRegisteredClass(automation::CLSID_QxFolders))
    {
        std::error_code error;
        // The error_code overload reports a missing or unreadable path as "not a regular file"
        // instead of throwing, so the shipped library is registered in its place.
        if (std::filesystem::is_regular_file(registered->LibraryPath, error))
        {
            return true;
        }
        // The registered library is gone: every QxLib call would fail. The one shipped with
        // the program takes its place, as when nothing was registered.
    }
    // Installed side by side, or the build tree (explorer/ beside automation/).
    for (auto const& candidate : { program_dir / "libqxlib.so", program_dir / ".." / "automation" / "libqxlib.so" })
    {
        std::error_code error;
        // canonical sets Error when the candidate does not exist, so a missing file is skipped
        // without calling its entry point; the second candidate resolves Program_dir/../automation
        // in a build tree.
        auto const path = std::filesystem::canonical(candidate, error);
        if (!error && platform::Succeeded(platform::CallLibraryEntry(path, platform::LibraryEntry::RegisterServer)))
        {
            return true;
        }
    }
    return false;
}

ComPtr<IQxFolders> CoQxFolders()
{
    ComPtr<IQxFolders> folders;
    // Check throws on failure, so callers never receive a null object from a failed creation.
    Check(platform::CreateInstance(automation::CLSID_QxFolders, folders));
    return folders;
}

void QuitWithMainWindow(QWidget& main)
{
    QObject::connect(&main, &QObject::destroyed, QCoreApplication::instance(), &QCoreApplication::quit);
}

int RunQxExplorer(int argc, char** argv)
{
    // This must happen before QApplication is constructed, because the platform plugin is chosen
    // then; a QT_QPA_PLATFORM the user already set is left alone.
    bool const display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    if (!display && std::getenv("QT_QPA_PLATFORM") == nullptr)
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QText(ExplorerCaption));
    KeepDialogsOnScreen(application);
    // The initialization lasts for the rest of the function and so covers every CoQxFolders call
    // made by the windows, which are deleted below before it goes out of scope.
    platform::ComInitialization com;
    EnsureQxLibRegistered(std::filesystem::path(GetModuleDir()));

    TqxAboutForm about;
    QtExplorerDialogs dialogs(&CoQxFolders);
    // This captures Dialogs and About by reference; they outlive every window because the windows
    // are deleted before this function returns.
    auto make_window = [&]
    {
        ExplorerContext context;
        context.CreateFolders = &CoQxFolders;
        context.Dialogs = &dialogs;
        context.About = &about;
        auto* window = new TExplorerForm(std::move(context));
        window->show();
        return window;
    };
    // Only this first window is tied to quitting; windows opened later through the bus come from
    // the same lambda without that link.
    QuitWithMainWindow(*make_window());

    // The first callback refreshes the root of every explorer window that is open; the second
    // opens a new window.
    TExplorerBusObject bus_object(
        [&]
        {
            for (QWidget* widget : QApplication::topLevelWidgets())
            {
                if (auto* window = qobject_cast<TExplorerForm*>(widget))
                {
                    window->RefreshRoot();
                }
            }
        },
        [&] { make_window(); });
    RegisterExplorerBus(QDBusConnection::sessionBus(), bus_object);
    int const code = application.exec();
    // Windows still open go with the program, as at a shut-down: not closed, so the first
    // window's stored placement stays the one kept.
    for (QWidget* widget : QApplication::topLevelWidgets())
    {
        if (auto* window = qobject_cast<TExplorerForm*>(widget))
        {
            window->deleteLater();
        }
    }
    // Once the loop has stopped, deferred deletes would not run on their own; sending them here
    // destroys the windows now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return code;
}

} // namespace qx::explorer
