// The frames of the notification protocol (see docs/protocol.md): the client's hello and what
// the server sends back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qem::notif {

// The arguments of the Connect that the hello carries; nullopt for a null argument.
struct HelloIdentity {
  std::optional<std::string> user;
  std::optional<std::string> platformID;
  std::optional<std::string> casURL;
  std::optional<std::string> lang;
};

// Where a resumed session should go on from: the session the server named, and the highest seq
// of it that the client has taken for delivery (0 for none yet); with the secret the server gave
// with the session (empty for none), which proves that the resume is the session's owner's.
struct ResumePoint {
  std::string session;
  std::uint64_t seq = 0;
  std::string secret;
};

HelloIdentity MakeHelloIdentity(const char* user, const char* platformID, const char* casURL,
                                const char* lang);

// {"type":"hello","user":U,"platformID":P,"casURL":C,"lang":L}, followed by
// "resume":{"session":S,"seq":N} when given one (and "secret":K in it when the point has one); a
// null text becomes JSON null, invalid UTF-8 is replaced by U+FFFD rather than failing the
// connect. The hello holds the secret: it is never logged.
std::string BuildHello(const HelloIdentity& identity, const ResumePoint* resume = nullptr);

// The largest seq the protocol allows: 2^53 - 1, exact in every JSON implementation.
constexpr std::uint64_t kMaxSeq = (std::uint64_t{1} << 53) - 1;

struct ServerFrame {
  enum class Kind { kIgnored, kReady, kError, kNotification };
  Kind kind = Kind::kIgnored;
  std::string key;      // notification
  std::string payload;  // notification
  std::string message;  // error
  // ready: the interval, in ms, at which the server promises a frame (a heartbeat when it has
  // nothing else to send); 0 when it announced none.
  std::uint64_t heartbeatMs = 0;
  // ready: the session it names (empty for none), whether the hello resumed it, and the secret a
  // resume of it is to present (empty for none: the resume goes without). Never logged.
  std::string session;
  bool resumed = false;
  std::string secret;
  // notification: its number in the session, 1 to kMaxSeq; 0 when it carries none.
  std::uint64_t seq = 0;
};

// Never throws: text that is not a JSON object of a known type with the right members is
// kIgnored.
ServerFrame ParseServerFrame(std::string_view text) noexcept;
// The same into an existing frame, whose texts keep their capacity from one frame to the next.
void ParseServerFrame(std::string_view text, ServerFrame& frame) noexcept;

// The seq of a notification frame, as ParseServerFrame reads it, 0 when the frame is no
// notification or carries none: for the thread that reads the connection, which numbers what it
// queues without paying for a parse (the delivery thread parses). It reads only the outermost
// object's members and skips the values of the others, so on well-formed JSON it agrees with the
// parser, but for a frame in the server's form ({"type":"notification",...,"seq":N}, read from
// its two ends) that a later "type" member makes no notification; of text that is not JSON it
// may still read a number. Either way the parser then ignores the frame. Never throws.
std::uint64_t NotificationSeq(std::string_view text) noexcept;

}  // namespace qem::notif
