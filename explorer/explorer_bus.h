// The explorer on the D-Bus session bus: the object /Explorer (interface
// com.harlund.VaskFolders.Explorer) with refresh() and newWindow(), and the bus name
// com.harlund.VaskFolders.QxExplorer, which the oldest running explorer owns (later ones wait in
// the queue and take it over when it ends). Also the call that asks QxServer to re-read a folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QDBusConnection>
#include <QObject>

namespace qx::explorer
{

inline constexpr char const* ExplorerBusName = "com.harlund.VaskFolders.QxExplorer";
inline constexpr char const* ExplorerObjectPath = "/Explorer";
inline constexpr char const* ExplorerInterface = "com.harlund.VaskFolders.Explorer";

class TExplorerBusObject : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.harlund.VaskFolders.Explorer")

public:
    TExplorerBusObject(std::function<void()> refresh, std::function<void()> new_window, QObject* parent = nullptr);

public Q_SLOTS:
    // The junction root of every window is listed again.
    void refresh();
    // Another main window opens, without waiting for it.
    void newWindow();

private:
    std::function<void()> refresh_;
    std::function<void()> new_window_;
};

// Registers the object and queues for the bus name; false without a bus (the explorer then runs
// without them).
bool RegisterExplorerBus(QDBusConnection connection, TExplorerBusObject& object);

// Asks QxServer (com.harlund.VaskFolders.QxServer, /Services) to re-read a folder's settings
// with reload(s), starting it through the bus when none runs. The call is not awaited and every
// failure is ignored: the folder is then read at the server's next start.
void ReloadServerFolder(std::string_view folder_id, QDBusConnection connection = QDBusConnection::sessionBus());

// Asks a running QxServer to reload its access policies, as a second instance started with
// "policies" would (commandLine on /Services). A server that does not run is not started: it
// reads the policies when it starts. Not awaited; failures are ignored.
void ReloadServerPolicies(QDBusConnection connection = QDBusConnection::sessionBus());

} // namespace qx::explorer
