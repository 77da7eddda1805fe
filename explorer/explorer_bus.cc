/*
 * Exposes the explorer's refresh and new-window callbacks as D-Bus slots on the session bus, and
 * sends one-way calls to the server's services object. The constructor stores the two callbacks,
 * RegisterExplorerBus publishes the object and then queues for the explorer's name, and the slots
 * forward incoming calls to those callbacks. SendToServices is the shared path for both outgoing
 * requests, which differ only in method, argument and whether the bus may start the server.
 */
#include "explorer/explorer_bus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "core/bus_names.h"
#include "explorer/qt_text.h"

namespace qx::explorer
{

TExplorerBusObject::TExplorerBusObject(std::function<void()> refresh, std::function<void()> new_window, QObject* parent)
    : QObject(parent)
    , refresh_(std::move(refresh))
    , new_window_(std::move(new_window))
{
}

void TExplorerBusObject::refresh()
{
    // An empty callback makes the slot do nothing, so a call arriving with no handler set is
    // dropped quietly.
    if (refresh_)
    {
        refresh_();
    }
}

void TExplorerBusObject::newWindow()
{
    if (new_window_)
    {
        new_window_();
    }
}

bool RegisterExplorerBus(QDBusConnection connection, TExplorerBusObject& object)
{
    if (!connection.isConnected())
    {
        return false;
    }
    // The object is published before the name is requested; any failure on the way returns false
    // and leaves the explorer without bus presence.
    if (!connection.registerObject(
            ExplorerObjectPath,
            &object,
            QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportAllSlots))
    {
        return false;
    }
    auto* bus = connection.interface();
    if (bus == nullptr)
    {
        return false;
    }
    // The reply is valid whether the name was granted or only queued behind an earlier explorer,
    // so true does not mean this process owns the name yet.
    auto const reply = bus->registerService(
        ExplorerBusName,
        QDBusConnectionInterface::QueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    return reply.isValid();
}

namespace
{

// Sends one unawaited call to QxServer's /Services; nothing without a bus.
void SendToServices(QDBusConnection& connection, QString const& method, QVariant const& argument, bool auto_start)
{
    if (!connection.isConnected())
    {
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(
        QText(ServicesBusName),
        QText(ServicesObjectPath),
        QText(ServicesInterfaceName),
        method);
    message << argument;
    // The folder reload lets the bus launch the server, while the policy reload leaves a server
    // that is not running alone.
    message.setAutoStartService(auto_start);
    // send does not wait for a reply, so errors from the server never reach this code.
    connection.send(message);
}

} // namespace

void ReloadServerFolder(std::string_view folder_id, QDBusConnection connection)
{
    SendToServices(connection, "reload", QText(folder_id), true);
}

void ReloadServerPolicies(QDBusConnection connection)
{
    SendToServices(connection, "commandLine", QStringList{ "policies" }, false);
}

} // namespace qx::explorer
