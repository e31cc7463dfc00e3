// The development server's face: it puts the subscription book, the routes and the sockets
// together while it runs (DevServer.h says what each call does).
#include "DevServer.h"

#include <memory>
#include <optional>
#include <utility>

#include "Routes.h"
#include "ServerLog.h"
#include "Sessions.h"
#include "SubscriptionBook.h"

namespace zor::devserver {

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto hex = [&out](const char* prefix, unsigned value, int digits) {
    static const char kDigits[] = "0123456789abcdef";
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      out += kDigits[(value >> shift) & 0xf];
  };
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = byte(i);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      hex("\\x", c, 2);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, 0 when there is none.
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;
    }
    bool wellFormed =
        length > 0 && i + length <= text.size() && byte(i + 1) >= low && byte(i + 1) <= high;
    for (std::size_t k = 2; wellFormed && k < length; ++k) {
      wellFormed = byte(i + k) >= 0x80 && byte(i + k) <= 0xbf;
    }
    if (!wellFormed) {
      hex("\\x", c, 2);
      ++i;
    } else if (c == 0xc2 && byte(i + 1) <= 0x9f) {  // U+0080 to U+009F, the C1 controls
      hex("\\u", 0x80u + (byte(i + 1) - 0x80u), 4);
      i += 2;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

struct DevServer::Running {
  explicit Running(const ServerOptions& given)
      : options(Normalized(given)),
        log(options.verbose, options.log),
        transport(MakeBeastTransport(options, book, log)) {
    book.OnChange([sockets = transport.get()] { sockets->StateChanged(); });
  }

  const ServerOptions options;
  const ServerLog log;
  SubscriptionBook book;
  std::optional<Routes> routes;  // once the transport knows its address
  std::unique_ptr<Transport> transport;
};

DevServer::DevServer() = default;
DevServer::~DevServer() {
  Stop();
}

bool DevServer::Start(const ServerOptions& options, std::string* error) {
  if (running_) {
    if (error != nullptr) *error = "already running";
    return false;
  }
  auto running = std::make_unique<Running>(options);
  if (!running->transport->Listen(error)) return false;
  running->routes.emplace(running->options, running->transport->BaseUrl(), running->book,
                          running->log);
  running->transport->Run(*running->routes);
  running_ = std::move(running);
  return true;
}

void DevServer::Stop() {
  if (!running_) return;
  running_->transport->Stop();
  // The book lets go of the sessions before the transport, whose I/O objects they use, goes.
  running_->book.RemoveAll();
  running_->book.OnChange(nullptr);
  running_->transport.reset();
  running_.reset();
}

bool DevServer::IsRunning() const {
  return running_ != nullptr;
}
std::string DevServer::BaseUrl() const {
  return running_ ? running_->transport->BaseUrl() : std::string();
}
std::uint16_t DevServer::Port() const {
  return running_ ? running_->transport->Port() : 0;
}

std::size_t DevServer::Publish(const PublishRequest& request) {
  if (!running_) return 0;
  return running_->book.Publish(request, std::make_shared<const std::string>(
                                             NotificationFrame(request.key, request.payload)));
}

std::vector<ClientInfo> DevServer::Clients() const {
  return running_ ? running_->book.Clients() : std::vector<ClientInfo>();
}

std::string DevServer::StateJson() const {
  return running_ ? running_->book.StateJson() : std::string();
}

std::uint64_t DevServer::HellosAccepted() const {
  return running_ ? running_->book.HellosAccepted() : 0;
}

bool DevServer::WaitForClients(std::size_t count, std::chrono::milliseconds timeout) const {
  if (!running_) return count == 0;
  return running_->book.WaitForClients(count, timeout);
}

bool DevServer::WaitForHellos(std::uint64_t count, std::chrono::milliseconds timeout) const {
  return running_ && running_->book.WaitForHellos(count, timeout);
}

void DevServer::SetSilent(bool silent) {
  if (running_) running_->transport->SetSilent(silent);
}

std::size_t DevServer::SendRawFrame(const std::string& data, bool binary) {
  if (!running_) return 0;
  return running_->book.SendToAll(std::make_shared<const std::string>(data), binary);
}

}  // namespace zor::devserver
