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
