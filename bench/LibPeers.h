// The benchmarks' peers on two other WebSocket libraries, websocketpp (on Asio) and
// libwebsockets (its own poll loop), doing the work of the raw Beast client (BeastPeers.h):
// connect on loopback (TCP_NODELAY), WebSocket handshake on "/api/socket", hello, the wait for
// "ready", then each notification frame parsed with nlohmann/json and handed over with its
// key and payload. Plain ws only. Each one runs its library's own event loop on the thread that
// calls Next or ReadAsync, so that they compare with the module's I/O thread.
#pragma once

#include <memory>
#include <string>

#include "BeastPeers.h"

namespace zor::bench {

enum class PeerLibrary { kWebsocketpp, kLibwebsockets };

const char* PeerName(PeerLibrary library);

// Null with a reason in *error when any step fails; target.tls is not supported.
std::unique_ptr<RawClient> ConnectPeerClient(PeerLibrary library, const RawTarget& target,
                                             std::string* error);

}  // namespace zor::bench
