#include "NotifProtocol.h"

#include <nlohmann/json.hpp>

namespace qem::notif {
namespace {

nlohmann::ordered_json TextOrNull(const char* text) {
  if (text == nullptr) return nullptr;
  return std::string(text);
}

}  // namespace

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

ServerFrame ParseServerFrame(std::string_view text) noexcept {
  ServerFrame frame;
  // JSON text never holds a raw NUL, but the parser stops at one and would take "{...}\0junk"
  // for the object alone.
  if (text.find('\0') != std::string_view::npos) return frame;
  try {
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return frame;
    const auto type = json.find("type");
    if (type == json.end() || !type->is_string()) return frame;
    const auto& typeText = type->get_ref<const std::string&>();
    if (typeText == "ready") {
      frame.kind = ServerFrame::Kind::kReady;
    } else if (typeText == "error") {
      frame.kind = ServerFrame::Kind::kError;
      const auto message = json.find("message");
      if (message != json.end() && message->is_string()) frame.message = *message;
    } else if (typeText == "notification") {
      const auto key = json.find("key");
      const auto payload = json.find("payload");
      if (key == json.end() || !key->is_string() || payload == json.end() ||
          !payload->is_string()) {
        return frame;
      }
      const auto& keyText = key->get_ref<const std::string&>();
      const auto& payloadText = payload->get_ref<const std::string&>();
      // The handler gets NUL-terminated texts: an escaped NUL would cut the key short and send
      // the notification to the callbacks of another key.
      if (keyText.find('\0') != std::string::npos || payloadText.find('\0') != std::string::npos) {
        return frame;
      }
      frame.kind = ServerFrame::Kind::kNotification;
      frame.key = keyText;
      frame.payload = payloadText;
    }
  } catch (...) {
    // Allocation failure or the like: the frame is dropped, the connection goes on.
    frame = ServerFrame{};
  }
  return frame;
}

}  // namespace qem::notif
