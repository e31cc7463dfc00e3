// The JSON writer classes on nlohmann::ordered_json, which keeps members in insertion order.
//
// Every object holds its own document in a Node; Set and Add copy the document they are given,
// so the caller may change or reuse its value, pair, array or object right after the call.
// Nothing throws out of these classes: every entry point catches at the boundary. A Set or Add
// that cannot be completed (memory ran out) leaves the object's previous contents and marks it
// failed; so does one given an object that is failed itself, and a constructor that could not
// make its Node leaves an object that ignores Set and Add. A failed object is never written:
// a document that missed a part would still read as a valid document, saying something else.
// A Set that succeeds replaces everything, so it clears the mark; an Add does not.
#include "system/QEMSysJSON.h"

#include "ZORSysInternal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

struct QEMSysJSONBase::Node {
  nlohmann::ordered_json json;
  std::string key;  // pairs only
  bool failed = false;
};

namespace {

using Json = nlohmann::ordered_json;

// Raw JSON nested deeper than this is kept as a string: writing recurses once per level, and
// an embedded text must not be able to exhaust the stack.
constexpr int kMaxRawDepth = 256;

struct TooDeep {};

// Steps left before the one that is to fail (FailJsonStep); 0 when none is to fail.
std::atomic<int> g_stepsBeforeFailure{0};

// True when this step is the one to fail.
bool StepFails() {
  int left = g_stepsBeforeFailure.load(std::memory_order_relaxed);
  while (left > 0) {
    if (g_stepsBeforeFailure.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
      return left == 1;
    }
  }
  return false;
}

// Every step that allocates goes through here first.
void AllocationStep() {
  if (StepFails()) throw std::bad_alloc();
}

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

QEMSysJSONBase::QEMSysJSONBase() : _pNode(StepFails() ? nullptr : new (std::nothrow) Node()) {}

QEMSysJSONBase::QEMSysJSONBase(const QEMSysJSONBase& other) : _pNode(nullptr) {
  if (other._pNode == nullptr) return;
  try {
    AllocationStep();
    _pNode = new Node(*other._pNode);
  } catch (...) {
    _pNode = nullptr;
  }
}

QEMSysJSONBase& QEMSysJSONBase::operator=(const QEMSysJSONBase& other) {
  if (this == &other) return *this;
  try {
    AllocationStep();
    Node* copy = other._pNode ? new Node(*other._pNode) : nullptr;
    delete _pNode;
    _pNode = copy;
  } catch (...) {
    // Keep the previous contents rather than a half-made copy; they are not what was asked.
    if (_pNode != nullptr) _pNode->failed = true;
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
    if (_pNode == nullptr || _pNode->failed) return -1;
    AllocationStep();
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
    AllocationStep();
    _pNode->json = MakeText(text, raw);
    _pNode->failed = false;
  } catch (...) {
    _pNode->failed = true;
  }
}

void QEMSysJSONValue::Set(const QEMSysJSONArray& array) {
  if (_pNode == nullptr) return;
  if (array._pNode == nullptr) {
    _pNode->failed = true;
    return;
  }
  try {
    AllocationStep();
    Json copy = array._pNode->json;
    _pNode->json = std::move(copy);
    _pNode->failed = array._pNode->failed;
  } catch (...) {
    _pNode->failed = true;
  }
}

void QEMSysJSONValue::Set(const QEMSysJSONObject& object) {
  if (_pNode == nullptr) return;
  if (object._pNode == nullptr) {
    _pNode->failed = true;
    return;
  }
  try {
    AllocationStep();
    Json copy = object._pNode->json;
    _pNode->json = std::move(copy);
    _pNode->failed = object._pNode->failed;
  } catch (...) {
    _pNode->failed = true;
  }
}

QEMSysJSONPair::QEMSysJSONPair() = default;

QEMSysJSONPair::~QEMSysJSONPair() = default;

void QEMSysJSONPair::Set(const char* key, const char* text, bool raw) {
  if (_pNode == nullptr) return;
  try {
    AllocationStep();
    std::string newKey(key ? key : "");
    Json value = MakeText(text, raw);
    _pNode->key.swap(newKey);
    _pNode->json = std::move(value);
    _pNode->failed = false;
  } catch (...) {
    _pNode->failed = true;
  }
}

void QEMSysJSONPair::Set(const char* key, const QEMSysJSONValue& value) {
  if (_pNode == nullptr) return;
  if (value._pNode == nullptr) {
    _pNode->failed = true;
    return;
  }
  try {
    AllocationStep();
    std::string newKey(key ? key : "");
    Json copy = value._pNode->json;
    _pNode->key.swap(newKey);
    _pNode->json = std::move(copy);
    _pNode->failed = value._pNode->failed;
  } catch (...) {
    _pNode->failed = true;
  }
}

QEMSysJSONArray::QEMSysJSONArray() {
  if (_pNode != nullptr) _pNode->json = Json::array();
}

QEMSysJSONArray::~QEMSysJSONArray() = default;

void QEMSysJSONArray::Add(const QEMSysJSONValue& value) {
  if (_pNode == nullptr) return;
  if (value._pNode == nullptr) {
    _pNode->failed = true;
    return;
  }
  try {
    AllocationStep();
    Json copy = value._pNode->json;
    _pNode->json.push_back(std::move(copy));
    _pNode->failed = _pNode->failed || value._pNode->failed;
  } catch (...) {
    _pNode->failed = true;
  }
}

QEMSysJSONObject::QEMSysJSONObject() {
  if (_pNode != nullptr) _pNode->json = Json::object();
}

QEMSysJSONObject::~QEMSysJSONObject() = default;

void QEMSysJSONObject::Add(const QEMSysJSONPair& pair) {
  if (_pNode == nullptr) return;
  if (pair._pNode == nullptr) {
    _pNode->failed = true;
    return;
  }
  try {
    AllocationStep();
    Json copy = pair._pNode->json;
    // operator[] keeps an existing key in its place and appends a new one at the end.
    _pNode->json[pair._pNode->key] = std::move(copy);
    _pNode->failed = _pNode->failed || pair._pNode->failed;
  } catch (...) {
    _pNode->failed = true;
  }
}

void QEMSysJSONObject::Set(const QEMSysJSONPair& pair) {
  if (_pNode == nullptr) return;
  if (pair._pNode == nullptr) {
    _pNode->failed = true;
    return;
  }
  try {
    AllocationStep();
    Json object = Json::object();
    object[pair._pNode->key] = pair._pNode->json;
    _pNode->json = std::move(object);
    _pNode->failed = pair._pNode->failed;
  } catch (...) {
    _pNode->failed = true;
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

void zorsys::FailJsonStep(int nth) noexcept {
  g_stepsBeforeFailure.store(nth > 0 ? nth : 0, std::memory_order_relaxed);
}
