/*
 * Asks the development server questions over blocking WinHTTP requests and turns its JSON answers
 * into counts and lists of users. Request carries all the traffic, with a session of its own per
 * call, so no connection or state is kept between calls. Questions about clients and subscriptions
 * go through StateArray, which fetches the whole state anew each time. A request that fails gives
 * an empty body, which parses to no object and ends as -1 or an empty list.
 */
#include "DevServerClient.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "Wait.h"

namespace zor_windows_test {

std::string ServerUrl() {
  std::ifstream in(ZOR_SERVER_URL_FILE);
  std::string url;
  // A missing file leaves url empty. getline drops the newline but can leave the carriage return
  // of a CRLF ending, which would otherwise become part of the URL.
  std::getline(in, url);
  while (!url.empty() && (url.back() == '\r' || url.back() == '\n')) url.pop_back();
  return url;
}

std::string Request(const std::string& baseUrl, const wchar_t* verb, const wchar_t* path,
                    const std::string& body) {
  const std::size_t colon = baseUrl.rfind(':');
  const INTERNET_PORT port = static_cast<INTERNET_PORT>(std::stoi(baseUrl.substr(colon + 1)));
  std::string answer;
  HINTERNET session = WinHttpOpen(L"zor-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connection = session ? WinHttpConnect(session, L"127.0.0.1", port, 0) : nullptr;
  HINTERNET request = connection
                          ? WinHttpOpenRequest(connection, verb, path, nullptr, nullptr, nullptr, 0)
                          : nullptr;
  // A header length of -1 lets WinHTTP measure the null-terminated string. Both body lengths are
  // equal because the whole body goes with this call.
  if (request &&
      WinHttpSendRequest(request, L"Content-Type: application/json\r\n", static_cast<DWORD>(-1L),
                         const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                         static_cast<DWORD>(body.size()), 0) &&
      WinHttpReceiveResponse(request, nullptr)) {
    DWORD available = 0;
    // Zero bytes available marks the end of the body.
    while (WinHttpQueryDataAvailable(request, &available) && available > 0) {
      std::string chunk(available, '\0');
      DWORD read = 0;
      if (!WinHttpReadData(request, chunk.data(), available, &read)) break;
      answer.append(chunk.data(), read);
    }
  }
  // Each handle may be null, since opening stops at the first failure; they are closed in the
  // reverse of the order they were opened.
  if (request) WinHttpCloseHandle(request);
  if (connection) WinHttpCloseHandle(connection);
  if (session) WinHttpCloseHandle(session);
  return answer;
}

namespace {

// The server's state's member `name`, an array; empty when the server did not answer.
nlohmann::json StateArray(const std::string& baseUrl, const char* name) {
  const nlohmann::json state =
      nlohmann::json::parse(Request(baseUrl, L"GET", L"/api/state", ""), nullptr, false);
  if (!state.is_object() || !state.contains(name) || !state.at(name).is_array()) {
    // Null rather than an empty array, so that ClientsOf can tell no answer (-1) from no clients
    // (0).
    return nullptr;
  }
  return state.at(name);
}

}  // namespace

int ClientsOf(const std::string& baseUrl, const std::string& user) {
  const nlohmann::json clients = StateArray(baseUrl, "clients");
  if (clients.is_null()) return -1;
  return static_cast<int>(std::count_if(
      clients.begin(), clients.end(),
      [&](const nlohmann::json& client) { return client.value("user", "") == user; }));
}

// A server that does not answer counts as -1, so waiting for 0 connections is not satisfied by a
// dead server.
bool WaitForClients(const std::string& baseUrl, const std::string& user, int count) {
  // Each look is a request to the server: not too often.
  return zor_test::WaitUntil([&] { return ClientsOf(baseUrl, user) == count; }, zor_test::kWait,
                             std::chrono::milliseconds(20));
}

int Publish(const std::string& baseUrl, const std::string& user, const std::string& key,
            const std::string& payload) {
  const nlohmann::json request{
      {"key", key}, {"payload", payload}, {"users", nlohmann::json::array({user})}};
  const nlohmann::json answer = nlohmann::json::parse(
      Request(baseUrl, L"POST", L"/api/publish", request.dump()), nullptr, false);
  if (!answer.is_object() || !answer.contains("delivered")) return -1;
  return answer.at("delivered").get<int>();
}

std::vector<std::string> SubscribedUsers(const std::string& baseUrl, const std::string& token) {
  std::vector<std::string> users;
  const nlohmann::json subscriptions = StateArray(baseUrl, "subscriptions");
  // A null value has no elements to loop over, so an unanswered request gives an empty list.
  for (const nlohmann::json& subscription : subscriptions) {
    if (subscription.value("token", "") != token) continue;
    for (const nlohmann::json& user : subscription.at("users")) {
      users.push_back(user.get<std::string>());
    }
  }
  std::sort(users.begin(), users.end());
  return users;
}

}  // namespace zor_windows_test
