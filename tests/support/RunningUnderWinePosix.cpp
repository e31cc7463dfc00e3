/*
 * Outside Windows the answer is fixed, so nothing is looked up.
 */
#include "RunningUnderWine.h"

namespace zor_test {

bool RunningUnderWine() {
  return false;
}

}  // namespace zor_test
