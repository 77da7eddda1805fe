/*
 * Turns SIGTERM, SIGHUP and SIGINT into the Qt signal Received through a pipe. The handler writes
 * the signal number as one byte, a QSocketNotifier on the read end wakes the event loop, and
 * ReadSignals emits one Received per byte. The constructor installs the handlers only after the
 * pipe and notifier exist; the destructor restores the defaults before it closes the pipe.
 */
#include "server/termination_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace qx
{

namespace
{

// The pipe's ends; only the handler and the one instance use them.
std::atomic<int> gSignalWriteEnd{ -1 };
int gSignalReadEnd = -1;

// SIGINT too: started from a terminal, Ctrl+C ends the server as cleanly as the session's end.
constexpr int HandledSignals[] = { SIGTERM, SIGHUP, SIGINT };

// Only an atomic load and write(2) run here, both usable inside a handler; errno is restored so
// the interrupted code never sees write's errno.
extern "C" void OnTerminationSignal(int signal_number)
{
    int const saved_errno = errno;
    int const fd = gSignalWriteEnd.load();
    if (fd >= 0)
    {
        auto const byte = static_cast<unsigned char>(signal_number);
        [[maybe_unused]] auto const written = ::write(fd, &byte, 1);
    }
    errno = saved_errno;
}

} // namespace

TerminationSignals::TerminationSignals(QObject* parent)
    : QObject(parent)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    gSignalReadEnd = fds[0];
    gSignalWriteEnd.store(fds[1]);

    notifier_ = new QSocketNotifier(gSignalReadEnd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { ReadSignals(); });

    struct sigaction action = {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int const number : HandledSignals)
    {
        ::sigaction(number, &action, nullptr);
    }
}

TerminationSignals::~TerminationSignals()
{
    for (int const number : HandledSignals)
    {
        ::signal(number, SIG_DFL);
    }
    // The write end is cleared before the pipe is closed, so a handler that still runs writes into
    // no descriptor.
    int const write_end = gSignalWriteEnd.exchange(-1);
    delete notifier_;
    notifier_ = nullptr;
    ::close(write_end);
    ::close(gSignalReadEnd);
    gSignalReadEnd = -1;
}

void TerminationSignals::ReadSignals()
{
    unsigned char bytes[16];
    for (;;)
    {
        // The read end is non-blocking, so reading stops at -1 once the pipe is empty, after every
        // queued signal has been emitted.
        auto const count = ::read(gSignalReadEnd, bytes, sizeof bytes);
        if (count <= 0)
        {
            break;
        }
        for (ssize_t i = 0; i < count; ++i)
        {
            Q_EMIT Received(bytes[i]);
        }
    }
}

} // namespace qx
