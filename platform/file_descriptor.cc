#include "platform/file_descriptor.h"

#include <unistd.h>

namespace qx::platform
{

bool FileDescriptor::Close()
{
    if (fd_ < 0)
    {
        return true;
    }
    // Closed once whatever close reports: after EINTR the descriptor is gone on Linux.
    int const rc = ::close(std::exchange(fd_, -1));
    return rc == 0;
}

} // namespace qx::platform
