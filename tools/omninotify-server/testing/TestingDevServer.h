// The development server with test hooks, in the test-only build (omninotify_devserver_testing)
// alone: the server that ships, in omninotify-server, the benchmarks' peers aside, has none, and
// nothing reaches them over HTTP.
#pragma once

#include <cstddef>
#include <string>

#include "DevServer.h"

namespace zor::devserver {

class TestingDevServer : public DevServer {
 public:
  // While silent, the server's I/O thread stands still: nothing is read, no ping is answered,
  // nothing is written and no connection is accepted, yet every socket stays open, like a
  // server that hangs. Publish and SendRawFrame queue until the silence ends; Stop ends it.
  void SetSilent(bool silent);
  // Sends `data` as it is, as one text (or binary) frame, to every client; returns how many.
  std::size_t SendRawFrame(const std::string& data, bool binary = false);
  // Cuts every client's connection at once, without a close frame, as a network loss would:
  // their sessions wait for a resume, and what is published meanwhile is kept for them. Returns
  // how many clients there were; once it returns, none of them counts as connected.
  std::size_t DropClients();
};

}  // namespace zor::devserver
