// Why an operation failed, as far as a host can tell. The module answers only E_FAIL or -1, so
// this works the likely cause out from outside: it resolves the server URL with the module's
// rules and, when there is one, checks whether anything answers HTTP there.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "Resolution.h"

namespace omninotify {

struct Failure {
  int exitCode;
  std::string message;  // one line, without the program's name
};

// True when the resolution gives the module nowhere to go: no URL on premise, no host in cloud
// mode, or a URL without http:// or https://. `why` gets the advice.
bool LacksServerURL(const Resolution& r, std::string* why);

// What the module or its libraries will refuse in a server URL that they could otherwise use:
// user information, a query, a fragment, and for https a trust file (SSL_CERT_FILE) that cannot
// be read (unless `withTrustFile` is false). One sentence each.
std::vector<std::string> ServerURLProblems(const Resolution& r, bool withTrustFile = true);

// A request to `requestURL` (a Subscribe or Unsubscribe that returned E_FAIL, or publish's
// own) failed without an answer after `took`.
Failure ExplainRequestFailure(const Resolution& r, const std::string& requestURL,
                              std::chrono::milliseconds took);

// RegisterCallback returned -1 after `took`: the notifier did not connect.
Failure ExplainConnectFailure(const Resolution& r, std::chrono::milliseconds took);

}  // namespace omninotify
