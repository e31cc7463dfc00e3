// A program run as a user runs it: its own process, its own environment and command line, its
// standard output and error read through pipes, signals sent to it, every wait bounded. One
// source file per system (ChildProcessPosix.cpp, ChildProcessWindows.cpp) behind this header.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zor_test {

class ChildProcess {
 public:
  // Variables set to a value, or removed with std::nullopt, on top of this process's
  // environment.
  using EnvChanges = std::map<std::string, std::optional<std::string>>;

  // What becomes of the program's standard output.
  enum class Output {
    Read,    // read into Out()
    Unread,  // a pipe that nobody reads: once it is full, the program's writes block
  };

  // Starts `argv[0]` with `argv`; standard input is /dev/null. Throws std::runtime_error when
  // the program cannot be started.
  ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env,
               Output output = Output::Read);
  // Kills the program if it is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads until `text` has appeared on standard output (or error); false when `timeout` passed
  // or the output ended first.
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout);

  // Reads until `done()` holds; false when `timeout` passed or the output ended first.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // SIGINT or SIGTERM ask the program to stop (on Windows: Ctrl+Break to its console process
  // group), SIGKILL ends it.
  void Signal(int signal);

  // Reads all output and waits for the exit: the exit code, or std::nullopt when the program
  // was still running after `timeout` (it is killed then) or ended by a signal.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

  const std::string& Out() const { return _Out; }
  const std::string& Err() const { return _Err; }

 private:
  // Reads what is ready, waiting at most until `deadline`; false when every pipe read has
  // ended.
  bool ReadSome(std::chrono::steady_clock::time_point deadline);
  bool Reading() const;
  bool WaitFor(const std::string& text, const std::string& stream,
               std::chrono::milliseconds timeout);

  struct Handles;  // the system's process and pipe handles

  bool _ReadOut = true;
  std::unique_ptr<Handles> _Handles;
  std::string _Out;
  std::string _Err;
};

// Runs a program to its end, within `timeout`.
struct RunResult {
  std::optional<int> exitCode;
  std::string out;
  std::string err;
};
RunResult RunToEnd(const std::vector<std::string>& argv, const ChildProcess::EnvChanges& env,
                   std::chrono::milliseconds timeout);

}  // namespace zor_test
