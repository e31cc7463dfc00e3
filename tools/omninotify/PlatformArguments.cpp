#include "PlatformArguments.h"

namespace omninotify {
namespace {

constexpr const char* kPlatformArguments[] = {"-LumoraUrl", "-Url"};

}  // namespace

std::vector<std::string> WithoutPlatformArguments(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool platform = false;
    for (const std::string option : kPlatformArguments) {
      if (args[i] == option) {
        // The platform takes the next argument as the value, whatever it looks like.
        ++i;
        platform = true;
        break;
      }
      if (args[i].compare(0, option.size() + 1, option + "=") == 0) {
        platform = true;
        break;
      }
    }
    if (!platform) kept.push_back(args[i]);
  }
  return kept;
}

}  // namespace omninotify
