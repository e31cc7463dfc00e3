// The system library's JSON writer with arbitrary texts. The input is read as a little
// program that builds a document with the writer's classes; a model of the same document is
// built beside it. The written text must always parse, and must give back the model: every
// text that is valid UTF-8 unchanged, every other one with U+FFFD in place of its bad bytes,
// which is what the writer promises instead of failing.
//
// Program: texts separated by NUL. In an object, each text's first byte says what comes:
//   s<key> <text>   a string member          r<key> <text>   raw JSON (a string if not JSON)
//   v<key> <text>   a string through a value =<key> <text>   Set: the only member from now on
//   a<key> ...]     an array member          o<key> ...}     an object member
//   anything else   a string member keyed by the whole text
// In an array: s<text>, r<text>, a...], o...}, "]" ends it, anything else is a string element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzSupport.h"
#include "system/QEMSysJSON.h"
#include "system/ZORUnicodeString.h"

namespace {

using Json = nlohmann::ordered_json;
using zorfuzz::IsValidUtf8;
using zorfuzz::Texts;

constexpr int kMaxDepth = 8;
constexpr int kMaxItems = 64;
const char* const kReplacement = "\xEF\xBF\xBD";

// Deepest bracket nesting outside strings; only meaningful for text that parses.
int NestingDepth(const std::string& text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// What the writer makes of raw text: the JSON it holds, or the text as a string when it does
// not parse or nests too deeply (the writer's limit is 256 levels; near it either outcome is
// right, so the caller writes such text as a plain string instead). Sets `raw` to whether the
// text may be handed over raw.
Json ExpectRaw(const std::string& text, bool& raw) {
  const int depth = NestingDepth(text);
  raw = depth < 200 || depth > 320;
  if (depth > 320) return Json(text);
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Json(text);
  return parsed;
}

void CheckText(const std::string& text) {
  // The writer takes the bytes as given; the conversion to UTF-8 is a copy.
  char* copy = QEMSysStrToUTF8(ZORUnicodeString(text.c_str()));
  ZOR_FUZZ_CHECK(copy != nullptr && text == copy);
  std::free(copy);
}

Json BuildObject(Texts& in, QEMSysJSONObject& object, int depth);

Json BuildArray(Texts& in, QEMSysJSONArray& array, int depth) {
  Json expected = Json::array();
  for (int items = 0; items < kMaxItems && !in.Empty(); ++items) {
    const std::string head = in.Next();
    if (head == "]") break;
    const char kind = head.empty() ? '\0' : head[0];
    const std::string rest = head.empty() ? head : head.substr(1);
    QEMSysJSONValue value;
    Json element;
    if (kind == 'r') {
      bool raw = true;
      element = ExpectRaw(rest, raw);
      value.Set(rest.c_str(), raw);
      if (!raw) element = rest;
    } else if (kind == 'a' && depth < kMaxDepth) {
      QEMSysJSONArray inner;
      element = BuildArray(in, inner, depth + 1);
      value.Set(inner);
    } else if (kind == 'o' && depth < kMaxDepth) {
      QEMSysJSONObject inner;
      element = BuildObject(in, inner, depth + 1);
      value.Set(inner);
    } else {
      const std::string& text = kind == 's' ? rest : head;
      CheckText(text);
      value.Set(text.c_str(), false);
      element = text;
    }
    array.Add(value);
    expected.push_back(std::move(element));
  }
  return expected;
}

struct LastPair {
  std::string key;
  Json value;
};

Json BuildObject(Texts& in, QEMSysJSONObject& object, int depth, LastPair* last) {
  Json expected = Json::object();
  // One pair for all members: Set replaces what it held and Add takes a copy.
  QEMSysJSONPair pair;
  for (int items = 0; items < kMaxItems && !in.Empty(); ++items) {
    const std::string head = in.Next();
    if (head == "}") break;
    const char kind = head.empty() ? '\0' : head[0];
    std::string key = head.empty() ? head : head.substr(1);
    Json member;
    if (kind == 'r') {
      const std::string text = in.Next();
      bool raw = true;
      member = ExpectRaw(text, raw);
      if (!raw) member = text;
      pair.Set(key.c_str(), text.c_str(), raw);
    } else if (kind == 'v') {
      const std::string text = in.Next();
      QEMSysJSONValue value;
      value.Set(text.c_str(), false);
      pair.Set(key.c_str(), value);
      member = text;
    } else if (kind == 'a' && depth < kMaxDepth) {
      QEMSysJSONArray array;
      member = BuildArray(in, array, depth + 1);
      QEMSysJSONValue value;
      value.Set(array);
      pair.Set(key.c_str(), value);
    } else if (kind == 'o' && depth < kMaxDepth) {
      QEMSysJSONObject inner;
      member = BuildObject(in, inner, depth + 1);
      QEMSysJSONValue value;
      value.Set(inner);
      pair.Set(key.c_str(), value);
    } else {
      if (kind != 's' && kind != '=') key = head;
      const std::string text = in.Next();
      CheckText(key);
      CheckText(text);
      pair.Set(key.c_str(), text.c_str(), false);
      member = text;
    }
    if (kind == '=') {
      object.Set(pair);
      expected = Json::object();
    } else {
      object.Add(pair);
    }
    // A key already present keeps its place and takes the new value.
    expected[key] = member;
    if (last != nullptr) *last = LastPair{key, std::move(member)};
  }
  return expected;
}

Json BuildObject(Texts& in, QEMSysJSONObject& object, int depth) {
  return BuildObject(in, object, depth, nullptr);
}

bool KeysValid(const Json& object) {
  for (const auto& item : object.items()) {
    if (!IsValidUtf8(item.key())) return false;
  }
  return true;
}

// `actual` is the written text parsed again; `expected` is what was put in.
void Compare(const Json& expected, const Json& actual) {
  if (expected.is_string()) {
    ZOR_FUZZ_CHECK(actual.is_string());
    const auto& put = expected.get_ref<const std::string&>();
    const auto& got = actual.get_ref<const std::string&>();
    if (IsValidUtf8(put)) {
      ZOR_FUZZ_CHECK(got == put);
    } else {
      ZOR_FUZZ_CHECK(got.find(kReplacement) != std::string::npos);
    }
  } else if (expected.is_object()) {
    ZOR_FUZZ_CHECK(actual.is_object());
    if (!KeysValid(expected)) {
      // Two keys that differ only in their bad bytes are written alike and merge on reading.
      ZOR_FUZZ_CHECK(actual.size() <= expected.size());
      return;
    }
    ZOR_FUZZ_CHECK(actual.size() == expected.size());
    auto got = actual.begin();
    for (auto put = expected.begin(); put != expected.end(); ++put, ++got) {
      ZOR_FUZZ_CHECK(got.key() == put.key());
      Compare(put.value(), got.value());
    }
  } else if (expected.is_array()) {
    ZOR_FUZZ_CHECK(actual.is_array() && actual.size() == expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) Compare(expected[i], actual[i]);
  } else {
    ZOR_FUZZ_CHECK(actual == expected);
  }
}

void CheckWritten(const QEMSysJSONBase& document, const Json& expected, bool compact,
                  const char* indent) {
  ZORUnicodeString out("not yet written");
  ZOR_FUZZ_CHECK(document.SaveAsJSON(out, compact, ZORUnicodeString(indent)) == 0);
  const std::string text = out.ConvertToChar();
  ZOR_FUZZ_CHECK(IsValidUtf8(text));
  const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  ZOR_FUZZ_CHECK(!parsed.is_discarded());
  Compare(expected, parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Texts in(data, size);
  QEMSysJSONObject root;
  LastPair last;
  const Json expected = BuildObject(in, root, 0, &last);

  CheckWritten(root, expected, true, "");
  CheckWritten(root, expected, false, "");
  CheckWritten(root, expected, false, "\t\t\t");

  // A copy is a document of its own: changing the original leaves it as it was.
  QEMSysJSONObject copy(root);
  QEMSysJSONPair extra;
  extra.Set("extra", "member", false);
  root.Set(extra);
  CheckWritten(copy, expected, true, "");

  // A pair on its own is written as the one-member object it would make.
  if (!expected.empty()) {
    QEMSysJSONPair pair;
    QEMSysJSONValue value;
    if (last.value.is_string()) {
      value.Set(last.value.get_ref<const std::string&>().c_str(), false);
    } else {
      // The value route keeps arrays, objects and raw JSON alike.
      value.Set(last.value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str(), true);
    }
    pair.Set(last.key.c_str(), value);
    Json one = Json::object();
    one[last.key] = last.value;
    CheckWritten(pair, one, true, "");
  }
  return 0;
}
