/*
 * A constant false, so the unload code takes its full closing path.
 */
#include "ZOROmniNotificationModuleOs.h"

namespace zor_module::os {

bool ProcessIsEnding() {
  return false;
}

}  // namespace zor_module::os
