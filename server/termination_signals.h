// SIGTERM and SIGHUP (the end of the user's session), and SIGINT, as a Qt signal on the main thread, so that
// the program can stop its services and end cleanly. The handler only writes one byte into a
// pipe; everything else happens in the event loop.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace qx
{

class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    // Installs the handlers of SIGTERM, SIGHUP and SIGINT; one instance per process. Throws
    // std::system_error when the pipe cannot be made.
    explicit TerminationSignals(QObject* parent = nullptr);

    // Puts the default handlers back.
    ~TerminationSignals() override;

    TerminationSignals(TerminationSignals const&) = delete;
    TerminationSignals& operator=(TerminationSignals const&) = delete;

Q_SIGNALS:
    // On the main thread, once per signal that arrived.
    void Received(int signal_number);

private:
    void ReadSignals();

    QSocketNotifier* notifier_ = nullptr;
};

} // namespace qx
