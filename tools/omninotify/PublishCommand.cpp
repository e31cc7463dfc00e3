// omninotify publish KEY PAYLOAD: one notification through the development server's REST route,
// with the platform's HTTP client, as any program on the machine could send it.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "Commands.h"
#include "Diagnosis.h"
#include "ExitCodes.h"
#include "Output.h"
#include "Platform.h"
#include "Resolution.h"
#include "UrlCredentials.h"
#include "Waiting.h"
#include "http/ZORHttpClient.h"

namespace omninotify {
namespace {

// The payload as given; from standard input without one line end at its end, which `echo` and
// most editors add and `$(...)` would drop as well.
bool ReadPayload(const std::string& given, std::string& payload) {
  if (given != "-") {
    payload = given;
    return true;
  }
  if (!ReadStandardInput(payload)) return false;
  if (!payload.empty() && payload.back() == '\n') payload.pop_back();
  if (!payload.empty() && payload.back() == '\r') payload.pop_back();
  return true;
}

std::string Whom(const PublishOptions& options) {
  if (!options.users.empty()) {
    std::string who;
    for (const std::string& user : options.users) who += (who.empty() ? "" : ", ") + user;
    return "to " + who;
  }
  if (options.token) return "to token \"" + *options.token + "\"";
  return "to every client";
}

}  // namespace

int RunPublish(const PublishOptions& options) {
  ApplyRequestTimeout(options.timeoutSeconds);
  std::string payload;
  if (!ReadPayload(options.payload, payload)) {
    PrintError("publish", "the payload could not be read from standard input");
    return kExitFailed;
  }
  const Resolution resolution = ResolveEndpoints();
  std::string why;
  if (LacksServerURL(resolution, &why)) {
    PrintError("publish", why);
    return kExitNoServerUrl;
  }

  nlohmann::ordered_json request;
  request["key"] = options.key;
  // A text, whatever it holds: JSON in it stays text for the listeners to read.
  request["payload"] = payload;
  if (options.token) request["token"] = *options.token;
  if (!options.users.empty()) request["users"] = options.users;
  std::string body;
  try {
    body = request.dump();
  } catch (const nlohmann::json::exception&) {
    PrintError("publish", "the key, payload, token and users must be UTF-8 text");
    return kExitFailed;
  }

  const std::string url = resolution.serverURL + "/api/publish";
  ZORHttpClient client(nullptr, 1, 0);
  client.AddRequestHeaders("Content-Type: application/json\r\n", ZOR_HTTP_ADDREQ_FLAG_ADD);
  int status = 0;
  char* response = nullptr;
  int length = 0;
  const auto start = std::chrono::steady_clock::now();
  int result = -1;
  {
    const WaitNote note("publish", "an answer from " + Redacted(url), RequestTimeoutMs(),
                        RequestTimeoutName());
    result = client.Post(url.c_str(), 1, body.c_str(), body.size(), ZORHttpFormat_Json, &status,
                         &response, &length);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const std::string text =
      response != nullptr ? std::string(response, static_cast<std::size_t>(length)) : "";
  delete[] response;
  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, false);

  if (result != 0 && status > 0) {
    std::string reason = "HTTP " + std::to_string(status);
    if (answer.is_object() && answer.contains("error") && answer["error"].is_string()) {
      reason += ": " + answer["error"].get<std::string>();
    }
    PrintError("publish", "the server at " + Redacted(resolution.serverURL) +
                              " refused the notification (" + reason + ")");
    return kExitFailed;
  }
  if (result != 0) {
    PrintError("publish", ExplainRequestFailure(resolution, url, took).message);
    return kExitFailed;
  }
  // "reached" where the server names it, "delivered" from a server before it.
  const char* field = answer.contains("reached") ? "reached" : "delivered";
  if (!answer.is_object() || !answer.contains(field) || !answer[field].is_number_unsigned()) {
    PrintError("publish", "the server at " + Redacted(resolution.serverURL) +
                              " took the notification but its answer says not how many clients "
                              "it reached: " +
                              text);
    return kExitFailed;
  }
  const auto reached = answer[field].get<std::uint64_t>();
  PrintLine(stdout, "published \"" + options.key + "\" " + Whom(options) + " at " +
                        Redacted(resolution.serverURL) + ": reached " + std::to_string(reached) +
                        (reached == 1 ? " client" : " clients"));
  return kExitOk;
}

}  // namespace omninotify
