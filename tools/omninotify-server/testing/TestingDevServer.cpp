/*
 * Each hook asks Parts() for the running server's state first; when that is null, SetSilent does
 * nothing and the two counting hooks return 0 without touching the book.
 */
#include "TestingDevServer.h"

#include <memory>

#include "DevServerRunning.h"

namespace zor::devserver {

void TestingDevServer::SetSilent(bool silent) {
  if (Running* running = Parts()) running->transport->SetSilent(silent);
}

std::size_t TestingDevServer::SendRawFrame(const std::string& data, bool binary) {
  Running* running = Parts();
  if (running == nullptr) return 0;
  return running->book.SendToAll(std::make_shared<const std::string>(data), binary);
}

std::size_t TestingDevServer::DropClients() {
  Running* running = Parts();
  return running != nullptr ? running->book.DropAll() : 0;
}

}  // namespace zor::devserver
