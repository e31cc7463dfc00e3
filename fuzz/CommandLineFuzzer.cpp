// The command-line lookup QEMSysTSGetArg over arbitrary argument vectors (the input, split at
// NUL bytes, is the vector, program name first). It must never crash, and every lookup must
// agree with the plain model of "-Name value" and "-Name=value" in CommandLineModel.h: the
// result, the index found, the value, and the in/out numbers left as documented. The names
// looked up are the two the module reads and names taken from the arguments themselves, so
// that lookups hit as well as miss.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "CommandLineModel.h"
#include "FuzzSupport.h"
#include "ZORSystemTesting.h"
#include "system/ZORSysEnv.h"
#include "system/ZORUnicodeString.h"

namespace {

// Long vectors add nothing that short ones miss, and every lookup walks the whole vector.
constexpr std::size_t kMaxArgs = 64;
constexpr std::size_t kMaxNames = 24;
constexpr int kUntouched = -4242;

void CheckLookup(const std::vector<std::string>& argv, const std::string& name, int start) {
  int firstIndex = start;
  int foundIndex = kUntouched;
  ZORUnicodeString value("left over");
  const long result = QEMSysTSGetArg(name.c_str(), firstIndex, foundIndex, value);
  const zorfuzz::ArgLookup expected = zorfuzz::LookUpArg(argv, name, start);
  ZOR_FUZZ_CHECK(firstIndex == start);
  if (expected.found) {
    ZOR_FUZZ_CHECK(result == 0);
    ZOR_FUZZ_CHECK(foundIndex == expected.index);
    ZOR_FUZZ_CHECK(expected.value == value.ConvertToChar());
  } else {
    ZOR_FUZZ_CHECK(result == -1);
    ZOR_FUZZ_CHECK(foundIndex == kUntouched);
    ZOR_FUZZ_CHECK(value == "");
  }
}

// Every occurrence in turn, each search starting after the previous find.
void CheckWalk(const std::vector<std::string>& argv, const std::string& name) {
  int start = 1;
  for (std::size_t steps = 0; steps <= argv.size(); ++steps) {
    int firstIndex = start;
    int foundIndex = kUntouched;
    ZORUnicodeString value;
    const long result = QEMSysTSGetArg(name.c_str(), firstIndex, foundIndex, value);
    const zorfuzz::ArgLookup expected = zorfuzz::LookUpArg(argv, name, start);
    ZOR_FUZZ_CHECK((result == 0) == expected.found);
    if (!expected.found) return;
    ZOR_FUZZ_CHECK(foundIndex == expected.index && foundIndex >= start);
    start = foundIndex + 1;
  }
  zorfuzz::Fail(__FILE__, __LINE__, "the walk did not end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv = zorfuzz::SplitAtNul(data, size);
  if (argv.size() > kMaxArgs) argv.resize(kMaxArgs);
  zorfuzz::SetCommandLine(argv);

  std::set<std::string> names = {"LumoraUrl", "Url", ""};
  for (const std::string& arg : argv) {
    if (names.size() >= kMaxNames) break;
    std::string name = arg.rfind("-", 0) == 0 ? arg.substr(1) : arg;
    names.insert(name.substr(0, name.find('=')));
    names.insert(arg);
  }
  const int count = static_cast<int>(argv.size());
  const int starts[] = {
      -1,        0,     1,         2,
      count - 1, count, count + 1, static_cast<int>(size % static_cast<std::size_t>(count + 2))};
  for (const std::string& name : names) {
    for (const int start : starts) CheckLookup(argv, name, start);
    CheckWalk(argv, name);
  }

  // No name at all is no argument.
  int firstIndex = 1;
  int foundIndex = kUntouched;
  ZORUnicodeString value("left over");
  ZOR_FUZZ_CHECK(QEMSysTSGetArg(nullptr, firstIndex, foundIndex, value) == -1);
  ZOR_FUZZ_CHECK(foundIndex == kUntouched && value == "");

  ZORSystemTesting_ResetCommandLine();
  return 0;
}
