// The frames of the notification protocol (see docs/protocol.md): the client's hello and what
// the server sends back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qem::notif {

// {"type":"hello","user":U,"platformID":P,"casURL":C,"lang":L}; a null text becomes JSON null,
// invalid UTF-8 is replaced by U+FFFD rather than failing the connect.
std::string BuildHello(const char* user, const char* platformID, const char* casURL,
                       const char* lang);

struct ServerFrame {
  enum class Kind { kIgnored, kReady, kError, kNotification };
  Kind kind = Kind::kIgnored;
  std::string key;      // notification
  std::string payload;  // notification
  std::string message;  // error
  // ready: the interval, in ms, at which the server promises a frame (a heartbeat when it has
  // nothing else to send); 0 when it announced none.
  std::uint64_t heartbeatMs = 0;
};

// Whether `text` is well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF),
// as a WebSocket text message must be. For stacks that hand over text unchecked.
bool IsUtf8(std::string_view text) noexcept;

// Never throws: text that is not a JSON object of a known type with the right members is
// kIgnored.
ServerFrame ParseServerFrame(std::string_view text) noexcept;
// The same into an existing frame, whose texts keep their capacity from one frame to the next.
void ParseServerFrame(std::string_view text, ServerFrame& frame) noexcept;

}  // namespace qem::notif
