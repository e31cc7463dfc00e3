#include "NotifProtocol.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ZORPrintable.h"

namespace qem::notif {
namespace {

std::optional<std::string> TextOrNone(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

nlohmann::ordered_json TextOrNull(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// 1 to 128 printable ASCII characters; anything else names no session (or secret).
bool IsSessionName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (const char c : name) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

void ClearFrame(ServerFrame& frame) {
  frame.kind = ServerFrame::Kind::kIgnored;
  frame.key.clear();
  frame.payload.clear();
  frame.message.clear();
  frame.heartbeatMs = 0;
  frame.session.clear();
  frame.resumed = false;
  frame.secret.clear();
  frame.seq = 0;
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
      if (!_Session.isString || !IsSessionName(_Frame.session)) _Frame.session.clear();
      if (!_Secret.isString || !IsSessionName(_Frame.secret) || _Frame.session.empty()) {
        _Frame.secret.clear();
      }
      _Frame.resumed = _Resumed;
    } else if (isType("error")) {
      _Frame.kind = ServerFrame::Kind::kError;
      if (!_Message.isString) _Frame.message.clear();
    } else if (isType("notification") && _Key.isString && _Payload.isString &&
               // The handler gets NUL-terminated texts: an escaped NUL would cut the key short
               // and send the notification to the callbacks of another key.
               _Frame.key.find('\0') == std::string::npos &&
               _Frame.payload.find('\0') == std::string::npos) {
      _Frame.kind = ServerFrame::Kind::kNotification;
      _Frame.seq = _Seq <= kMaxSeq ? _Seq : 0;
    }
    if (_Frame.kind != ServerFrame::Kind::kNotification) {
      _Frame.key.clear();
      _Frame.payload.clear();
    }
    if (_Frame.kind != ServerFrame::Kind::kError) _Frame.message.clear();
    if (_Frame.kind != ServerFrame::Kind::kReady) {
      _Frame.heartbeatMs = 0;
      _Frame.session.clear();
      _Frame.secret.clear();
    }
  }

  bool null() { return Other(); }
  bool boolean(bool value) {
    if (_Depth == 1 && _Number == Number::kResumed) {
      _Resumed = value;
      return true;
    }
    return Other();
  }
  bool number_integer(nlohmann::json::number_integer_t value) {
    if (_Depth == 1 && value > 0) return Positive(static_cast<std::uint64_t>(value));
    return Other();
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t value) {
    if (_Depth == 1 && value > 0) return Positive(value);
    return Other();
  }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return Other(); }
  bool binary(nlohmann::json::binary_t&) { return Other(); }
  bool string(std::string& value) {
    if (_Depth == 0) return false;
    if (_Depth == 1 && _Member != nullptr) {
      _Member->isString = true;
      _Member->text->assign(value);
      return true;
    }
    return Other();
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
    _Number = Number::kNone;
    _Member = nullptr;
    // Given twice, the last one counts: each starts from nothing.
    if (name == "heartbeatMs") {
      _Number = Number::kHeartbeat;
      _Heartbeat = 0;
    } else if (name == "seq") {
      _Number = Number::kSeq;
      _Seq = 0;
    } else if (name == "resumed") {
      _Number = Number::kResumed;
      _Resumed = false;
    } else if (name == "session") {
      _Member = &_Session;
    } else if (name == "secret") {
      _Member = &_Secret;
    } else if (name == "type") {
      _Member = &_Type;
    } else if (name == "key") {
      _Member = &_Key;
    } else if (name == "payload") {
      _Member = &_Payload;
    } else if (name == "message") {
      _Member = &_Message;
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

  // The outermost object's members whose value is not a text.
  enum class Number { kNone, kHeartbeat, kSeq, kResumed };

  bool Positive(std::uint64_t value) {
    if (_Number == Number::kHeartbeat) {
      _Heartbeat = value;
    } else if (_Number == Number::kSeq) {
      _Seq = value;
    } else {
      return Other();
    }
    return true;
  }

  // A value of the wrong kind: at the top it is no object, in the object's member it makes
  // that member unusable.
  bool Other() {
    if (_Depth == 0) return false;
    if (_Depth == 1) {
      if (_Member != nullptr) _Member->isString = false;
      if (_Number == Number::kHeartbeat) _Heartbeat = 0;
      if (_Number == Number::kSeq) _Seq = 0;
      if (_Number == Number::kResumed) _Resumed = false;
    }
    return true;
  }

  ServerFrame& _Frame;
  std::string _TypeText;
  Member _Type{&_TypeText};
  Member _Key{&_Frame.key};
  Member _Payload{&_Frame.payload};
  Member _Message{&_Frame.message};
  Member _Session{&_Frame.session};
  Member _Secret{&_Frame.secret};
  Member* _Member = nullptr;
  Number _Number = Number::kNone;  // which of those the member being read is
  std::uint64_t _Heartbeat = 0;
  std::uint64_t _Seq = 0;
  bool _Resumed = false;
  int _Depth = 0;
};

// NotificationSeq's reader: the outermost object's members one after the other, "type" and
// "seq" read, every other value skipped without being decoded.
class SeqSkimmer {
 public:
  explicit SeqSkimmer(std::string_view text) : _P(text.data()), _End(text.data() + text.size()) {}

  // The seq of a notification; 0 for none. nullopt when a name or the type is written with
  // escapes, which only the parser decodes.
  std::optional<std::uint64_t> Read() {
    // The parser skips a byte-order mark in front of the text.
    if (_End - _P >= 3 && std::memcmp(_P, "\xEF\xBB\xBF", 3) == 0) _P += 3;
    Blanks();
    if (!Take('{')) return 0;
    bool notification = false;
    std::uint64_t seq = 0;
    Blanks();
    if (!Take('}')) {
      for (;;) {
        std::string_view name;
        bool escaped = false;
        if (!At('"') || !String(&name, &escaped)) return 0;
        if (escaped) return std::nullopt;
        Blanks();
        if (!Take(':')) return 0;
        Blanks();
        if (_P == _End) return 0;
        const char* const value = _P;
        if (name == "type") {
          std::string_view type;
          if (At('"')) {
            if (!String(&type, &escaped)) return 0;
            if (escaped) return std::nullopt;
          } else if (!Skip()) {
            return 0;
          }
          notification = type == "notification";
        } else {
          if (!Skip()) return 0;
          if (name == "seq") seq = Integer(value, _P);
        }
        Blanks();
        if (Take(',')) {
          Blanks();
          continue;
        }
        if (Take('}')) break;
        return 0;
      }
    }
    Blanks();
    return _P == _End && notification ? seq : 0;
  }

 private:
  bool At(char c) const { return _P != _End && *_P == c; }
  bool Take(char c) {
    if (!At(c)) return false;
    ++_P;
    return true;
  }
  void Blanks() {
    while (_P != _End && (*_P == ' ' || *_P == '\t' || *_P == '\n' || *_P == '\r')) ++_P;
  }

  // At a '"': past the closing one. The body, and whether it holds an escape, when asked.
  bool String(std::string_view* body = nullptr, bool* escaped = nullptr) {
    const char* const begin = ++_P;
    for (;;) {
      const void* found = std::memchr(_P, '"', static_cast<std::size_t>(_End - _P));
      if (found == nullptr) return false;
      const char* const quote = static_cast<const char*>(found);
      const char* slashes = quote;
      while (slashes != begin && slashes[-1] == '\\') --slashes;
      _P = quote + 1;
      if ((quote - slashes) % 2 == 0) {
        if (body != nullptr)
          *body = std::string_view(begin, static_cast<std::size_t>(quote - begin));
        if (escaped != nullptr) {
          *escaped = std::memchr(begin, '\\', static_cast<std::size_t>(quote - begin)) != nullptr;
        }
        return true;
      }
    }
  }

  // Past one value of any kind, nested ones whole.
  bool Skip() {
    if (At('"')) return String();
    if (At('{') || At('[')) {
      int depth = 0;
      while (_P != _End) {
        const char c = *_P;
        if (c == '"') {
          if (!String()) return false;
          continue;
        }
        ++_P;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return true;
        }
      }
      return false;
    }
    // A number or a literal: up to what follows a value.
    while (_P != _End && *_P != ',' && *_P != '}' && *_P != ']' && *_P != ' ' && *_P != '\t' &&
           *_P != '\n' && *_P != '\r') {
      ++_P;
    }
    return true;
  }

  // A positive integer written in plain digits, at most kMaxSeq; otherwise 0, as for the parser
  // (a fraction or an exponent makes a floating-point number).
  static std::uint64_t Integer(const char* begin, const char* end) {
    if (begin == end || end - begin > 16 || *begin == '0') return 0;
    std::uint64_t value = 0;
    for (const char* p = begin; p != end; ++p) {
      if (*p < '0' || *p > '9') return 0;
      value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    return value <= kMaxSeq ? value : 0;
  }

  const char* _P;
  const char* const _End;
};

// The frame as the development server writes it, compact, its type first and its number last:
// {"type":"notification",...,"seq":N}. Then the number is the outermost object's last member,
// read from the end without stepping over the payload; nullopt for any other form. (A later
// "type" member would make the frame no notification for the parser, which then ignores it,
// while its number still counts as taken here: no harm, as nothing would deliver it.)
std::optional<std::uint64_t> ServerFormSeq(std::string_view text) {
  constexpr std::string_view kHead = R"({"type":"notification",)";
  constexpr std::string_view kSeq = R"(,"seq":)";
  if (text.size() < kHead.size() + kSeq.size() + 2 || text.substr(0, kHead.size()) != kHead ||
      text.back() != '}') {
    return std::nullopt;
  }
  std::size_t digits = text.size() - 1;
  while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
  const std::size_t end = text.size() - 1;
  if (digits == end || end - digits > 16 || digits < kSeq.size() ||
      text.substr(digits - kSeq.size(), kSeq.size()) != kSeq || text[digits] == '0') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::size_t i = digits; i < end; ++i)
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  return value <= kMaxSeq ? value : 0;
}

// Up to the closing quote of a JSON text that needs no decoding: no escape, no control
// character, valid UTF-8. False for anything else, which the parser then decides on.
bool PlainText(std::string_view text, std::size_t& at, std::string_view& body) {
  const std::size_t begin = at;
  bool ascii = true;
  for (; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '"') break;
    if (c == '\\' || c < 0x20) return false;
    if (c >= 0x80) ascii = false;
  }
  if (at == text.size()) return false;
  body = text.substr(begin, at - begin);
  ++at;
  return ascii || zor::text::IsUtf8(body);
}

// A notification exactly as the development server writes it, compact and in its order of
// members: {"type":"notification","key":"K","payload":"P"} with ,"seq":N before the brace in a
// session, K and P plain texts. This is every notification of a live connection to it, and
// reading it needs no parser; for any other text (escapes, blanks, another order, a seq the
// parser might read otherwise) the answer is false, and the parser reads the frame.
bool ServerFormNotification(std::string_view text, ServerFrame& frame) {
  constexpr std::string_view kHead = R"({"type":"notification","key":")";
  constexpr std::string_view kBetween = R"(","payload":")";
  constexpr std::string_view kSeq = R"(,"seq":)";
  if (text.substr(0, kHead.size()) != kHead) return false;
  std::size_t at = kHead.size();
  std::string_view key;
  if (!PlainText(text, at, key)) return false;
  if (text.substr(at - 1, kBetween.size()) != kBetween) return false;
  at += kBetween.size() - 1;
  std::string_view payload;
  if (!PlainText(text, at, payload)) return false;
  std::uint64_t seq = 0;
  if (text.size() - at != 1) {
    if (text.substr(at, kSeq.size()) != kSeq) return false;
    at += kSeq.size();
    const std::size_t digits = text.size() - 1 - at;
    if (digits == 0 || digits > 15 || text[at] == '0') return false;
    for (; at + 1 < text.size(); ++at) {
      if (text[at] < '0' || text[at] > '9') return false;
      seq = seq * 10 + static_cast<std::uint64_t>(text[at] - '0');
    }
  }
  if (text[at] != '}') return false;
  ClearFrame(frame);
  frame.kind = ServerFrame::Kind::kNotification;
  frame.key.assign(key.data(), key.size());
  frame.payload.assign(payload.data(), payload.size());
  frame.seq = seq;  // 15 digits at most: within kMaxSeq
  return true;
}

}  // namespace

HelloIdentity MakeHelloIdentity(const char* user, const char* platformID, const char* casURL,
                                const char* lang) {
  return HelloIdentity{TextOrNone(user), TextOrNone(platformID), TextOrNone(casURL),
                       TextOrNone(lang)};
}

std::string BuildHello(const HelloIdentity& identity, const ResumePoint* resume) {
  nlohmann::ordered_json hello;
  hello["type"] = "hello";
  hello["user"] = TextOrNull(identity.user);
  hello["platformID"] = TextOrNull(identity.platformID);
  hello["casURL"] = TextOrNull(identity.casURL);
  hello["lang"] = TextOrNull(identity.lang);
  if (resume != nullptr) {
    nlohmann::ordered_json point;
    point["session"] = resume->session;
    point["seq"] = resume->seq;
    if (!resume->secret.empty()) point["secret"] = resume->secret;
    hello["resume"] = std::move(point);
  }
  return hello.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void ParseServerFrame(std::string_view text, ServerFrame& frame) noexcept {
  try {
    if (ServerFormNotification(text, frame)) return;
  } catch (...) {
    // Out of memory for the texts: as below.
    return ClearFrame(frame);
  }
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

std::uint64_t NotificationSeq(std::string_view text) noexcept {
  if (const std::optional<std::uint64_t> seq = ServerFormSeq(text)) return *seq;
  if (const std::optional<std::uint64_t> seq = SeqSkimmer(text).Read()) return *seq;
  // Escaped names are rare enough to pay for the parse.
  const ServerFrame frame = ParseServerFrame(text);
  return frame.kind == ServerFrame::Kind::kNotification ? frame.seq : 0;
}

}  // namespace qem::notif
