/*
 * Publishes the monitor's controls on D-Bus and manages the program's place on the session bus.
 * Each slot of TServices wraps its work in Serve, which logs a thrown exception through the
 * monitor, then answers a bus caller with an error or rethrows to a direct C++ caller. ServicesBus
 * registers the object before it claims the name, and unregisters it when the claim is not won, so
 * Withdraw has something to undo only after an Owned Publish. HandOver calls commandLine on
 * whoever owns the name. SessionBusEnd turns the library's local Disconnected signal into one
 * Ended signal.
 */
#include "server/services.h"

#include <exception>
#include <string>
#include <vector>

#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include "core/bus_names.h"
#include "server/monitor.h"

namespace qx
{

namespace
{

// The bus constants are string_views, which need not end in a zero byte, so each helper passes the
// length to fromUtf8.
QString BusName()
{
    return QString::fromUtf8(ServicesBusName.data(), static_cast<qsizetype>(ServicesBusName.size()));
}

QString ObjectPath()
{
    return QString::fromUtf8(ServicesObjectPath.data(), static_cast<qsizetype>(ServicesObjectPath.size()));
}

QString InterfaceName()
{
    return QString::fromUtf8(ServicesInterfaceName.data(), static_cast<qsizetype>(ServicesInterfaceName.size()));
}

} // namespace

TServices::TServices(TqxmMonitor& monitor, QObject* parent)
    : QObject(parent)
    , monitor_(monitor)
{
    setObjectName(QStringLiteral("Services"));
}

// calledFromDBus is true only while QtDBus dispatches the slot; a slot called directly from C++
// gets the original exception rethrown instead of a reply.
template<typename Call>
void TServices::Serve(char const* method, Call&& call)
{
    try
    {
        call();
    }
    catch (std::exception const& e)
    {
        monitor_.Log(1, std::string{ "Services." } + method + ": " + e.what());
        if (!calledFromDBus())
        {
            throw;
        }
        // The error reply replaces the slot's normal empty reply, so the bus caller sees Failed
        // with the same text that was logged.
        sendErrorReply(QDBusError::Failed, QString::fromStdString(e.what()));
    }
}

void TServices::start()
{
    Serve("start", [this] { monitor_.SetActive(true); });
}

void TServices::stop()
{
    Serve("stop", [this] { monitor_.SetActive(false); });
}

void TServices::reload(QString const& FolderID)
{
    Serve("reload", [this, &FolderID] { monitor_.ReloadFolder(FolderID.toStdString()); });
}

void TServices::commandLine(QStringList const& arguments)
{
    Serve(
        "commandLine",
        [this, &arguments]
        {
            std::vector<std::string> list;
            list.reserve(static_cast<std::size_t>(arguments.size()));
            for (auto const& argument : arguments)
            {
                list.push_back(argument.toStdString());
            }
            monitor_.CommandLineReceived(list);
        });
}

SessionBusEnd::SessionBusEnd(QDBusConnection const& connection, QObject* parent)
    : QObject(parent)
{
    // A connection that is down gets no subscription: watching_ stays false and Ended can never
    // fire.
    if (!connection.isConnected())
    {
        return;
    }
    // QDBusConnection is a handle: connect() is not const, and a copy subscribes on the same
    // link to the bus. The library sends "Disconnected" on its local path when that link ends.
    QDBusConnection watched = connection;
    watching_ = watched.connect(
        QString{},
        QStringLiteral("/org/freedesktop/DBus/Local"),
        QStringLiteral("org.freedesktop.DBus.Local"),
        QStringLiteral("Disconnected"),
        this,
        SLOT(OnDisconnected()));
}

void SessionBusEnd::OnDisconnected()
{
    if (ended_)
    {
        return;
    }
    ended_ = true;
    Q_EMIT Ended();
}

ServicesBus::ServicesBus()
    : ServicesBus(QDBusConnection::sessionBus())
{
}

ServicesBus::ServicesBus(QDBusConnection connection)
    : connection_(std::move(connection))
{
}

bool ServicesBus::Connected() const
{
    return connection_.isConnected();
}

QString ServicesBus::ErrorText() const
{
    auto const error = connection_.lastError();
    return error.isValid() ? error.message() : QStringLiteral("not connected");
}

bool ServicesBus::NameTaken() const
{
    auto* bus = connection_.interface();
    // Without a connection or its bus interface the name counts as not taken; an invalid reply
    // below counts the same way.
    if (!Connected() || bus == nullptr)
    {
        return false;
    }
    QDBusReply<bool> const reply = bus->isServiceRegistered(BusName());
    return reply.isValid() && reply.value();
}

ServicesBus::Claim ServicesBus::Publish(TServices* services)
{
    auto* bus = connection_.interface();
    if (!Connected() || bus == nullptr)
    {
        return Claim::Failed;
    }
    if (!connection_.registerObject(ObjectPath(), services, QDBusConnection::ExportAllSlots))
    {
        return Claim::Failed;
    }
    published_ = true;
    // DontQueueService makes the bus answer at once rather than queueing this process behind an
    // owner; DontAllowReplacement keeps a later process from taking the name over.
    QDBusReply<QDBusConnectionInterface::RegisterServiceReply> const reply = bus->registerService(
        BusName(),
        QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered)
    {
        return Claim::Owned;
    }
    connection_.unregisterObject(ObjectPath());
    published_ = false;
    // A valid ServiceNotRegistered means another process holds the name (Taken); an invalid reply
    // or any other answer is Failed.
    return reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceNotRegistered ? Claim::Taken :
                                                                                                Claim::Failed;
}

void ServicesBus::Withdraw()
{
    // published_ is true only after a Publish that returned Owned, so Withdraw after a failed
    // Publish, or a second Withdraw, does nothing.
    if (!published_)
    {
        return;
    }
    if (auto* bus = connection_.interface())
    {
        bus->unregisterService(BusName());
    }
    connection_.unregisterObject(ObjectPath());
    published_ = false;
}

std::optional<QString> ServicesBus::HandOver(QStringList const& arguments, int timeout_ms) const
{
    auto message = QDBusMessage::createMethodCall(
        BusName(),
        ObjectPath(),
        InterfaceName(),
        QStringLiteral("commandLine"));
    message << arguments;
    // Events keep flowing meanwhile: the callee may live in this very process.
    auto const reply = connection_.call(message, QDBus::BlockWithGui, timeout_ms);
    // A timeout or a missing owner also arrives as an ErrorMessage, so any failure returns its
    // text and nullopt means the call was answered.
    if (reply.type() == QDBusMessage::ErrorMessage)
    {
        return reply.errorMessage();
    }
    return std::nullopt;
}

} // namespace qx
