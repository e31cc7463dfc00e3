// The Linux development server as a Windows test program reaches it: its URL from the file the
// ctest fixture wrote, and its REST endpoints over WinHTTP (publish, state).
#pragma once

#include <string>
#include <vector>

namespace zor_windows_test {

// The server's base URL ("http://127.0.0.1:PORT"), or "" when the fixture wrote none.
std::string ServerUrl();

// One synchronous request; the answer's body, or "" when it failed.
std::string Request(const std::string& baseUrl, const wchar_t* verb, const wchar_t* path,
                    const std::string& body);

// Connections whose hello named `user` (each case has a user of its own, so that cases may run
// side by side against the one server).
int ClientsOf(const std::string& baseUrl, const std::string& user);
// Waits (10 s at most) until `user` has `count` connections.
bool WaitForClients(const std::string& baseUrl, const std::string& user, int count);

// Publishes `payload` (any bytes but NUL, escaped here for JSON) under `key` to `user`'s
// connections; the number of clients it reached, -1 when the server did not answer.
int Publish(const std::string& baseUrl, const std::string& user, const std::string& key,
            const std::string& payload);

// The users the server holds as subscribed to `token`, sorted; empty when none.
std::vector<std::string> SubscribedUsers(const std::string& baseUrl, const std::string& token);

}  // namespace zor_windows_test
