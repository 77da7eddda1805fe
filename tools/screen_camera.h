// What the screenshot tools share: a temporary home to run in, an event pump with a time bound,
// and the camera that writes a shown window as a PNG file.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QEventLoop>

class QWidget;

namespace qx::screens
{

// A private HOME with its XDG folders and TMPDIR, removed again when it goes. The session bus
// address points at nothing, so that Qt does not reach the user's desktop (its tray, for one).
class TemporaryHome
{
public:
    // Prefix names the folder (<prefix>-XXXXXX under TMPDIR).
    explicit TemporaryHome(std::string const& prefix);
    ~TemporaryHome();

    TemporaryHome(TemporaryHome const&) = delete;
    TemporaryHome& operator=(TemporaryHome const&) = delete;

    std::filesystem::path const& Root() const
    {
        return root_;
    }

private:
    std::filesystem::path root_;
};

// Runs the event loop until Done holds or the time is up.
template<typename Predicate>
bool PumpUntil(Predicate done, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Lets layouts, expose and paint events settle.
void Settle();

bool Exposed(QWidget const* widget);

class Photographer
{
public:
    // Program names the messages of failures.
    Photographer(std::string program, std::filesystem::path folder);

    // Waits for the widget to be on screen, then writes what it shows.
    void Take(QWidget* widget, char const* file_name);

    bool AllWritten() const
    {
        return failures_ == 0;
    }

private:
    void Fail(char const* file_name, char const* why);

    std::string program_;
    std::filesystem::path folder_;
    int failures_ = 0;
};

} // namespace qx::screens
