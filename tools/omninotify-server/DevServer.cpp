// The development server's face: it puts the subscription book, the routes and the sockets
// together while it runs (DevServer.h says what each call does).
#include "DevServer.h"

#include <memory>
#include <utility>

#include "DevServerRunning.h"

namespace zor::devserver {

// Defined here rather than in the header, where Running is only declared: destroying the
// unique_ptr needs the complete type.
DevServer::DevServer() = default;
DevServer::~DevServer() {
  Stop();
}

bool DevServer::Start(const ServerOptions& options, std::string* error) {
  if (_Running) {
    if (error != nullptr) *error = "already running";
    return false;
  }
  // Built in a local and moved to _Running only at the end, so a failed Listen leaves the server
  // stopped and Start can be called again.
  auto running = std::make_unique<Running>(options);
  if (!running->transport->Listen(error)) return false;
  // Comes after Listen because BaseUrl holds the bound port: with port 0 the system has chosen it
  // only by then.
  running->routes.emplace(running->options, running->transport->BaseUrl(), running->book,
                          running->log);
  // The transport keeps the address of these routes for its I/O thread; moving the unique_ptr
  // below leaves the object where it is.
  running->transport->Run(*running->routes);
  _Running = std::move(running);
  return true;
}

void DevServer::Stop() {
  if (!_Running) return;
  // Joins the I/O thread, so no session handler runs while the book is emptied.
  _Running->transport->Stop();
  // The book lets go of the sessions before the transport, whose I/O objects they use, goes.
  _Running->book.RemoveAll();
  _Running->book.OnChange(nullptr);
  _Running->transport.reset();
  _Running.reset();
}

bool DevServer::SupportsTls() {
  return ZOR_DEVSERVER_TLS != 0;
}

bool DevServer::IsRunning() const {
  return _Running != nullptr;
}
std::string DevServer::BaseUrl() const {
  return _Running ? _Running->transport->BaseUrl() : std::string();
}
std::uint16_t DevServer::Port() const {
  return _Running ? _Running->transport->Port() : 0;
}

std::size_t DevServer::Publish(const PublishRequest& request) {
  if (!_Running) return 0;
  // The frame is built once, as an immutable string behind a shared pointer, however many clients
  // match.
  return _Running->book.Publish(request, std::make_shared<const std::string>(
                                             NotificationFrame(request.key, request.payload)));
}

std::vector<ClientInfo> DevServer::Clients() const {
  return _Running ? _Running->book.Clients() : std::vector<ClientInfo>();
}

std::string DevServer::StateJson() const {
  return _Running ? _Running->book.StateJson() : std::string();
}

std::uint64_t DevServer::HellosAccepted() const {
  return _Running ? _Running->book.HellosAccepted() : 0;
}

bool DevServer::WaitForClients(std::size_t count, std::chrono::milliseconds timeout) const {
  // A stopped server has no clients: waiting for 0 succeeds at once, and waiting for 1 fails
  // without using up the timeout.
  if (!_Running) return count == 0;
  return _Running->book.WaitForClients(count, timeout);
}

bool DevServer::WaitForHellos(std::uint64_t count, std::chrono::milliseconds timeout) const {
  // Unlike WaitForClients, false when stopped even for a count of 0.
  return _Running && _Running->book.WaitForHellos(count, timeout);
}

}  // namespace zor::devserver
