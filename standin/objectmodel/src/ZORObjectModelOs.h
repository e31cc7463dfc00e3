// What the object-model runtime needs of the operating system, one source file per system
// (ZORObjectModelPosix.cpp, ZORObjectModelWindows.cpp).
#pragma once

namespace zor_objectmodel::os {

// The loaded module (executable or shared library) whose image holds `address`, as an opaque
// identity; null for an address in no module (the stack, the heap). Called with no lock of the
// dictionary held: the loader takes its own lock here, and holds it while a module's static
// initialisers and destructors run.
const void* ModuleOf(const void* address);

}  // namespace zor_objectmodel::os
