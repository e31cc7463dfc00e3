// What the dispatch library needs of the operating system, one source file per system
// (DispatchPosix.cpp, DispatchWindows.cpp).
//
// Staying loaded. Once loaded, the library is never unloaded: on Linux its link marks it so
// (-z nodelete); on Windows it pins itself in memory when it is loaded.
#pragma once

#include <cstddef>

#include "notifapi/QEMOmniNotifApi.h"

namespace zor_dispatch::os {

// Destroys the notification library's handles that a module being unloaded leaves behind.
// Destroying a handle joins its threads. Where the unload runs under a lock that a thread needs
// to end (Windows' loader lock, held while a DLL's static destructors run), that would deadlock:
// there the handles are destroyed on a thread of this library once the unload has returned.
// Elsewhere they are destroyed before this returns.
void DestroyAtUnload(const QEMOmniNotifApiHandle* handles, std::size_t count);

}  // namespace zor_dispatch::os
