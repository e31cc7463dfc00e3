// Pieces shared by the fuzzers: splitting the input into texts, a UTF-8 check of our own and
// the failure report.
//
// The inputs are split at NUL bytes because every text the platform takes is a C string: a
// NUL could never reach it, so it is the natural separator and the fuzzer is free to move it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zorfuzz {

// A broken invariant: say which and where, then abort so that libFuzzer (or the replay, or
// ctest) reports the input.
[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define ZOR_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::zorfuzz::Fail(__FILE__, __LINE__, #condition))

inline std::vector<std::string> SplitAtNul(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts;
  const char* text = reinterpret_cast<const char*>(data);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i == size || text[i] == '\0') {
      parts.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
  return parts;
}

// Hands the texts out one by one; past the end it gives `fallback`.
class Texts {
 public:
  Texts(const std::uint8_t* data, std::size_t size) : _Parts(SplitAtNul(data, size)) {}
  bool Empty() const { return _Next >= _Parts.size(); }
  std::string Next(const std::string& fallback = std::string()) {
    return Empty() ? fallback : _Parts[_Next++];
  }
  std::size_t Remaining() const { return Empty() ? 0 : _Parts.size() - _Next; }

 private:
  std::vector<std::string> _Parts;
  std::size_t _Next = 0;
};

// Well-formed UTF-8 as RFC 3629 has it: shortest forms only, no surrogates, nothing above
// U+10FFFF. Written out here rather than borrowed from the JSON library under test.
inline bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0) {
      length = 2;
      code = b0 & 0x1F;
      minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      length = 3;
      code = b0 & 0x0F;
      minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      length = 4;
      code = b0 & 0x07;
      minimum = 0x10000;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      code = (code << 6) | (b & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace zorfuzz
