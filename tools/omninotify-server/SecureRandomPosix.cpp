/*
 * Loops over getrandom until the caller's buffer is full, turning to the device only when the
 * kernel lacks that call; other failures, except an interrupting signal, abort.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "SecureRandom.h"

namespace zor::devserver {
namespace {

[[noreturn]] void NoRandomness(const char* what) {
  std::fprintf(stderr, "omninotify-server: no random bytes from the system (%s)\n", what);
  std::abort();
}

// For a kernel without getrandom.
void FromDevice(unsigned char* bytes, std::size_t count) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) NoRandomness("/dev/urandom");
  while (count > 0) {
    const ssize_t n = read(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    // End of file fails too: a 0 would leave `count` unchanged and loop for ever.
    if (n <= 0) NoRandomness("/dev/urandom");
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace

void FillSecureRandom(unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    // With flags 0 this blocks until the kernel's generator is seeded, early in boot.
    const ssize_t n = getrandom(bytes, count, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOSYS) return FromDevice(bytes, count);
    if (n <= 0) NoRandomness("getrandom");
    // A short result is continued: 256 of 600 bytes leaves 344 to ask for.
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
}

}  // namespace zor::devserver
