// What the development server answers, as functions from a request to an answer: which route a
// path names under the prefixes, which requests no route may see (a foreign Origin or Host), and
// each route's answer. No sockets here; the sessions (HttpSession.h) carry requests in and answers
// out, and open the WebSocket or the event stream an answer asks for.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DevServer.h"
#include "ServerLog.h"
#include "SubscriptionBook.h"

namespace zor::devserver {

// What the routes see of an HTTP request.
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent, with its query
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::string body;
  bool upgrade = false;  // asks for a WebSocket
  std::string peer;      // the client's address and port, for the log
};

struct HttpAnswer {
  // What the session does with the answer.
  enum class Then {
    respond,                 // sends it
    openNotificationSocket,  // accepts the WebSocket upgrade instead (status 101)
    streamState,             // sends the header, then StateEvent() now and on each change
  };
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  // Further header fields: Allow with a 405, Location with a redirection, the console's policy.
  std::vector<std::pair<std::string, std::string>> headers;
  Then then = Then::respond;
  // The answer to a HEAD: the header fields of the GET's answer, its Content-Length among them,
  // and no body.
  bool headOnly = false;

  // The value of the header field `name` ("" when absent).
  std::string Header(const std::string& name) const;
};

// Options with their prefixes as the routes compare them: each beginning with "/" and without a
// trailing one, sorted, no duplicates.
ServerOptions Normalized(ServerOptions options);

// A Host header value a browser would send only for this server: an IP address or localhost,
// with or without a port, or a name in `allowedHosts`.
bool HostAllowed(const std::string& value, const std::vector<std::string>& allowedHosts);

class Routes {
 public:
  // `options` normalized; `baseUrl` the server's own ("http://127.0.0.1:PORT").
  Routes(const ServerOptions& options, std::string baseUrl, SubscriptionBook& book,
         const ServerLog& log);

  // Logs every refusal (a status of 400 or more) with its reason.
  HttpAnswer Answer(const HttpRequest& request) const;

 private:
  enum class Route { none, socket, notify, publish, state, events, console, consoleFile, bare };

  // The route `path` names, and under it the console file's name or the prefix.
  Route RouteOf(const std::string& path, std::string& rest) const;
  HttpAnswer Routed(const HttpRequest& request) const;
  std::optional<HttpAnswer> Refusal(const HttpRequest& request) const;
  HttpAnswer Notify(const std::string& body) const;
  HttpAnswer Publish(const std::string& body) const;
  static HttpAnswer ConsoleFile(const std::string& name);

  const ServerOptions& _Options;
  const std::string _BaseUrl;
  const std::string _NoSuchRoute;  // the 404's error text
  SubscriptionBook& _Book;
  const ServerLog& _Log;
};

}  // namespace zor::devserver
