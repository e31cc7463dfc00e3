// Frames that the notification-client library receives: whatever the server, or anything that
// answers in its place, sends in a text frame goes through ParseServerFrame. It must never
// crash or throw, and it must give a notification only for a well-formed JSON object of type
// "notification" with string members "key" and "payload", carrying exactly their texts.
// (Binary frames never reach the parser: the session drops them unread.) A ready frame's
// heartbeat interval and session, and a notification's seq, are taken only as the protocol gives
// them; the reading thread's skim of the seq agrees with the parser; and the UTF-8 check of the
// stacks that deliver text unchecked agrees with an independent one.
//
// Every input is checked twice: as a frame on its own, and as the key and the payload of a
// frame built the way a server builds one, which must come back intact.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "NotifProtocol.h"
#include "ZORPrintable.h"

namespace {

using qem::notif::ParseServerFrame;
using qem::notif::ServerFrame;
using Kind = ServerFrame::Kind;

// The text between an optional byte-order mark and JSON whitespace at either end.
std::string_view Trimmed(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// JSON allows no raw control character: outside strings only these four blanks, inside
// strings none at all (they are written escaped).
bool HasOnlyJsonBlanks(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

bool HasNul(const nlohmann::json& text) {
  return text.get_ref<const std::string&>().find('\0') != std::string::npos;
}

const nlohmann::json* StringMember(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

void CheckFrame(std::string_view text) {
  const ServerFrame frame = ParseServerFrame(text);
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // The parser stops at a raw NUL; the client must not take what comes before it for the frame.
  const bool rawNul = text.find('\0') != std::string_view::npos;
  const bool object = !rawNul && !json.is_discarded() && json.is_object();
  const nlohmann::json* type = object ? StringMember(json, "type") : nullptr;
  const auto typeIs = [&](const char* name) { return type != nullptr && *type == name; };

  if (frame.kind != Kind::kNotification) {
    ZOR_FUZZ_CHECK(frame.key.empty() && frame.payload.empty());
  }
  if (frame.kind != Kind::kError) ZOR_FUZZ_CHECK(frame.message.empty());

  const nlohmann::json* key = typeIs("notification") ? StringMember(json, "key") : nullptr;
  const nlohmann::json* payload = typeIs("notification") ? StringMember(json, "payload") : nullptr;
  // The handler gets NUL-terminated texts, so a key or payload holding an escaped NUL is dropped
  // rather than cut short.
  const bool notification =
      key != nullptr && payload != nullptr && !HasNul(*key) && !HasNul(*payload);
  ZOR_FUZZ_CHECK((frame.kind == Kind::kNotification) == notification);
  if (notification) {
    // Checked without the JSON library too: only well-formed text makes a notification.
    ZOR_FUZZ_CHECK(zorfuzz::IsValidUtf8(text));
    ZOR_FUZZ_CHECK(HasOnlyJsonBlanks(text));
    const std::string_view body = Trimmed(text);
    ZOR_FUZZ_CHECK(body.size() >= 2 && body.front() == '{' && body.back() == '}');
    ZOR_FUZZ_CHECK(frame.key == key->get_ref<const std::string&>());
    ZOR_FUZZ_CHECK(frame.payload == payload->get_ref<const std::string&>());
    ZOR_FUZZ_CHECK(zorfuzz::IsValidUtf8(frame.key) && zorfuzz::IsValidUtf8(frame.payload));
  }

  ZOR_FUZZ_CHECK((frame.kind == Kind::kReady) == typeIs("ready"));
  // A heartbeat interval only from a ready frame's positive integer of at most a day.
  std::uint64_t heartbeat = 0;
  if (frame.kind == Kind::kReady) {
    const auto it = json.find("heartbeatMs");
    if (it != json.end() && it->is_number_integer() && *it > 0 && *it <= 86400000) {
      heartbeat = it->get<std::uint64_t>();
    }
  }
  ZOR_FUZZ_CHECK(frame.heartbeatMs == heartbeat);
  // A session only from a ready frame's text of 1 to 128 printable ASCII characters.
  std::string session;
  bool resumed = false;
  if (frame.kind == Kind::kReady) {
    const nlohmann::json* named = StringMember(json, "session");
    const std::string text = named != nullptr ? named->get<std::string>() : std::string();
    bool printable = !text.empty() && text.size() <= 128;
    for (const char c : text) printable = printable && c >= 0x20 && c <= 0x7e;
    if (printable) session = text;
    const auto it = json.find("resumed");
    resumed = it != json.end() && it->is_boolean() && it->get<bool>();
  }
  ZOR_FUZZ_CHECK(frame.session == session);
  ZOR_FUZZ_CHECK(frame.resumed == resumed);
  // A notification's seq only from a positive integer of at most 2^53 - 1; the skim that numbers
  // frames before they are parsed reads the same.
  std::uint64_t seq = 0;
  if (frame.kind == Kind::kNotification) {
    const auto it = json.find("seq");
    if (it != json.end() && it->is_number_integer() && *it > 0 && *it <= qem::notif::kMaxSeq) {
      seq = it->get<std::uint64_t>();
    }
    ZOR_FUZZ_CHECK(qem::notif::NotificationSeq(text) == seq);
  }
  ZOR_FUZZ_CHECK(frame.seq == seq);
  ZOR_FUZZ_CHECK((frame.kind == Kind::kError) == typeIs("error"));
  if (frame.kind == Kind::kError) {
    const nlohmann::json* message = StringMember(json, "message");
    ZOR_FUZZ_CHECK(frame.message ==
                   (message ? message->get_ref<const std::string&>() : std::string()));
  }
}

// A notification frame as a server writes it, with the members in either order, escaped to
// ASCII or not, and with a member the client does not know.
void CheckBuiltNotification(const std::string& key, const std::string& payload, unsigned variant) {
  // A server cannot send text that is not UTF-8 in a text frame.
  if (!zorfuzz::IsValidUtf8(key) || !zorfuzz::IsValidUtf8(payload)) return;
  nlohmann::ordered_json frame;
  if (variant & 1U) frame["id"] = payload;
  if (variant & 2U) {
    frame["payload"] = payload;
    frame["key"] = key;
    frame["type"] = "notification";
  } else {
    frame["type"] = "notification";
    frame["key"] = key;
    frame["payload"] = payload;
  }
  const bool ascii = (variant & 4U) != 0;
  const int indent = (variant & 8U) ? 2 : -1;
  const std::string text = frame.dump(indent, ' ', ascii);
  const ServerFrame parsed = ParseServerFrame(text);
  if (key.find('\0') != std::string::npos || payload.find('\0') != std::string::npos) {
    ZOR_FUZZ_CHECK(parsed.kind == Kind::kIgnored);
    return;
  }
  ZOR_FUZZ_CHECK(parsed.kind == Kind::kNotification);
  ZOR_FUZZ_CHECK(parsed.key == key);
  ZOR_FUZZ_CHECK(parsed.payload == payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The check that stacks which hand over text unchecked rely on, against the fuzzer's own.
  ZOR_FUZZ_CHECK(zor::text::IsUtf8(text) == zorfuzz::IsValidUtf8(text));
  CheckFrame(text);
  const std::size_t half = size / 2;
  CheckBuiltNotification(std::string(text.substr(0, half)), std::string(text.substr(half)),
                         static_cast<unsigned>(size));
  return 0;
}
