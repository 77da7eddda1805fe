// The library started in the test's own process (from the static library the module is made
// of) for the life of one object, so a test reaches its state directly.
#pragma once

#include "automation/library.h"

namespace qx::automation::test
{

class RunningLibraryScope
{
public:
    explicit RunningLibraryScope(LibrarySettings settings = {})
        : library_(StartLibrary(std::move(settings)))
    {
    }

    ~RunningLibraryScope()
    {
        StopLibrary();
    }

    RunningLibraryScope(RunningLibraryScope const&) = delete;
    RunningLibraryScope& operator=(RunningLibraryScope const&) = delete;

    TQxLibrary& Library() const
    {
        return library_;
    }

private:
    TQxLibrary& library_;
};

} // namespace qx::automation::test
