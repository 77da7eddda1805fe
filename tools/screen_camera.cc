/*
 * Gives the screenshot tools a private, throw-away home and a camera for windows. TemporaryHome
 * makes a fresh folder, points HOME, the XDG folders and TMPDIR into it, and deletes the whole
 * tree when it is destroyed. Photographer::Take pumps Qt events until the widget is exposed, lets
 * it settle, and then saves the grabbed image as an 8-bit indexed PNG in its folder. Each failure
 * prints a message and is counted, so AllWritten reports whether every picture was saved.
 */
#include "tools/screen_camera.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <QWindow>

namespace qx::screens
{

using namespace std::chrono_literals;

TemporaryHome::TemporaryHome(std::string const& prefix)
{
    char const* base = std::getenv("TMPDIR");
    // A relative or empty TMPDIR falls back to /tmp; for example, TMPDIR=tmp with prefix "shots"
    // gives "/tmp/shots-XXXXXX". TMPDIR is read here, before the loop below overwrites it.
    std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the Xs inside the buffer itself, so after success pattern holds the name of
    // the folder it created.
    if (::mkdtemp(pattern.data()) == nullptr)
    {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    root_ = pattern;
    std::vector<std::pair<char const*, std::filesystem::path>> const folders{
        { "HOME", root_ / "home" },
        { "XDG_CONFIG_HOME", root_ / "home/.config" },
        { "XDG_DATA_HOME", root_ / "home/.local/share" },
        { "XDG_STATE_HOME", root_ / "home/.local/state" },
        { "XDG_CACHE_HOME", root_ / "home/.cache" },
        { "XDG_RUNTIME_DIR", root_ / "run" },
        { "TMPDIR", root_ / "tmp" },
    };
    for (auto const& [name, folder] : folders)
    {
        std::filesystem::create_directories(folder);
        // The default replace option sets the mode to exactly owner read, write and execute
        // (0700), whatever the umask left.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        ::setenv(name, folder.c_str(), 1);
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
}

TemporaryHome::~TemporaryHome()
{
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
    std::filesystem::remove_all(root_, ec);
}

void Settle()
{
    // The predicate never holds, so events are always pumped for the whole 300 ms and the false
    // result carries nothing.
    PumpUntil([] { return false; }, 300ms);
}

bool Exposed(QWidget const* widget)
{
    // windowHandle is null until the native window exists, which is why it is checked before
    // isExposed.
    auto const* window = widget->windowHandle();
    return widget->isVisible() && window != nullptr && window->isExposed();
}

Photographer::Photographer(std::string program, std::filesystem::path folder)
    : program_(std::move(program))
    , folder_(std::move(folder))
{
}

void Photographer::Take(QWidget* widget, char const* file_name)
{
    if (widget == nullptr)
    {
        Fail(file_name, "the window was not there");
        return;
    }
    // Waits for at most PumpUntil's default of five seconds.
    if (!PumpUntil([widget] { return Exposed(widget); }))
    {
        Fail(file_name, "the window did not appear");
        return;
    }
    Settle();
    // A window has few colours, and the shades of its text fit in 256 of them: the files come
    // out at a fifth of the size and look the same.
    QImage const picture = widget->grab().toImage().convertToFormat(
        QImage::Format_Indexed8,
        Qt::ThresholdDither | Qt::AvoidDither);
    auto const path = folder_ / file_name;
    // A null grab is caught first, so save is never called on it.
    if (picture.isNull() || !picture.save(QString::fromStdString(path.string()), "PNG", 0))
    {
        Fail(file_name, "the picture could not be written");
        return;
    }
    // Each picture written is reported on stdout with its pixel size.
    std::printf("%s (%dx%d)\n", path.c_str(), picture.width(), picture.height());
}

void Photographer::Fail(char const* file_name, char const* why)
{
    std::fprintf(stderr, "%s: %s: %s\n", program_.c_str(), file_name, why);
    ++failures_;
}

} // namespace qx::screens
