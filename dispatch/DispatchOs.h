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

// Has `step` run when the process's exit begins (main returns or exit() is called), before the
// static objects of the program that exist by then are destroyed. On Linux atexit does that from
// any library. On Windows a DLL's atexit records into the DLL's own table, which runs only at its
// detach, after the program's statics are gone; the UCRT keeps the process's table apart
// (_crt_atexit), and that is where the step goes. This library is never unloaded, so the
// table may keep its address.
void AtProcessExit(void (*step)());

// Has `release(value)` run when the calling thread ends, by the system's own per-thread slot (a
// POSIX thread key, a Windows fiber-local slot), which needs none of the thread's C++
// thread_local storage. One value per thread, and one `release` for the library (the first one
// given). False when the system has no slot left or cannot record the value; nothing is then
// released for it.
bool KeepUntilThreadEnds(void* value, void (*release)(void*));

}  // namespace zor_dispatch::os
