// Per-thread initialisation of the component layer. Each thread that uses component objects
// initialises once per use and uninitialises as often; the count lives in the shared component
// runtime (libqxcom), so a library and its host see the same one.
#pragma once

#include <cstdint>

#include "platform/com_base.h"

namespace qx::platform
{

// S_OK for the thread's first initialisation, S_FALSE for every nested one.
HResult ComInitialize();

// Balances one ComInitialize; a call without one is ignored.
void ComUninitialize();

// How many initialisations of the calling thread are not yet balanced.
std::uint32_t ComInitializeCount();

// Undoes the thread's initialisations for the lifetime of the object (RAII for ComInitialize).
class ComInitialization
{
public:
    ComInitialization();
    ~ComInitialization();

    ComInitialization(ComInitialization const&) = delete;
    ComInitialization& operator=(ComInitialization const&) = delete;

    HResult Result() const
    {
        return result_;
    }

private:
    HResult result_;
};

} // namespace qx::platform
