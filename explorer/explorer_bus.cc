#include "explorer/explorer_bus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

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
    auto const reply = bus->registerService(
        ExplorerBusName,
        QDBusConnectionInterface::QueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    return reply.isValid();
}

void ReloadServerFolder(std::string_view folder_id, QDBusConnection connection)
{
    if (!connection.isConnected())
    {
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(
        "com.harlund.VaskFolders.QxServer",
        "/Services",
        "com.harlund.VaskFolders.Services",
        "reload");
    message << QString::fromUtf8(folder_id.data(), static_cast<qsizetype>(folder_id.size()));
    message.setAutoStartService(true);
    connection.send(message);
}

void ReloadServerPolicies(QDBusConnection connection)
{
    if (!connection.isConnected())
    {
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(
        "com.harlund.VaskFolders.QxServer",
        "/Services",
        "com.harlund.VaskFolders.Services",
        "commandLine");
    message << QStringList{ "policies" };
    message.setAutoStartService(false);
    connection.send(message);
}

} // namespace qx::explorer
