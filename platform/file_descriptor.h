// An owned file descriptor (a socket, a file, an inotify or event descriptor): closed when it
// goes, moved but never copied, so an owner needs no close or move code of its own.
#pragma once

#include <utility>

namespace qx::platform
{

class FileDescriptor
{
public:
    FileDescriptor() = default;

    // Takes Fd (-1 for none).
    explicit FileDescriptor(int fd)
        : fd_(fd)
    {
    }

    ~FileDescriptor()
    {
        Close();
    }

    FileDescriptor(FileDescriptor&& other) noexcept
        : fd_(other.Release())
    {
    }

    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
        {
            Reset(other.Release());
        }
        return *this;
    }

    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;

    int Get() const
    {
        return fd_;
    }

    bool Valid() const
    {
        return fd_ >= 0;
    }

    // Gives the descriptor up without closing it.
    int Release()
    {
        return std::exchange(fd_, -1);
    }

    // Closes the descriptor held and takes Fd.
    void Reset(int fd = -1)
    {
        Close();
        fd_ = fd;
    }

    // Closes now; false when the close reported an error (a late write failure).
    bool Close();

private:
    int fd_ = -1;
};

} // namespace qx::platform
