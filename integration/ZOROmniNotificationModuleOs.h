// What the module's unload needs of the operating system, one source file per system
// (ZOROmniNotificationModulePosix.cpp, ZOROmniNotificationModuleWindows.cpp).
#pragma once

namespace zor_module::os {

// True when the module's static objects are being destroyed because the process is ending, with
// its other threads ended already: on Windows, ExitProcess ends them wherever they were, inside
// one of the module's locks perhaps, before it unloads the DLLs. Nothing may wait for them then;
// the process's end closes the connections. Elsewhere the threads still run at exit, so the
// module closes its connections as when it is unloaded.
bool ProcessIsEnding();

}  // namespace zor_module::os
