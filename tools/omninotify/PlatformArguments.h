// The platform's own command-line arguments, which the module reads from the process's command
// line itself: "-LumoraUrl URL" and "-Url URL" (or "-Name=URL"). omninotify accepts them
// anywhere on its command line and leaves them to the module.
#pragma once

#include <string>
#include <vector>

namespace omninotify {

// `args` without the program name, less every platform argument and its value, as the
// platform's lookup would take them.
std::vector<std::string> WithoutPlatformArguments(const std::vector<std::string>& args);

}  // namespace omninotify
