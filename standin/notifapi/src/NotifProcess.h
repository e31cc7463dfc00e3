// What the library needs to know of its process's end: one source file per system
// (NotifProcessPosix.cpp, NotifProcessWindows.cpp).
#pragma once

namespace qem::notif {

// True once the process has begun to exit, as opposed to the library being unloaded from a
// process that goes on. Windows ends every other thread before a library's static destructors
// run at exit, so waiting for threads then would only hold the exit up.
bool ProcessIsExiting();

}  // namespace qem::notif
