// The -v log of the development server: one line per event. What clients sent is in it, so each
// line is made printable first.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "DevServer.h"
#include "ZORPrintable.h"

namespace zor::devserver {

class ServerLog {
 public:
  ServerLog(bool verbose, std::function<void(const std::string&)> sink)
      : _Verbose(verbose), _Sink(std::move(sink)) {}

  void Note(const std::string& line) const {
    if (!_Verbose) return;
    const std::string printable = "[omninotify-server] " + zor::text::Printable(line);
    if (_Sink) {
      _Sink(printable);
    } else {
      std::fprintf(stderr, "%s\n", printable.c_str());
    }
  }

 private:
  const bool _Verbose;
  const std::function<void(const std::string&)> _Sink;
};

}  // namespace zor::devserver
