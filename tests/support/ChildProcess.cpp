// What does not depend on the system: waiting for output, running a program to its end.
#include "ChildProcess.h"

namespace zor_test {

// Asks done() before reading, so output collected earlier counts even with a zero timeout.
bool ChildProcess::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline || !ReadSome(deadline)) return done();
  }
}

// `stream` is _Out or _Err itself, growing as ReadSome appends; it is searched from its start, so
// text seen earlier matches at once.
bool ChildProcess::WaitFor(const std::string& text, const std::string& stream,
                           std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return stream.find(text) != std::string::npos; }, timeout);
}

bool ChildProcess::WaitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(text, _Out, timeout);
}

bool ChildProcess::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor(text, _Err, timeout);
}

RunResult RunToEnd(const std::vector<std::string>& argv, const ChildProcess::EnvChanges& env,
                   std::chrono::milliseconds timeout) {
  ChildProcess child(argv, env);
  RunResult result;
  // Must come first, as it fills Out() and Err(). After a timeout the output so far is still
  // returned, and the destructor of `child` ends the program.
  result.exitCode = child.WaitForExit(timeout);
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

}  // namespace zor_test
