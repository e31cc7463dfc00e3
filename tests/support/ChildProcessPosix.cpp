/*
 * Starts a program with posix_spawn, gathers its output through two pipes and collects its exit
 * status. The constructor leaves the process id and the read ends in Handles; ReadSome moves bytes
 * from there into _Out and _Err, and WaitForExit repeats it until the pipes end, then reaps the
 * process. A field set back to -1 is finished with, and Signal, the destructor and the reading
 * code all go by that.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zor_test {

struct ChildProcess::Handles {
  pid_t pid = -1;
  int outFd = -1;
  int errFd = -1;
};

namespace {

// Splits at the first '=', so "A=b=c" gives A the value "b=c". The map keeps one entry per name,
// so a change replaces the inherited value instead of adding a second one.
std::vector<std::string> Environment(const ChildProcess::EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) vars[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the strings themselves, so `texts` must stay alive and unchanged while
// they are used. The null at the end is how posix_spawn finds the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env,
                           Output output)
    : _ReadOut(output == Output::Read), _Handles(std::make_unique<Handles>()) {
  pid_t& pid = _Handles->pid;
  int& outFd = _Handles->outFd;
  int& errFd = _Handles->errFd;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate does not carry close-on-exec, so it survives into the program while the original
  // pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing else of the test goes with the program: a listening socket of a server the test
  // runs in-process (Asio opens them without close-on-exec) would go on accepting connections
  // in the child after the test stopped that server, and keep its port from being bound again.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = Environment(env);
  std::vector<char*> argPointers = Pointers(args);
  std::vector<char*> envPointers = Pointers(vars);
  // posix_spawn does not search PATH, and it returns the error number instead of setting errno.
  const int spawned = posix_spawn(&pid, args.at(0).c_str(), &actions, nullptr, argPointers.data(),
                                  envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, reading would never reach the end of the output.
  close(out[1]);
  close(err[1]);
  outFd = out[0];
  errFd = err[0];
  // The destructor does not run when a constructor throws, so the read ends are closed here.
  if (spawned != 0) {
    close(outFd);
    close(errFd);
    pid = -1;
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(spawned));
  }
}

ChildProcess::~ChildProcess() {
  const pid_t pid = _Handles->pid;
  const int outFd = _Handles->outFd;
  const int errFd = _Handles->errFd;
  if (pid > 0) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
}

// Does one poll and at most one read of 4096 bytes per pipe, so 10000 waiting bytes take several
// calls. True can also mean that time ran out, so the caller checks the clock itself.
bool ChildProcess::ReadSome(std::chrono::steady_clock::time_point deadline) {
  int& outFd = _Handles->outFd;
  int& errFd = _Handles->errFd;
  pollfd fds[2];
  nfds_t count = 0;
  if (_ReadOut && outFd >= 0) fds[count++] = {outFd, POLLIN, 0};
  if (errFd >= 0) fds[count++] = {errFd, POLLIN, 0};
  if (count == 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  // A negative timeout would make poll wait without limit.
  if (left <= 0) return true;
  const int ready = poll(fds, count, static_cast<int>(left));
  if (ready < 0 && errno != EINTR) return false;
  for (nfds_t i = 0; i < count && ready > 0; ++i) {
    // A hang-up without data also counts as ready; read then returns 0 and the pipe is closed
    // below.
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    const bool isOut = fds[i].fd == outFd;
    if (got > 0) {
      (isOut ? _Out : _Err).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fds[i].fd);
      (isOut ? outFd : errFd) = -1;
    }
  }
  return Reading();
}

bool ChildProcess::Reading() const {
  return (_ReadOut && _Handles->outFd >= 0) || _Handles->errFd >= 0;
}

void ChildProcess::Signal(int signal) {
  // After the reap pid is -1, and kill with -1 would signal every process this one may signal.
  if (_Handles->pid > 0) kill(_Handles->pid, signal);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds timeout) {
  pid_t& pid = _Handles->pid;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pipes end when the program exits; it has no children that could keep them open. An
  // unread standard output is not waited on: standard error ends as well.
  while (std::chrono::steady_clock::now() < deadline && ReadSome(deadline)) {
  }
  if (pid <= 0) return std::nullopt;
  if (Reading()) return std::nullopt;  // still running: the destructor kills it
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return std::nullopt;
  // Cleared before the status is examined, so the destructor never kills a reaped id that the
  // system may have reused.
  pid = -1;
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace zor_test
