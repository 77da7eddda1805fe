#include "platform/file_descriptor.h"

#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qx::platform
{
namespace
{

bool IsOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Both ends of a new pipe, each owned.
std::pair<FileDescriptor, FileDescriptor> Pipe()
{
    int fds[2] = { -1, -1 };
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return { FileDescriptor(fds[0]), FileDescriptor(fds[1]) };
}

TEST(FileDescriptor, ClosesWhatItOwnsExactlyOnce)
{
    auto [read_end, write_end] = Pipe();
    int const read_fd = read_end.Get();
    int const write_fd = write_end.Get();
    ASSERT_TRUE(read_end.Valid());
    {
        FileDescriptor const gone = std::move(read_end);
        EXPECT_FALSE(read_end.Valid()); // a moved-from owner is empty
        EXPECT_EQ(gone.Get(), read_fd);
        EXPECT_TRUE(IsOpen(read_fd));
    }
    EXPECT_FALSE(IsOpen(read_fd));

    // Assigning closes the one held before; assigning to itself keeps it.
    auto [other_read, other_write] = Pipe();
    int const other_fd = other_read.Get();
    write_end = std::move(other_read);
    EXPECT_FALSE(IsOpen(write_fd));
    EXPECT_EQ(write_end.Get(), other_fd);
    auto& same = write_end;
    write_end = std::move(same);
    EXPECT_TRUE(IsOpen(other_fd));

    // Released, it is the caller's; closed, it is empty and a second close does nothing.
    int const released = other_write.Release();
    EXPECT_FALSE(other_write.Valid());
    EXPECT_TRUE(IsOpen(released));
    FileDescriptor taken;
    taken.Reset(released);
    EXPECT_TRUE(taken.Close());
    EXPECT_FALSE(IsOpen(released));
    EXPECT_FALSE(taken.Valid());
    EXPECT_TRUE(taken.Close());
}

TEST(FileDescriptor, ACloseThatFailsIsReported)
{
    auto [read_end, write_end] = Pipe();
    int const fd = read_end.Get();
    ASSERT_EQ(::close(fd), 0); // closed behind the owner's back
    EXPECT_FALSE(read_end.Close());
    EXPECT_FALSE(read_end.Valid());
}

} // namespace
} // namespace qx::platform
