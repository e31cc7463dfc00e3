// The parts of the test server that are plain data, shared by the in-process server and the
// client of the relayed one.
#include "http_test_server.h"

namespace zor_test {
namespace {

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII letters match in either case, whatever the locale: "content-type" equals "Content-Type".
// Comparing the sizes first keeps b[i] in range.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> HttpRequestRecord::HeaderValues(const std::string& name) const {
  std::vector<std::string> values;
  for (const std::string& line : headerLines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !SameName(line.substr(0, colon), name)) continue;
    // Only the spaces right after the colon are dropped. A tab or trailing blanks stay, and a
    // header with nothing after its colon gives an empty string.
    std::size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    values.push_back(line.substr(start));
  }
  return values;
}

HttpScriptedReply HttpScriptedReply::Status(int status, std::string body) {
  HttpScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

HttpScriptedReply HttpScriptedReply::Never() {
  HttpScriptedReply reply;
  reply.action = Action::NeverRespond;
  return reply;
}

HttpScriptedReply HttpScriptedReply::Close() {
  HttpScriptedReply reply;
  reply.action = Action::CloseEarly;
  return reply;
}

HttpScriptedReply HttpScriptedReply::Raw(std::string bytes, std::string repeat) {
  HttpScriptedReply reply;
  reply.action = Action::Raw;
  reply.raw = std::move(bytes);
  reply.rawRepeat = std::move(repeat);
  return reply;
}

}  // namespace zor_test
