// The JSON documents the development server reads from clients and writes to them: the checks of
// a hello, a subscription document and a publish document, and the frames and bodies it answers
// with. No sockets here: what comes in is text, and what goes out is text.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DevServer.h"

namespace zor::devserver {

// The deepest nesting of arrays and objects accepted in a document from a client. The server's
// own documents need five levels. Copying or dumping a parsed value recurses once per level, and
// on Windows the I/O thread has 1 MiB of stack: 64 levels take a few kilobytes even in a
// sanitizer build, where a 200 kB document of 100 000 levels would take far more than that.
constexpr int kMaxJsonDepth = 64;

// The largest frame the notification library takes by default; a notification the server
// would send larger than this would close every client's connection instead of reaching it.
constexpr std::size_t kClientFrameLimit = 1024 * 1024;

using Json = nlohmann::json;
// Frames keep their members in the order the protocol shows them, "type" first.
using FrameJson = nlohmann::ordered_json;

// A document's value once checked, or why it was refused (`problem`, empty when it was not).
template <class Value>
struct Checked {
  Value value{};
  std::string problem;
  bool ok() const { return problem.empty(); }
};

// One item of a subscription document: subscribe or unsubscribe users to a token on a platform.
struct SubscriptionChange {
  std::string platformID;
  std::string token;
  bool subscribe = true;
  std::vector<std::string> users;
};

// What a hello asks to resume: the session `ready` named, the highest `seq` the client took, and
// the session's secret that `ready` gave it (empty when the hello gave none, or not a string).
struct ResumeRequest {
  std::string session;
  std::uint64_t seq = 0;
  std::string secret;
};

struct Hello {
  ClientInfo info;  // the user, platformID, casURL and lang set
  // When the hello asks to resume. A `resume` that is not {"session":S,"seq":N} (S a string, N an
  // integer from 0 to 2^53 - 1) asks for nothing the server could have: the hello is accepted and
  // begins a new session.
  std::optional<ResumeRequest> resume;
};

// The hello a client sends first on its WebSocket; `isText` says whether it came in a text frame.
Checked<Hello> CheckHello(const std::string& text, bool isText);

// {"items":[{"type":"SUBSCRIPTION","platformID":P,
//            "data":{"TokenID":T,"action":"subscribe"|"unsubscribe","UserList":[U...]}}]}
// The whole document is checked: one bad item refuses all of them.
Checked<std::vector<SubscriptionChange>> CheckSubscriptionDocument(const std::string& body);

// {"key":K,"payload":P} with optional "token", "platformID" and "users" (not with "token").
Checked<PublishRequest> CheckPublishDocument(const std::string& body);

// Compact JSON; text that is not UTF-8 gets replacement characters instead of an exception.
template <class AnyJson>
std::string Dump(const AnyJson& json) {
  return json.dump(-1, ' ', false, AnyJson::error_handler_t::replace);
}

std::string NotificationFrame(const std::string& key, const std::string& payload);
// A notification frame with its number in the session appended: {...,"seq":N}. It is the frame
// without its closing brace followed by SeqMember(seq).
std::string NumberedFrame(const std::string& notificationFrame, std::uint64_t seq);
std::string SeqMember(std::uint64_t seq);  // ,"seq":N}
std::size_t NumberedFrameSize(const std::string& notificationFrame, std::uint64_t seq);
// The most that NumberedFrame adds to a frame.
constexpr std::size_t kSeqMemberMaxBytes = sizeof(",\"seq\":9007199254740991") - 1;
std::string ErrorFrame(const std::string& message);
// {"type":"ready"}, with "heartbeatMs" when `heartbeat` is positive (the promise of a frame at
// least that often), then the session's name, whether the hello resumed it, and the secret that
// a resume of it must present.
std::string ReadyFrame(std::chrono::milliseconds heartbeat, const std::string& session,
                       bool resumed, const std::string& secret);
// What keeps that promise when the server has nothing else to send.
std::string HeartbeatFrame();
// The longest start of `text` of at most `maxBytes` bytes that ends on a whole UTF-8 character:
// a cut never leaves part of one, which the document would show as a replacement character.
std::string Utf8Prefix(const std::string& text, std::size_t maxBytes);

// The state (SubscriptionBook::StateJson) as one event of the console's event stream.
std::string StateEvent(const std::string& stateJson);
// What keeps an idle event stream open through proxies, and shows a dead peer: a comment.
std::string KeepAliveEvent();
// {"error":MESSAGE}, the body of every refusal.
std::string ErrorBody(const std::string& message);

}  // namespace zor::devserver
