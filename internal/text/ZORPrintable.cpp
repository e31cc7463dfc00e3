#include "ZORPrintable.h"

namespace zor::text {
namespace {

// "\\x" and two hex digits, or "\\u" and four.
void AppendEscape(std::string& out, char kind, unsigned value) {
  static const char kDigits[] = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = kind == 'u' ? 12 : 4; shift >= 0; shift -= 4) {
    out += kDigits[(value >> shift) & 0xf];
  }
}

// What the escaping rule sees at the start of a text: a character to show as it is, a control
// (C0 or DEL, one byte; C1, two bytes) given by its code point, or a byte that is not UTF-8.
struct Unit {
  enum class Kind { kShown, kControl, kNotUtf8 } kind;
  std::size_t length;  // bytes
  unsigned value;      // the control's code point, or the byte that is not UTF-8
};

inline Unit NextUnit(std::string_view text) {
  const auto byte = static_cast<unsigned char>(text[0]);
  if (byte >= 0x20 && byte < 0x7f) return {Unit::Kind::kShown, 1, 0};
  const std::size_t length = Utf8SequenceLength(text);
  if (length == 0) return {Unit::Kind::kNotUtf8, 1, byte};
  if (byte < 0x20 || byte == 0x7f) return {Unit::Kind::kControl, 1, byte};
  if (byte == 0xc2 && static_cast<unsigned char>(text[1]) <= 0x9f) {
    return {Unit::Kind::kControl, 2, static_cast<unsigned char>(text[1])};
  }
  return {Unit::Kind::kShown, length, 0};
}

// The length of the run of characters at the start of `text` that are shown as they are.
inline std::size_t ShownRun(std::string_view text) {
  std::size_t run = 0;
  while (run < text.size()) {
    const Unit unit = NextUnit(text.substr(run));
    if (unit.kind != Unit::Kind::kShown) break;
    run += unit.length;
  }
  return run;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the bounds of the second byte
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong below
    if (lead == 0xed) high = 0x9f;  // surrogates above
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong below
    if (lead == 0xf4) high = 0x8f;  // beyond U+10FFFF above
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

bool IsUtf8(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t run = ShownRun(text.substr(i)); run > 0) {
      out.append(text, i, run);
      i += run;
      continue;
    }
    const Unit unit = NextUnit(text.substr(i));
    if (unit.value == '\n') {
      out += "\\n";
    } else if (unit.value == '\r') {
      out += "\\r";
    } else if (unit.value == '\t') {
      out += "\\t";
    } else {
      // A C1 control by its code point; a C0 control, DEL or a stray byte as the byte.
      AppendEscape(out, unit.length == 2 ? 'u' : 'x', unit.value);
    }
    i += unit.length;
  }
  return out;
}

std::string PrintableJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    if (const std::size_t run = ShownRun(json.substr(i)); run > 0) {
      out.append(json, i, run);
      i += run;
      continue;
    }
    const Unit unit = NextUnit(json.substr(i));
    if (unit.kind == Unit::Kind::kControl) {
      AppendEscape(out, 'u', unit.value);
    } else {
      out += "\xef\xbf\xbd";
    }
    i += unit.length;
  }
  return out;
}

}  // namespace zor::text
