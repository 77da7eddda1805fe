/*
 * Forks a child that runs the test's function and sends its text back through a pipe, and lets the
 * parent collect that text within a deadline. The constructor keeps the child's pid and the pipe's
 * read end. Finish reads until end of file, kills the child on timeout, reaps it and resets both
 * members, so a later Finish, or the destructor after one, returns nullopt at once.
 */
#include "tests/support/forked_child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qx::test
{

ForkedChild::ForkedChild(std::array<int, 2> start_fds, std::function<std::string()> const& body)
{
    int fds[2];
    // On failure pid_ stays -1, so Started is false and Finish returns nullopt.
    if (::pipe(fds) != 0)
    {
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0)
    {
        ::close(fds[0]);
        char go = 0;
        // The child drops its copy of the start pipe's write end first; otherwise that copy would
        // keep the pipe open and the read would never see end of file.
        if (start_fds[0] >= 0)
        {
            ::close(start_fds[1]);
            // Blocks until the parent closes its end, so that all children start at once.
            while (::read(start_fds[0], &go, 1) < 0 && errno == EINTR)
            {
            }
        }
        std::string text;
        try
        {
            text = body();
        }
        catch (...)
        {
            text = "exception";
        }
        // Loops because write may take only part of the text; a failed write ends the child with
        // status 2, which Finish turns into nullopt.
        std::size_t written = 0;
        while (written < text.size())
        {
            ssize_t const n = ::write(fds[1], text.data() + written, text.size() - written);
            if (n <= 0)
            {
                ::_exit(2);
            }
            written += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid_ < 0)
    {
        ::close(fds[0]);
        return;
    }
    // The parent has already closed its write end, so end of file reaches Finish once the child
    // exits.
    read_fd_ = fds[0];
}

ForkedChild::~ForkedChild()
{
    Finish();
}

std::optional<std::string> ForkedChild::Finish()
{
    if (pid_ <= 0)
    {
        return std::nullopt;
    }
    // The ten seconds cover the whole read, not each read: left shrinks each turn and is clamped
    // at zero, so a poll made after the deadline returns 0 at once and counts as a timeout.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    bool timed_out = false;
    while (true)
    {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{ read_fd_, POLLIN, 0 };
        int const ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready == 0)
        {
            timed_out = true;
            break;
        }
        // EINTR retries with the time left; any other poll error is handled like a timeout and
        // kills the child.
        if (ready < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            timed_out = true;
            break;
        }
        char buffer[256];
        ssize_t const n = ::read(read_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // Zero is end of file because the child has exited or closed the pipe; a read error other
        // than EINTR also stops the reading, but without a kill.
        if (n <= 0)
        {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(read_fd_);
    read_fd_ = -1;
    if (timed_out)
    {
        ::kill(pid_, SIGKILL);
    }
    // waitpid blocks until the child ends. A child killed by a signal or exiting non-zero gives
    // nullopt even when it wrote text.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        return std::nullopt;
    }
    return text;
}

} // namespace qx::test
