// The JSON writer classes on nlohmann::ordered_json, which keeps members in insertion order.
//
// Every object holds its own document in a Node; Set and Add copy the document they are given,
// so the caller may change or reuse its value, pair, array or object right after the call.
// Nothing throws out of these classes: every entry point catches at the boundary. A failed
// allocation leaves the object's previous contents (or, in a constructor, no Node at all, after
// which the object ignores Set and Add and cannot be written).
#include "system/QEMSysJSON.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

struct QEMSysJSONBase::Node {
  nlohmann::ordered_json json;
  std::string key;  // pairs only
};

namespace {

using Json = nlohmann::ordered_json;

// Raw JSON nested deeper than this is kept as a string: writing recurses once per level, and
// an embedded text must not be able to exhaust the stack.
constexpr int kMaxRawDepth = 256;

struct TooDeep {};

// A JSON string, or with `raw` the parsed JSON text (kept as a string when it does not parse).
Json MakeText(const char* text, bool raw) {
  const char* t = text ? text : "";
  if (raw) {
    try {
      Json parsed = Json::parse(
          t,
          [](int depth, Json::parse_event_t, Json&) {
            if (depth > kMaxRawDepth) throw TooDeep{};
            return true;
          },
          /*allow_exceptions=*/false);
      if (!parsed.is_discarded()) return parsed;
    } catch (const TooDeep&) {
    }
  }
  return Json(std::string(t));
}

}  // namespace

QEMSysJSONBase::QEMSysJSONBase() : _pNode(new (std::nothrow) Node()) {}

QEMSysJSONBase::QEMSysJSONBase(const QEMSysJSONBase& other) : _pNode(nullptr) {
  if (other._pNode == nullptr) return;
  try {
    _pNode = new Node(*other._pNode);
  } catch (...) {
    _pNode = nullptr;
  }
}

QEMSysJSONBase& QEMSysJSONBase::operator=(const QEMSysJSONBase& other) {
  if (this == &other) return *this;
  try {
    Node* copy = other._pNode ? new Node(*other._pNode) : nullptr;
    delete _pNode;
    _pNode = copy;
  } catch (...) {
    // Keep the previous contents rather than a half-made copy.
  }
  return *this;
}

QEMSysJSONBase::~QEMSysJSONBase() {
  delete _pNode;
}

long QEMSysJSONBase::SaveAsJSON(ZORUnicodeString& out, bool compact,
                                ZORUnicodeString indent) const {
  try {
    out = "";
    if (_pNode == nullptr) return -1;
    const int width = compact ? -1 : (indent.IsEmpty() ? 2 : indent.GetLengthInChar());
    // Texts are taken as UTF-8 but are not checked when they are set; a byte that is not valid
    // UTF-8 is written as U+FFFD here instead of failing the whole document.
    std::string text;
    if (dynamic_cast<const QEMSysJSONPair*>(this) != nullptr) {
      // A pair on its own is written as the one-member object it would make.
      Json object = Json::object();
      object[_pNode->key] = _pNode->json;
      text = object.dump(width, ' ', false, Json::error_handler_t::replace);
    } else {
      text = _pNode->json.dump(width, ' ', false, Json::error_handler_t::replace);
    }
    out = text.c_str();
    return 0;
  } catch (...) {
    try {
      out = "";
    } catch (...) {
    }
    return -1;
  }
}

QEMSysJSONValue::QEMSysJSONValue() = default;

QEMSysJSONValue::~QEMSysJSONValue() = default;

void QEMSysJSONValue::Set(const char* text, bool raw) {
  if (_pNode == nullptr) return;
  try {
    _pNode->json = MakeText(text, raw);
  } catch (...) {
  }
}

void QEMSysJSONValue::Set(const QEMSysJSONArray& array) {
  if (_pNode == nullptr || array._pNode == nullptr) return;
  try {
    Json copy = array._pNode->json;
    _pNode->json = std::move(copy);
  } catch (...) {
  }
}

void QEMSysJSONValue::Set(const QEMSysJSONObject& object) {
  if (_pNode == nullptr || object._pNode == nullptr) return;
  try {
    Json copy = object._pNode->json;
    _pNode->json = std::move(copy);
  } catch (...) {
  }
}

QEMSysJSONPair::QEMSysJSONPair() = default;

QEMSysJSONPair::~QEMSysJSONPair() = default;

void QEMSysJSONPair::Set(const char* key, const char* text, bool raw) {
  if (_pNode == nullptr) return;
  try {
    std::string newKey(key ? key : "");
    Json value = MakeText(text, raw);
    _pNode->key.swap(newKey);
    _pNode->json = std::move(value);
  } catch (...) {
  }
}

void QEMSysJSONPair::Set(const char* key, const QEMSysJSONValue& value) {
  if (_pNode == nullptr || value._pNode == nullptr) return;
  try {
    std::string newKey(key ? key : "");
    Json copy = value._pNode->json;
    _pNode->key.swap(newKey);
    _pNode->json = std::move(copy);
  } catch (...) {
  }
}

QEMSysJSONArray::QEMSysJSONArray() {
  if (_pNode != nullptr) _pNode->json = Json::array();
}

QEMSysJSONArray::~QEMSysJSONArray() = default;

void QEMSysJSONArray::Add(const QEMSysJSONValue& value) {
  if (_pNode == nullptr || value._pNode == nullptr) return;
  try {
    Json copy = value._pNode->json;
    _pNode->json.push_back(std::move(copy));
  } catch (...) {
  }
}

QEMSysJSONObject::QEMSysJSONObject() {
  if (_pNode != nullptr) _pNode->json = Json::object();
}

QEMSysJSONObject::~QEMSysJSONObject() = default;

void QEMSysJSONObject::Add(const QEMSysJSONPair& pair) {
  if (_pNode == nullptr || pair._pNode == nullptr) return;
  try {
    Json copy = pair._pNode->json;
    // operator[] keeps an existing key in its place and appends a new one at the end.
    _pNode->json[pair._pNode->key] = std::move(copy);
  } catch (...) {
  }
}

void QEMSysJSONObject::Set(const QEMSysJSONPair& pair) {
  if (_pNode == nullptr || pair._pNode == nullptr) return;
  try {
    Json object = Json::object();
    object[pair._pNode->key] = pair._pNode->json;
    _pNode->json = std::move(object);
  } catch (...) {
  }
}

char* QEMSysStrToUTF8(const ZORUnicodeString& text) {
  // The string holds UTF-8 already: the conversion is a copy.
  const char* source = text.ConvertToChar();
  const std::size_t length = std::strlen(source);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, source, length + 1);
  return copy;
}
