#include "Output.h"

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

}  // namespace omninotify
