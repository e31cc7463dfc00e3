// Prints, for every name in the environment variable ZOR_ARGPROBE_NAMES (comma-separated),
// one line "<name> <result> <foundIndex> [<value>]" of what QEMSysTSGetArg finds on this
// process's command line. foundIndex starts at -7 so that "unchanged" shows.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "system/ZORSysEnv.h"

int main() {
  char* names = nullptr;
  ZORGetEnvValue("ZOR_ARGPROBE_NAMES", &names);
  if (names == nullptr) return 2;
  std::string all(names);
  std::free(names);
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    const std::string name = all.substr(start, end - start);
    int first = 1;
    int found = -7;
    ZORUnicodeString value("stale");
    const long result = QEMSysTSGetArg(name.c_str(), first, found, value);
    std::printf("%s %ld %d [%s]\n", name.c_str(), result, found, value.ConvertToChar());
    start = end + 1;
  }
  return 0;
}
