// The wait cursor for as long as a library or gateway call blocks the window.
#pragma once

namespace qx::explorer
{

class WaitCursor
{
public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(WaitCursor const&) = delete;
    WaitCursor& operator=(WaitCursor const&) = delete;
};

} // namespace qx::explorer
