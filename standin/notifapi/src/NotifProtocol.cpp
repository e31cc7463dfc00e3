#include "NotifProtocol.h"

#include <cstdint>
#include <nlohmann/json.hpp>

namespace qem::notif {
namespace {

nlohmann::ordered_json TextOrNull(const char* text) {
  if (text == nullptr) return nullptr;
  return std::string(text);
}

void ClearFrame(ServerFrame& frame) {
  frame.kind = ServerFrame::Kind::kIgnored;
  frame.key.clear();
  frame.payload.clear();
  frame.message.clear();
  frame.heartbeatMs = 0;
}

// A day: the longest heartbeat interval taken; a larger one is no announcement.
constexpr std::uint64_t kMaxHeartbeatMs = 24ULL * 60 * 60 * 1000;

// Reads a frame as the parser's events go by, straight into the frame's texts, so that a
// notification costs no document and, once the texts have grown to size, no allocation. Only
// members of the outermost object count; of a member given twice the last one counts, as it
// would in a parsed document. Anything but an object ends the parse at its first event.
class FrameReader {
 public:
  explicit FrameReader(ServerFrame& frame) : _Frame(frame) {}

  // After a successful parse: what the members make of the frame.
  void Finish() {
    const auto isType = [&](const char* name) { return _Type.isString && _TypeText == name; };
    if (isType("ready")) {
      _Frame.kind = ServerFrame::Kind::kReady;
      _Frame.heartbeatMs = _Heartbeat <= kMaxHeartbeatMs ? _Heartbeat : 0;
    } else if (isType("error")) {
      _Frame.kind = ServerFrame::Kind::kError;
      if (!_Message.isString) _Frame.message.clear();
    } else if (isType("notification") && _Key.isString && _Payload.isString &&
               // The handler gets NUL-terminated texts: an escaped NUL would cut the key short
               // and send the notification to the callbacks of another key.
               _Frame.key.find('\0') == std::string::npos &&
               _Frame.payload.find('\0') == std::string::npos) {
      _Frame.kind = ServerFrame::Kind::kNotification;
    }
    if (_Frame.kind != ServerFrame::Kind::kNotification) {
      _Frame.key.clear();
      _Frame.payload.clear();
    }
    if (_Frame.kind != ServerFrame::Kind::kError) _Frame.message.clear();
    if (_Frame.kind != ServerFrame::Kind::kReady) _Frame.heartbeatMs = 0;
  }

  bool null() { return Other(); }
  bool boolean(bool) { return Other(); }
  bool number_integer(nlohmann::json::number_integer_t value) {
    if (_Depth == 1 && _InHeartbeat && value > 0)
      return Heartbeat(static_cast<std::uint64_t>(value));
    return Other();
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) {
    if (_Depth == 1 && _InHeartbeat && value > 0) return Heartbeat(value);
    return Other();
  }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return Other(); }
  bool binary(nlohmann::json::binary_t&) { return Other(); }
  bool string(std::string& value) {
    if (_Depth == 0) return false;
    if (_Depth == 1 && _Member != nullptr) {
      _Member->isString = true;
      _Member->text->assign(value);
    }
    return true;
  }
  bool start_object(std::size_t) {
    if (_Depth == 1) Other();
    ++_Depth;
    return true;
  }
  bool start_array(std::size_t) {
    if (_Depth == 0) return false;
    if (_Depth == 1) Other();
    ++_Depth;
    return true;
  }
  bool end_object() {
    --_Depth;
    return true;
  }
  bool end_array() {
    --_Depth;
    return true;
  }
  bool key(std::string& name) {
    if (_Depth != 1) return true;
    _InHeartbeat = false;
    if (name == "heartbeatMs") {
      _InHeartbeat = true;
      _Member = nullptr;
      _Heartbeat = 0;  // given twice, the last one counts
    } else if (name == "type") {
      _Member = &_Type;
    } else if (name == "key") {
      _Member = &_Key;
    } else if (name == "payload") {
      _Member = &_Payload;
    } else if (name == "message") {
      _Member = &_Message;
    } else {
      _Member = nullptr;
    }
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  struct Member {
    std::string* text;
    bool isString = false;
  };

  // A value that is not a string: at the top it is no object, in the object's member it makes
  // that member unusable.
  bool Heartbeat(std::uint64_t value) {
    _Heartbeat = value;
    return true;
  }

  bool Other() {
    if (_Depth == 0) return false;
    if (_Depth == 1 && _InHeartbeat) _Heartbeat = 0;
    if (_Depth == 1 && _Member != nullptr) _Member->isString = false;
    return true;
  }

  ServerFrame& _Frame;
  std::string _TypeText;
  Member _Type{&_TypeText};
  Member _Key{&_Frame.key};
  Member _Payload{&_Frame.payload};
  Member _Message{&_Frame.message};
  Member* _Member = nullptr;
  bool _InHeartbeat = false;  // the member being read is "heartbeatMs"
  std::uint64_t _Heartbeat = 0;
  int _Depth = 0;
};

}  // namespace

bool IsUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;   // the range of the second byte, which rules out overlong forms,
    unsigned char high = 0xBF;  // surrogates and code points past U+10FFFF
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

std::string BuildHello(const char* user, const char* platformID, const char* casURL,
                       const char* lang) {
  nlohmann::ordered_json hello;
  hello["type"] = "hello";
  hello["user"] = TextOrNull(user);
  hello["platformID"] = TextOrNull(platformID);
  hello["casURL"] = TextOrNull(casURL);
  hello["lang"] = TextOrNull(lang);
  return hello.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void ParseServerFrame(std::string_view text, ServerFrame& frame) noexcept {
  ClearFrame(frame);
  // JSON text never holds a raw NUL, but the parser stops at one and would take "{...}\0junk"
  // for the object alone.
  if (text.find('\0') != std::string_view::npos) return;
  try {
    FrameReader reader(frame);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) {
      return ClearFrame(frame);
    }
    reader.Finish();
  } catch (...) {
    // Allocation failure or the like: the frame is dropped, the connection goes on.
    ClearFrame(frame);
  }
}

ServerFrame ParseServerFrame(std::string_view text) noexcept {
  ServerFrame frame;
  ParseServerFrame(text, frame);
  return frame;
}

}  // namespace qem::notif
