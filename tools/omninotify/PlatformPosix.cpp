/*
 * Implements the platform functions on POSIX calls. PrepareProcess must run before output starts:
 * with SIGPIPE ignored, writing to a closed pipe returns an error, which WriteWithin turns into
 * false, instead of ending the process.
 */
#include <dlfcn.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Platform.h"

namespace omninotify {

void PrepareProcess() {
  signal(SIGPIPE, SIG_IGN);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::tm UtcTime(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return utc;
}

bool IsTerminal(std::FILE* stream) {
  return isatty(fileno(stream)) == 1;
}

void SetEnvironment(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
}

void* NotificationLibraryFunction(const char* name) {
  // The library came with the module, among the process's global symbols.
  return dlsym(RTLD_DEFAULT, name);
}

bool ReadStandardInput(std::string& out) {
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
    out.append(buffer, got);
    // A short read means end of input or an error, and ferror tells them apart. Input of exactly
    // 65536 bytes takes a second read, which returns 0.
    if (got < sizeof buffer) return std::ferror(stdin) == 0;
  }
}

bool WriteWithin(std::FILE* stream, const std::string& text, std::chrono::milliseconds wait) {
  // Empties the stdio buffer first, since the writes below go straight to the descriptor and would
  // otherwise overtake earlier text.
  if (std::fflush(stream) != 0) return false;
  const int fd = fileno(stream);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t done = 0;
  while (done < text.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // A negative timeout would make poll wait forever; 0 still allows one immediate check.
    if (left < 0) return false;
    pollfd ready{fd, POLLOUT, 0};
    const int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & POLLOUT) == 0) return false;
    // Once poll says a pipe has room, a write of at most PIPE_BUF bytes does not block.
    const std::size_t chunk = std::min<std::size_t>(text.size() - done, PIPE_BUF);
    const ssize_t wrote = write(fd, text.data() + done, chunk);
    if (wrote < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    // A write may take less than the chunk, so the loop resumes from here. With a PIPE_BUF of
    // 4096, 10000 bytes go out as 4096, 4096 and 1808 if each is taken whole.
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace omninotify
