// A child process made with fork that runs a function of the test and hands its text back, for
// tests of what several processes do at once or of what a process may not do to itself.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace qx::test
{

// The child runs Body, writes its text into a pipe and ends with _exit, so nothing of the test
// framework runs in it. An exception in Body becomes the text "exception".
class ForkedChild
{
public:
    // Start_fds: a pipe whose end the child waits for before it runs Body, or { -1, -1 }.
    ForkedChild(std::array<int, 2> start_fds, std::function<std::string()> const& body);

    ~ForkedChild();

    ForkedChild(ForkedChild const&) = delete;
    ForkedChild& operator=(ForkedChild const&) = delete;

    bool Started() const
    {
        return pid_ > 0;
    }

    // Reads everything the child wrote and reaps it; the child's text, or nullopt when it failed
    // or did not end within ten seconds.
    std::optional<std::string> Finish();

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
};

} // namespace qx::test
