// The test hooks, compiled only into the test-only build of the library (ZORSystemTesting),
// beside the library's own sources, whose seams they reach.
#include "ZORSystemTesting.h"

#include "ZORSysInternal.h"

void ZORSystemTesting_SetCommandLine(int argc, const char* const* argv) {
  zorsys::ReplaceCommandLine(argc, argv);
}

void ZORSystemTesting_ResetCommandLine() {
  zorsys::RestoreCommandLine();
}

void ZORSystemTesting_FailJsonAllocation(int nth) {
  zorsys::FailJsonStep(nth);
}
