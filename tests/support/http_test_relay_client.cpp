/*
 * Connects a Windows test program to the relay on the loopback address and wraps the socket as the
 * stream that the wire functions use. The port is read anew from the relay's file for each
 * connection. The path helpers translate between the two sides' file names.
 */
#include "http_test_relay_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

#include "TestEnvironment.h"

namespace zor_test::relay {

struct Connection::Impl {
  SOCKET socket = INVALID_SOCKET;
};

namespace {

// The number is read into a wider type and checked before narrowing: 70000 would otherwise turn
// into port 4464.
unsigned short RelayPort() {
  const std::optional<std::string> file = GetEnvironment("ZOR_TEST_HTTP_RELAY");
  if (!file || file->empty()) {
    throw std::runtime_error("ZOR_TEST_HTTP_RELAY is not set: the relay fixture did not run");
  }
  std::ifstream in(WindowsPath(*file));
  unsigned port = 0;
  if (!(in >> port) || port == 0 || port > 65535) {
    throw std::runtime_error("no relay port in " + *file);
  }
  return static_cast<unsigned short>(port);
}

}  // namespace

Connection::Connection() : _Impl(std::make_unique<Impl>()) {
  // Winsock must be started before the first socket call; once_flag does this a single time for
  // the process, even with several threads connecting.
  static std::once_flag started;
  std::call_once(started, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(RelayPort());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  _Impl->socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (_Impl->socket == INVALID_SOCKET ||
      ::connect(_Impl->socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to the test relay");
  }
  // The functions capture the handle by value, so copies of the stream do not refer to this
  // object, but they work only until the destructor closes the socket.
  const SOCKET s = _Impl->socket;
  _Stream.readAll = [s](char* data, std::size_t size) {
    while (size > 0) {
      const int got = ::recv(s, data, static_cast<int>(size), 0);
      // Both an error and an end of the connection in mid-message give false.
      if (got <= 0) return false;
      data += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  };
  _Stream.writeAll = [s](const char* data, std::size_t size) {
    while (size > 0) {
      const int sent = ::send(s, data, static_cast<int>(size), 0);
      if (sent <= 0) return false;
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
    return true;
  };
}

Connection::~Connection() {
  if (_Impl->socket != INVALID_SOCKET) ::closesocket(_Impl->socket);
}

// The handle stays open until the destructor, so a thread still using it does not meet a closed or
// reused one.
void Connection::Shutdown() {
  ::shutdown(_Impl->socket, SD_BOTH);
}

std::string WindowsPath(const std::string& linuxPath) {
  std::string path = "Z:" + linuxPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Accepts the drive letter in either case. Another drive is kept: "C:\x" becomes "C:/x".
std::string LinuxPath(const std::string& windowsPath) {
  std::string path = windowsPath;
  if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') path.erase(0, 2);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace zor_test::relay
