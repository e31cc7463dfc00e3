#include "Output.h"

#include <algorithm>
#include <cerrno>

#if !defined(_WIN32)
#include <limits.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace omninotify {
namespace {

// "\\x" and two hex digits, or "\\u" and four.
void AppendEscape(std::string& out, char kind, unsigned value) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = kind == 'u' ? 12 : 4; shift >= 0; shift -= 4)
    out += kDigits[(value >> shift) & 0xf];
}

}  // namespace

std::string PrintableJson(const nlohmann::ordered_json& value) {
  const std::string json = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The dump is valid UTF-8, and outside strings it is plain ASCII: DEL and the C1 controls can
  // only stand inside strings, where an escape means the same character.
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0u;
    if (byte == 0x7f) {
      out += "\\u007f";
    } else if (byte == 0xc2 && next >= 0x80 && next <= 0x9f) {
      AppendEscape(out, 'u', next);
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

bool PrintLine(std::FILE* stream, std::string_view text) {
  const std::string line = Printable(text) + "\n";
  return std::fwrite(line.data(), 1, line.size(), stream) == line.size() &&
         std::fflush(stream) == 0;
}

bool WriteWithin(std::FILE* stream, const std::string& text, std::chrono::milliseconds wait) {
#if defined(_WIN32)
  (void)wait;
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() &&
         std::fflush(stream) == 0;
#else
  if (std::fflush(stream) != 0) return false;
  const int fd = fileno(stream);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::size_t done = 0;
  while (done < text.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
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
    done += static_cast<std::size_t>(wrote);
  }
  return true;
#endif
}

}  // namespace omninotify
