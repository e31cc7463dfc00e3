/*
 * Turns text from clients into checked values, and values into the frames, events and bodies sent
 * back. Each check parses with a nesting limit, tests every member's presence and type before
 * reading it, and returns either the value or the first problem found, so callers look at ok()
 * before they use the value. The writers are plain functions without shared state. Notification
 * frames are built once without a number, and the session's number is spliced in afterwards, which
 * relies on the frame being a compact object that ends with its closing brace.
 */
#include "Documents.h"

#include <algorithm>
#include <utility>

namespace zor::devserver {
namespace {

// Depth has its own result so that the client is told about the limit instead of being told that
// its text is not JSON.
enum class Parsed { ok, notJson, tooDeep };

// Parses a document from a client, refusing one nested deeper than kMaxJsonDepth before any of
// its deep part is built.
Parsed ParseClientJson(const std::string& text, Json& out) {
  // Set from inside the callback, because the parser itself reports a dropped value no differently
  // from one that was never there.
  bool tooDeep = false;
  const Json::parser_callback_t limitDepth = [&tooDeep](int depth, Json::parse_event_t event,
                                                        Json&) {
    // The outermost array or object starts at depth 0, so with a limit of 64 the levels at depths
    // 0 to 63 are kept and the sixty-fifth, at depth 64, is dropped.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      tooDeep = true;
      return false;  // not kept: nothing below this level is built
    }
    return true;
  };
  // The last argument turns exceptions off: malformed text gives a discarded value, which is
  // tested below.
  out = Json::parse(text, limitDepth, false);
  // Tested before the syntax result, so text that is both too deep and malformed counts as too
  // deep. The partly built value is cleared, since it lacks the dropped levels and must not pass
  // for the client's document.
  if (tooDeep) {
    out = Json();
    return Parsed::tooDeep;
  }
  return out.is_discarded() ? Parsed::notJson : Parsed::ok;
}

// The largest number a JSON reader holds exactly in a double.
constexpr std::uint64_t kMaxSeq = (std::uint64_t{1} << 53) - 1;

// One wording for both callers, CheckHello and ParseBody.
std::string TooDeep() {
  return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

// The problem with a body that should be a JSON document, or "" when `doc` holds it.
std::string ParseBody(const std::string& body, Json& doc) {
  switch (ParseClientJson(body, doc)) {
    case Parsed::tooDeep:
      return TooDeep();
    case Parsed::notJson:
      return "body is not JSON";
    case Parsed::ok:
      break;
  }
  return {};
}

// A string member, or "" when absent or null; false when present with another type.
bool OptionalText(const Json& object, const char* name, std::string& out) {
  // Looks the member up with find, since operator[] on a const object requires the key to exist.
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    // Clears rather than leaves `out`, so a null member and a missing one give the same result
    // whatever the string held before.
    out.clear();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

template <class Value>
Checked<Value> Refused(std::string problem) {
  // The value stays default-built and must not be used. `problem` must not be empty, because ok()
  // judges by that alone.
  Checked<Value> checked;
  checked.problem = std::move(problem);
  return checked;
}

}  // namespace

Checked<Hello> CheckHello(const std::string& text, bool isText) {
  using Result = Checked<Hello>;
  Json hello;
  // A binary frame is not parsed at all and gets the same refusal as text that is not JSON.
  const Parsed parsed = isText ? ParseClientJson(text, hello) : Parsed::notJson;
  if (parsed == Parsed::tooDeep) return Refused<Hello>(TooDeep());
  if (parsed == Parsed::notJson || !hello.is_object()) {
    return Refused<Hello>("the first frame must be a JSON object");
  }
  // value() throws on anything but an object, which the test above rules out. The null default
  // makes a missing type, like a number, simply unequal to "hello".
  if (hello.value("type", Json()) != "hello") {
    return Refused<Hello>("the first frame must be a hello");
  }
  // contains() goes first because operator[] on this non-const object would insert a null member
  // for a missing key.
  if (!hello.contains("user") || !hello["user"].is_string()) {
    return Refused<Hello>("user must be a string");
  }
  Result result;
  if (!OptionalText(hello, "platformID", result.value.info.platformID) ||
      !OptionalText(hello, "casURL", result.value.info.casURL) ||
      !OptionalText(hello, "lang", result.value.info.lang)) {
    return Refused<Hello>("platformID, casURL and lang must be strings");
  }
  result.value.info.user = hello["user"].get<std::string>();
  const auto resume = hello.find("resume");
  if (resume != hello.end() && resume->is_object()) {
    const auto session = resume->find("session");
    const auto seq = resume->find("seq");
    // Only a non-negative integer literal is unsigned to the parser: -1 and 1.0 both fail here, as
    // does 9007199254740992, one above kMaxSeq. A failure leaves `resume` unset and does not
    // refuse the hello.
    if (session != resume->end() && session->is_string() && seq != resume->end() &&
        seq->is_number_unsigned() && seq->get<std::uint64_t>() <= kMaxSeq) {
      result.value.resume =
          ResumeRequest{session->get<std::string>(), seq->get<std::uint64_t>(), std::string()};
      // A missing secret or one of another type still leaves a resume request, with an empty
      // secret. Judging it is left to whoever handles the request.
      const auto secret = resume->find("secret");
      if (secret != resume->end() && secret->is_string()) {
        result.value.resume->secret = secret->get<std::string>();
      }
    }
  }
  return result;
}

Checked<std::vector<SubscriptionChange>> CheckSubscriptionDocument(const std::string& body) {
  using Changes = std::vector<SubscriptionChange>;
  Json doc;
  if (std::string problem = ParseBody(body, doc); !problem.empty()) {
    return Refused<Changes>(std::move(problem));
  }
  // An empty array is refused, so an accepted document holds at least one change.
  if (!doc.is_object() || !doc.contains("items") || !doc["items"].is_array() ||
      doc["items"].empty()) {
    return Refused<Changes>("items must be a non-empty array");
  }
  Checked<Changes> result;
  // Changes are gathered in `result` but each refusal returns a fresh object, so nothing from
  // earlier good items gets out when a later one is bad.
  for (const Json& item : doc["items"]) {
    if (!item.is_object() || item.value("type", Json()) != "SUBSCRIPTION") {
      return Refused<Changes>("every item must be an object of type SUBSCRIPTION");
    }
    if (!item.contains("platformID") || !item["platformID"].is_string()) {
      return Refused<Changes>("platformID must be a string");
    }
    if (!item.contains("data") || !item["data"].is_object()) {
      return Refused<Changes>("data must be an object");
    }
    const Json& data = item["data"];
    if (!data.contains("TokenID") || !data["TokenID"].is_string()) {
      return Refused<Changes>("TokenID must be a string");
    }
    // A missing action becomes null, which equals neither word and is refused below.
    const Json action = data.value("action", Json());
    if (action != "subscribe" && action != "unsubscribe") {
      return Refused<Changes>("action must be subscribe or unsubscribe");
    }
    if (!data.contains("UserList") || !data["UserList"].is_array()) {
      return Refused<Changes>("UserList must be an array");
    }
    // An empty platformID, TokenID or UserList passes. Users are kept in the order given,
    // duplicates included.
    SubscriptionChange change{item["platformID"], data["TokenID"], action == "subscribe", {}};
    for (const Json& user : data["UserList"]) {
      if (!user.is_string()) return Refused<Changes>("UserList must hold strings");
      change.users.push_back(user);
    }
    result.value.push_back(std::move(change));
  }
  return result;
}

Checked<PublishRequest> CheckPublishDocument(const std::string& body) {
  Json doc;
  if (std::string problem = ParseBody(body, doc); !problem.empty()) {
    return Refused<PublishRequest>(std::move(problem));
  }
  if (!doc.is_object()) return Refused<PublishRequest>("body must be a JSON object");
  if (!doc.contains("key") || !doc["key"].is_string() || !doc.contains("payload") ||
      !doc["payload"].is_string()) {
    return Refused<PublishRequest>("key and payload must be strings");
  }
  Checked<PublishRequest> result;
  PublishRequest& request = result.value;
  request.key = doc["key"];
  request.payload = doc["payload"];
  // Null is not the same as absent here, unlike in the hello's optional members: {"token":null} is
  // refused.
  if (doc.contains("token")) {
    if (!doc["token"].is_string()) return Refused<PublishRequest>("token must be a string");
    request.token = doc["token"].get<std::string>();
  }
  if (doc.contains("platformID")) {
    if (!doc["platformID"].is_string()) {
      return Refused<PublishRequest>("platformID must be a string");
    }
    request.platformID = doc["platformID"].get<std::string>();
  }
  if (doc.contains("users")) {
    if (request.token) return Refused<PublishRequest>("token and users exclude each other");
    if (!doc["users"].is_array())
      return Refused<PublishRequest>("users must be an array of strings");
    // Sets the optional before the loop, so that "users":[] stays distinct from no users member:
    // the first is an empty list of recipients, the second is no list.
    request.users.emplace();
    for (const Json& user : doc["users"]) {
      if (!user.is_string()) return Refused<PublishRequest>("users must be an array of strings");
      request.users->push_back(user);
    }
  }
  return result;
}

std::string NotificationFrame(const std::string& key, const std::string& payload) {
  return Dump(FrameJson{{"type", "notification"}, {"key", key}, {"payload", payload}});
}

// Starts with a comma, so the frame it completes must already have at least one member.
std::string SeqMember(std::uint64_t seq) {
  return ",\"seq\":" + std::to_string(seq) + "}";
}

std::string NumberedFrame(const std::string& notificationFrame, std::uint64_t seq) {
  // The frame ends with the object's closing brace; the number goes in its place.
  return notificationFrame.substr(0, notificationFrame.size() - 1) + SeqMember(seq);
}

// Gives the length without building the frame. The brace removed and the brace added cancel out,
// leaving seven bytes of member text plus the digits: a frame of 50 bytes numbered 120 takes 50 +
// 7 + 3 = 60.
std::size_t NumberedFrameSize(const std::string& notificationFrame, std::uint64_t seq) {
  std::size_t digits = 1;
  for (std::uint64_t rest = seq / 10; rest != 0; rest /= 10) ++digits;
  return notificationFrame.size() + sizeof(",\"seq\":") - 1 + digits;
}

std::string ErrorFrame(const std::string& message) {
  return Dump(FrameJson{{"type", "error"}, {"message", message}});
}

std::string ReadyFrame(std::chrono::milliseconds heartbeat, const std::string& session,
                       bool resumed, const std::string& secret) {
  // Written by hand: every connect sends one, and the names the server draws are hexadecimal,
  // which JSON takes as they are. Anything else goes through the serializer.
  const auto plain = [](const std::string& text) {
    // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they are
    // above 0x7e). Empty text counts as plain.
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  };
  if (!plain(session) || !plain(secret)) {
    FrameJson ready{{"type", "ready"}};
    if (heartbeat.count() > 0) ready["heartbeatMs"] = heartbeat.count();
    ready["session"] = session;
    ready["resumed"] = resumed;
    ready["secret"] = secret;
    return Dump(ready);
  }
  std::string frame;
  // The fixed text takes at most 72 bytes, which leaves 24 for the heartbeat's digits, so the
  // string need not grow while it is put together.
  frame.reserve(96 + session.size() + secret.size());
  frame += R"({"type":"ready")";
  if (heartbeat.count() > 0) frame += R"(,"heartbeatMs":)" + std::to_string(heartbeat.count());
  frame += R"(,"session":")";
  frame += session;
  frame += resumed ? R"(","resumed":true,"secret":")" : R"(","resumed":false,"secret":")";
  frame += secret;
  frame += R"("})";
  return frame;
}

std::string HeartbeatFrame() {
  return R"({"type":"heartbeat"})";
}

// With "abc" followed by a three-byte character and a limit of 4, byte 4 is a continuation byte,
// so the end moves back to 3, the lead byte, and "abc" remains.
std::string Utf8Prefix(const std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Back over the continuation bytes (10xxxxxx) to the lead byte of the character cut, which goes
  // with it; at most three, so that text that is not UTF-8 is cut near the limit all the same.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80;
       ++back) {
    --end;
  }
  // Still on a continuation byte after the steps back, so this is not UTF-8 and the plain byte
  // limit applies.
  if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = maxBytes;
  return text.substr(0, end);
}

std::string StateEvent(const std::string& stateJson) {
  // One line of JSON, so one data line; a browser tries again a second after a lost stream.
  return "retry: 1000\nevent: state\ndata: " + stateJson + "\n\n";
}

// A line that starts with a colon is a comment in an event stream, so the browser raises no event
// for it.
std::string KeepAliveEvent() {
  return ":\n\n";
}

// Routes::Answer reads the "error" member back out of this body for its log line, so the two must
// keep the same name.
std::string ErrorBody(const std::string& message) {
  return Dump(Json{{"error", message}});
}

}  // namespace zor::devserver
