// How a test program that cannot run the test server itself (a Windows test under wine, which
// has no OpenSSL and cannot start a Linux program) has one run for it by the Linux relay
// (http_test_relay.cpp). Each message is a list of byte strings: a 32-bit count, then each
// string as a 32-bit length and its bytes, little-endian.
//
// A connection to the relay starts with one message that says what it is for:
//   ["pki"]              -> ["ok", ca, otherCa, then certificate and key of Server,
//                           WrongNameServer, NoAltNameIpServer, NoAltNameLocalhostServer,
//                           LocalhostAltNameIpSubjectServer] (Linux paths); the files live
//                           until the connection closes.
//   ["server", cert, key] (empty for plain HTTP) -> ["ok", port]; then the relay sends
//                           ["request", record...] for each request and waits for
//                           ["reply", reply...], and answers ["connections"] with
//                           ["connections", count]. The server lives until the connection
//                           closes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http_test_server.h"

namespace zor_test::wire {

using Message = std::vector<std::string>;

// Reads exactly `size` bytes or reports false; writes all bytes or reports false.
struct Stream {
  std::function<bool(char* data, std::size_t size)> readAll;
  std::function<bool(const char* data, std::size_t size)> writeAll;
};

std::optional<Message> Read(const Stream& stream);
bool Write(const Stream& stream, const Message& message);

// After the leading word ("request", "reply").
void AppendRecord(Message& message, const HttpRequestRecord& record);
HttpRequestRecord RecordFrom(const Message& message, std::size_t first);
void AppendReply(Message& message, const HttpScriptedReply& reply);
HttpScriptedReply ReplyFrom(const Message& message, std::size_t first);

}  // namespace zor_test::wire
