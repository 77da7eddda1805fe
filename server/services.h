// The Services object of QxServer on the D-Bus session bus: other programs (QxExplorer above all)
// ask the running server to start or stop its services or to re-read one shared folder; a second
// instance of the program hands its command line over through it. Without a session bus the
// program runs without it.
#pragma once

#include <optional>
#include <string>

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>

namespace qx
{

class TqxmMonitor;

// Every method runs on the main thread, one call at a time, between the monitor's timer ticks
// and window events. A failure reaches the caller as the D-Bus error
// org.freedesktop.DBus.Error.Failed carrying the error's text.
class TServices
    : public QObject
    , protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.harlund.VaskFolders.Services")

public:
    explicit TServices(TqxmMonitor& monitor, QObject* parent = nullptr);

public Q_SLOTS:
    // SetActive(true): DoStart unless the gateway listens.
    void start();
    // SetActive(false): DoStop unless the gateway does not listen.
    void stop();
    // ReloadFolder: the folder servers re-read the folder's settings.
    void reload(QString const& FolderID);
    // A second instance's command line: "kill" ends the server, "policies" reloads the access
    // policies, anything else is ignored.
    void commandLine(QStringList const& arguments);

private:
    template<typename Call>
    void Serve(char const* method, Call&& call);

    TqxmMonitor& monitor_;
};

// The end of a session bus connection that was up: the bus daemon ends with the user's session,
// and a server left behind would keep its ports with nobody able to reach it. QtDBus reports the
// end as the local signal org.freedesktop.DBus.Local.Disconnected.
class SessionBusEnd : public QObject
{
    Q_OBJECT

public:
    // Watches Connection; one that is not connected now is never reported.
    explicit SessionBusEnd(QDBusConnection const& connection, QObject* parent = nullptr);

    // The connection was up and its end is watched.
    bool Watching() const
    {
        return watching_;
    }

Q_SIGNALS:
    // On this object's thread, once.
    void Ended();

private Q_SLOTS:
    void OnDisconnected();

private:
    bool watching_ = false;
    bool ended_ = false;
};

// The program's place on the bus: the object at /Services and the bus name.
class ServicesBus
{
public:
    enum class Claim
    {
        Owned, // this process serves the name
        Taken, // another process owns it
        Failed, // no bus, or the bus refused
    };

    // The session bus of this process (it may not be connected).
    ServicesBus();
    explicit ServicesBus(QDBusConnection connection);

    bool Connected() const;

    QDBusConnection const& Connection() const
    {
        return connection_;
    }

    // The bus's reason when it is not connected.
    QString ErrorText() const;

    // Another process serves the name.
    bool NameTaken() const;

    // Publishes the object, then claims the name (so that a call which started this program
    // finds the object). On Taken or Failed the object is withdrawn again.
    Claim Publish(TServices* services);

    // Withdraws the object and gives the name back.
    void Withdraw();

    // Hands the command line to the process that serves the name, waiting at most Timeout.
    // The error's text when that failed.
    std::optional<QString> HandOver(QStringList const& arguments, int timeout_ms) const;

private:
    QDBusConnection connection_;
    bool published_ = false;
};

} // namespace qx
