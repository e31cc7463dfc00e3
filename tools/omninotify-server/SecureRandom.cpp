#include "SecureRandom.h"

#include <vector>

namespace zor::devserver {

std::string SecureRandomHex(std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(count);
  FillSecureRandom(bytes.data(), bytes.size());
  std::string text;
  text.reserve(2 * count);
  for (const unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0xf];
  }
  return text;
}

bool EqualInConstantTime(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at, whatever the first difference; volatile keeps the compiler from
  // ending the loop early once the answer is known.
  volatile unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ = static_cast<unsigned char>(
        differ | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return differ == 0;
}

}  // namespace zor::devserver
