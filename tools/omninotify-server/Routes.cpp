/*
 * Decides what each HTTP request gets. Answer passes a request to Routed, which first checks Host
 * and Origin, then finds the route under one of the prefixes, then the method, and only then lets
 * a handler run. Handlers read and change the subscription book or serve the embedded console
 * files. An answer may instead ask the connection's session to become a WebSocket or an event
 * stream. Back in Answer, errors are logged and HEAD is adapted in one place. The prefixes must
 * have gone through Normalized before Routes is made.
 */
#include "Routes.h"

#include "EmbeddedFiles.h"
#include "ZORAscii.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace zor::devserver {
namespace {

// Paired by position with kRoutes in RouteOf: a name added, removed or moved here needs the same
// change there.
constexpr std::string_view kRouteNames[] = {"/api/socket", "/api/notify", "/api/publish",
                                            "/api/state", "/api/events"};
constexpr std::string_view kConsoleFiles = "/console/";

// "no such route: the routes are / (the console), /api/socket, ... and /api/events, at the root
// or under /Omninotification"
std::string NoSuchRoute(const std::vector<std::string>& prefixes) {
  std::string text = "no such route: the routes are / (the console),";
  for (std::size_t i = 0; i < std::size(kRouteNames); ++i) {
    text += i == 0 ? " " : i + 1 == std::size(kRouteNames) ? " and " : ", ";
    text += kRouteNames[i];
  }
  // The empty prefix stands for the root. Prefixes "" and "/a" end the text with "at the root or
  // under /a".
  const bool root = std::find(prefixes.begin(), prefixes.end(), "") != prefixes.end();
  std::string under;
  for (const std::string& prefix : prefixes) {
    if (!prefix.empty()) under += (under.empty() ? "under " : " or ") + prefix;
  }
  text += ", ";
  text += root ? "at the root" : "";
  text += root && !under.empty() ? " or " : "";
  return text + under;
}

// An origin as browsers compare them: lower case, no default port, no trailing slash.
std::string NormalOrigin(std::string_view origin) {
  std::string out = zor::text::AsciiLowered(origin);
  while (!out.empty() && out.back() == '/') out.pop_back();
  const auto dropPort = [&out](std::string_view scheme, std::string_view port) {
    if (out.rfind(scheme, 0) == 0 && out.size() > port.size() &&
        out.compare(out.size() - port.size(), port.size(), port) == 0) {
      out.erase(out.size() - port.size());
    }
  };
  dropPort("http://", ":80");
  dropPort("https://", ":443");
  return out;
}

// The reason travels only in the JSON body, and Answer takes it from there for the log.
HttpAnswer Refused(int status, const std::string& why) {
  HttpAnswer answer;
  answer.status = status;
  answer.body = ErrorBody(why);
  return answer;
}

// HTTP requires a 405 to name the allowed methods in an Allow header.
HttpAnswer WrongMethod(const char* allow) {
  HttpAnswer answer = Refused(405, "method not allowed");
  answer.headers.emplace_back("Allow", allow);
  return answer;
}

std::string_view ContentTypeOf(std::string_view name) {
  // The size test comes first because the subtraction would wrap around for a name shorter than
  // the ending.
  const auto endsWith = [name](std::string_view end) {
    return name.size() >= end.size() && name.substr(name.size() - end.size()) == end;
  };
  if (endsWith(".html")) return "text/html; charset=utf-8";
  if (endsWith(".css")) return "text/css; charset=utf-8";
  if (endsWith(".js")) return "text/javascript; charset=utf-8";
  // The console is sent with nosniff, so browsers will not run a script or apply a style sheet
  // under this type: a new kind of file needs its own line above.
  return "application/octet-stream";
}

// The console's pages may load and ask only this server, run no script of another origin or
// inline, and be shown in no frame of another site (which could make a visitor click Publish).
void AddConsolePolicy(HttpAnswer& answer) {
  answer.headers.emplace_back("Content-Security-Policy",
                              "default-src 'self'; img-src 'self' data:; base-uri 'none'; "
                              "form-action 'self'; frame-ancestors 'none'");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Referrer-Policy", "no-referrer");
  // The browser keeps no copy, so a page from a newly built server is not mixed with older
  // scripts.
  answer.headers.emplace_back("Cache-Control", "no-store");
}

HttpAnswer Json200(std::string body) {
  HttpAnswer answer;
  answer.body = std::move(body);
  return answer;
}

}  // namespace

// Returns the first match, ignoring case as HTTP field names do. An absent field and an empty one
// both give "".
std::string HttpAnswer::Header(const std::string& name) const {
  for (const auto& [field, value] : headers) {
    if (zor::text::EqualsNoCase(field, name)) return value;
  }
  return {};
}

ServerOptions Normalized(ServerOptions options) {
  // Brings each prefix to the form RouteOf compares with, a leading slash and no trailing one:
  // "api/" becomes "/api", and "/" becomes "", the root.
  for (std::string& prefix : options.prefixes) {
    if (!prefix.empty() && prefix.front() != '/') prefix.insert(0, "/");
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  }
  // unique drops only neighbours that are equal, so the sort has to come first. It runs after the
  // rewriting, so "api" and "/api/" end up as one prefix.
  std::sort(options.prefixes.begin(), options.prefixes.end());
  options.prefixes.erase(std::unique(options.prefixes.begin(), options.prefixes.end()),
                         options.prefixes.end());
  return options;
}

// Any other name than those accepted may be one that an attacker's DNS points at 127.0.0.1 (DNS
// rebinding), so that a page of theirs reaches the server as its own origin.
bool HostAllowed(const std::string& text, const std::vector<std::string>& allowedHosts) {
  const std::string_view value = text;
  std::string_view host = value;
  std::string_view port;
  bool bracketed = false;
  // An IPv6 address holds colons itself, so it needs brackets to set the port apart: "[::1]:8080"
  // gives host "::1" and port ":8080".
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = value.substr(1, close - 1);
    port = value.substr(close + 1);
    bracketed = true;
  } else if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    // Cuts at the first colon, so an IPv6 address without brackets fails below: "::1" leaves an
    // empty host, and "fe80::1" leaves "::1" as a port.
    host = value.substr(0, colon);
    port = value.substr(colon);
  }
  if (!port.empty()) {
    // A colon and one to five digits. A colon with nothing after it is refused.
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
    for (const char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (host.empty()) return false;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return address.is_v6() == bracketed;
  if (bracketed) return false;
  if (zor::text::EqualsNoCase(host, "localhost")) return true;
  // Compares the host without its port, so an allowed name holds for every port, and an entry
  // written with a port matches nothing.
  return std::any_of(allowedHosts.begin(), allowedHosts.end(), [&](const std::string& allowed) {
    return zor::text::EqualsNoCase(allowed, host);
  });
}

// Expects options from Normalized and a base URL with "://" in it, since Refusal cuts the scheme
// out there. The 404 text is put together once, here, and reused for each unknown path.
Routes::Routes(const ServerOptions& options, std::string baseUrl, SubscriptionBook& book,
               const ServerLog& log)
    : _Options(options),
      _BaseUrl(std::move(baseUrl)),
      _NoSuchRoute(NoSuchRoute(options.prefixes)),
      _Book(book),
      _Log(log) {}

// Takes a path without its query. `rest` is set only for a bare prefix (the prefix itself) and for
// a console file (the name after "/console/"); for other routes it is left as it was.
Routes::Route Routes::RouteOf(const std::string& path, std::string& rest) const {
  static constexpr Route kRoutes[] = {Route::socket, Route::notify, Route::publish, Route::state,
                                      Route::events};
  const std::string_view view = path;
  for (const std::string& prefix : _Options.prefixes) {
    // A prefix that fits does not settle the matter: the root prefix fits every path, so
    // "/Omninotification/api/state" finds nothing under it and the loop goes on to the longer
    // prefix.
    if (view.substr(0, prefix.size()) != prefix) continue;
    const std::string_view under = view.substr(prefix.size());
    // Whole names are compared, so "/api/state/" and "/api/stateX" are not routes. A path that
    // merely begins with a prefix's letters fails too, because each accepted remainder is empty or
    // starts with a slash.
    for (std::size_t i = 0; i < std::size(kRouteNames); ++i) {
      if (under == kRouteNames[i]) return kRoutes[i];
    }
    if (under == "/") return Route::console;
    if (under.empty()) {
      rest = prefix;
      return Route::bare;
    }
    if (under.substr(0, kConsoleFiles.size()) == kConsoleFiles) {
      rest = std::string(under.substr(kConsoleFiles.size()));
      return Route::consoleFile;
    }
  }
  return Route::none;
}

std::optional<HttpAnswer> Routes::Refusal(const HttpRequest& request) const {
  // No Host (HTTP/1.0) and no Origin come from programs, not from pages in a browser.
  if (request.host && !HostAllowed(*request.host, _Options.allowedHosts)) {
    return Refused(403, "Host " + *request.host +
                            " refused: only an IP address, localhost or a name given with "
                            "--allow-host may be used to reach this server");
  }
  // Reached only with an accepted or absent Host, which the comparison below depends on when it
  // builds an origin from that header.
  if (!request.origin) return std::nullopt;
  const std::string normal = NormalOrigin(*request.origin);
  const std::string scheme = _BaseUrl.substr(0, _BaseUrl.find("://") + 3);
  const bool own = normal == NormalOrigin(_BaseUrl) ||
                   (request.host && normal == NormalOrigin(scheme + *request.host));
  const bool allowed =
      own || std::any_of(_Options.allowedOrigins.begin(), _Options.allowedOrigins.end(),
                         [&](const std::string& o) { return NormalOrigin(o) == normal; });
  if (allowed) return std::nullopt;
  return Refused(403, "Origin " + *request.origin +
                          " refused: only pages of this server's own origin, or of one given "
                          "with --allow-origin, may use it");
}

HttpAnswer Routes::Answer(const HttpRequest& request) const {
  const bool head = request.method == "HEAD";
  HttpAnswer answer = Routed(request);
  // The redirect from a bare prefix is also built by Refused, but its status 308 is below this
  // limit and is not logged.
  if (answer.status >= 400) {
    // The reason is the error answer's text; the 404's lists every route, which the log does
    // not need on every line.
    std::string why = answer.status == 404 ? "no such route" : "";
    if (why.empty()) {
      // Parsed without exceptions: a body that is not JSON is not an object either, and the line
      // is logged without a reason.
      const Json body = Json::parse(answer.body, nullptr, false);
      if (body.is_object() && body.contains("error") && body["error"].is_string()) {
        why = body["error"].get<std::string>();
      }
    }
    _Log.Note("refused " + request.method + " " + request.target +
              (request.peer.empty() ? "" : " from " + request.peer) + ": " +
              std::to_string(answer.status) + (why.empty() ? "" : " " + why));
  }
  if (head) {
    // The event stream's header would announce a body that never comes: answered as a whole.
    answer.then = HttpAnswer::Then::respond;
    // The body stays in the answer so that the session can work out its length before dropping it.
    answer.headOnly = true;
  }
  return answer;
}

HttpAnswer Routes::Routed(const HttpRequest& request) const {
  // Comes before everything else, so a request with a refused Host or Origin reaches no handler
  // and changes nothing.
  if (std::optional<HttpAnswer> refusal = Refusal(request)) return std::move(*refusal);
  std::string rest;
  // Without a query, find gives npos and substr takes the whole target.
  const Route route = RouteOf(request.target.substr(0, request.target.find('?')), rest);
  // HEAD is answered as GET is, without the body (Answer).
  const bool isGet = request.method == "GET" || request.method == "HEAD";
  const bool isPost = request.method == "POST";
  switch (route) {
    case Route::socket: {
      if (!request.upgrade) return Refused(426, "WebSocket upgrade expected");
      HttpAnswer answer;
      // This status is not written by the ordinary response path: the session sees `then` and lets
      // the WebSocket session accept the upgrade.
      answer.status = 101;
      answer.then = HttpAnswer::Then::openNotificationSocket;
      return answer;
    }
    case Route::state:
      // POST too, for HTTP clients that can only post; a body is ignored.
      if (!isGet && !isPost) return WrongMethod("GET, HEAD, POST");
      return Json200(_Book.StateJson());
    case Route::notify:
      if (!isPost) return WrongMethod("POST");
      return Notify(request.body);
    case Route::publish:
      if (!isPost) return WrongMethod("POST");
      return Publish(request.body);
    case Route::events: {
      if (!isGet) return WrongMethod("GET, HEAD");
      HttpAnswer answer;
      // Only the headers are decided here. The session passes them to the event stream, which
      // writes its own events.
      answer.contentType = "text/event-stream";
      answer.headers.emplace_back("Cache-Control", "no-store");
      answer.then = HttpAnswer::Then::streamState;
      return answer;
    }
    case Route::console:
    case Route::consoleFile: {
      if (!isGet) return WrongMethod("GET, HEAD");
      HttpAnswer answer = ConsoleFile(route == Route::console ? "index.html" : rest);
      // Leaves the switch for the common 404 at the end, since ConsoleFile's own one carries no
      // text.
      if (answer.status == 404) break;
      return answer;
    }
    case Route::bare: {
      // "/Omninotification" to "/Omninotification/", so that the page's relative links stay
      // under the prefix.
      HttpAnswer answer = Refused(308, "the console is at " + rest + "/");
      answer.headers.emplace_back("Location", rest + "/");
      return answer;
    }
    case Route::none:
      break;
  }
  return Refused(404, _NoSuchRoute);
}

HttpAnswer Routes::ConsoleFile(const std::string& name) {
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
    const EmbeddedFile& file = kEmbeddedFiles[i];
    // The name is only compared with the embedded table and never used as a path on disk, so
    // something like "../x" just matches no entry.
    if (file.name != name) continue;
    HttpAnswer answer;
    answer.body = std::string(file.content);
    answer.contentType = std::string(ContentTypeOf(file.name));
    AddConsolePolicy(answer);
    return answer;
  }
  return Refused(404, "");
}

HttpAnswer Routes::Notify(const std::string& body) const {
  const Checked<std::vector<SubscriptionChange>> changes = CheckSubscriptionDocument(body);
  // The whole document is checked before Apply, so a refused one leaves the book as it was.
  if (!changes.ok()) return Refused(400, changes.problem);
  const std::size_t subscribed = _Book.Apply(changes.value);
  // Logged after the book has taken the changes, one line for each item of the document.
  for (const SubscriptionChange& change : changes.value) {
    std::string users;
    for (const std::string& user : change.users) users += (users.empty() ? "" : ", ") + user;
    _Log.Note(std::string(change.subscribe ? "subscribed " : "unsubscribed ") +
              (users.empty() ? "no user" : users) + (change.subscribe ? " to" : " from") +
              " token " + change.token + " on platform " +
              (change.platformID.empty() ? "(none)" : change.platformID));
  }
  return Json200(Dump(Json{{"status", "ok"}, {"subscribed", subscribed}}));
}

HttpAnswer Routes::Publish(const std::string& body) const {
  const Checked<PublishRequest> request = CheckPublishDocument(body);
  if (!request.ok()) return Refused(400, request.problem);
  auto frame = std::make_shared<const std::string>(
      NotificationFrame(request.value.key, request.value.payload));
  // Counted with the largest number a session can give it.
  const std::size_t frameBytes = frame->size() + kSeqMemberMaxBytes;
  if (frameBytes > kClientFrameLimit) {
    return Refused(413, "the notification would be a frame of " + std::to_string(frameBytes) +
                            " bytes, over the " + std::to_string(kClientFrameLimit) +
                            " that clients accept by default");
  }
  // Hands over the one serialized frame, so its size had to be taken before this move.
  const std::size_t reached = _Book.Publish(request.value, std::move(frame));
  std::string to = "every client";
  // An empty user list still counts as a list, so the log says "the users" with no names and not
  // "every client".
  if (request.value.users) {
    to = "the users";
    for (const std::string& user : *request.value.users) to += " " + user;
  } else if (request.value.token) {
    to = "token " + *request.value.token;
  }
  if (request.value.platformID) to += " on platform " + *request.value.platformID;
  _Log.Note("published " + request.value.key + " to " + to + ": reached " +
            std::to_string(reached) + " client(s)");
  // The server cannot know which keys a client registered: what it counts is the connected
  // clients the notification was sent to. "delivered" is the older name of the same number.
  return Json200(Dump(Json{{"delivered", reached}, {"reached", reached}}));
}

}  // namespace zor::devserver
