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

// The length of the valid UTF-8 sequence at the start of `text` and its code point, or 0.
std::size_t Utf8Sequence(std::string_view text, char32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t least = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    codePoint = lead & 0x1f;
    least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    codePoint = lead & 0x0f;
    least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    codePoint = lead & 0x07;
    least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3f);
  }
  // Overlong forms, surrogates and code points past Unicode's end are not UTF-8.
  if (codePoint < least || (codePoint >= 0xd800 && codePoint <= 0xdfff) || codePoint > 0x10ffff) {
    return 0;
  }
  return length;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += text[i++];
    } else if (byte == '\n') {
      out += "\\n";
      ++i;
    } else if (byte == '\r') {
      out += "\\r";
      ++i;
    } else if (byte == '\t') {
      out += "\\t";
      ++i;
    } else if (byte < 0x80) {
      AppendEscape(out, 'x', byte);
      ++i;
    } else {
      char32_t codePoint = 0;
      const std::size_t length = Utf8Sequence(text.substr(i), codePoint);
      if (length == 0) {
        AppendEscape(out, 'x', byte);
        ++i;
      } else if (codePoint <= 0x9f) {
        AppendEscape(out, 'u', static_cast<unsigned>(codePoint));
        i += length;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
    }
  }
  return out;
}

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
