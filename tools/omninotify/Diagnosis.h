// Why an operation failed, as far as a host can tell. The module answers only E_FAIL or -1, so
// this works the likely cause out from outside: it resolves the server URL with the module's
// rules and, when there is one, checks whether anything answers HTTP there.
#pragma once

#include <chrono>
#include <string>

#include "Resolution.h"

namespace omninotify {

struct Failure {
  int exitCode;
  std::string message;  // one line, without the program's name
};

// True when the resolution gives the module nowhere to go: no URL on premise, or no host in
// cloud mode. `why` gets the advice.
bool LacksServerURL(const Resolution& r, std::string* why);

// A Subscribe or Unsubscribe returned E_FAIL after `took`.
Failure ExplainRequestFailure(const Resolution& r, std::chrono::milliseconds took);

// RegisterCallback returned -1: the notifier did not connect.
Failure ExplainConnectFailure(const Resolution& r);

}  // namespace omninotify
