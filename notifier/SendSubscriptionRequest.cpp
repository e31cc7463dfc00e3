#include "SendSubscriptionRequest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "ZORPrintable.h"
#include "http/ZORHttpClient.h"
#include "system/QEMSysJSON.h"
#include "system/ZORUnicodeString.h"

namespace {

const char kContentTypeHeader[] = "Content-Type: application/json;charset=UTF-8\r\n";
const char kBypassHeader[] = "x-omninotification-bypass: true\r\n";

// The UTF-8 body belongs to us once QEMSysStrToUTF8 has made it; it was allocated with malloc.
struct FreeBuffer {
  void operator()(char* buffer) const { std::free(buffer); }
};
using Utf8Buffer = std::unique_ptr<char, FreeBuffer>;

// The response text that Post hands back, on success or failure alike; the client allocates it
// with new[].
struct ResponseText {
  char* text = nullptr;
  ResponseText() = default;
  ResponseText(const ResponseText&) = delete;
  ResponseText& operator=(const ResponseText&) = delete;
  ~ResponseText() { delete[] text; }
};

// Null counts as the empty text.
bool IsUtf8(const char* text) {
  return text == nullptr || zor::text::IsUtf8(text);
}

// The JSON writer would put U+FFFD in place of every byte that is not UTF-8, so two tokens or
// users that differ only there would become one identity on the server. Every text that goes
// into the document must be UTF-8 as it is; the current user goes in only for an empty list.
bool DocumentTextsAreUtf8(const char* token, const char* platformID, ZORListValZORString& users,
                          const ZORString& user) {
  if (!IsUtf8(token) || !IsUtf8(platformID)) return false;
  if (users.Size() == 0) return IsUtf8(user.ConvertToChar());
  for (int i = 1; i <= users.Size(); ++i) {
    if (!IsUtf8(users[i].ConvertToChar())) return false;
  }
  return true;
}

// The request URL is the server URL followed by "/api/notify", so the server URL must end where
// the path goes on: a query or a fragment in it would take the request to another path (a '#'
// cuts "/api/notify" off altogether) and still be answered, and user information would go out
// as authentication. Whatever the server URL, such a request is not sent.
bool IsSendableRequestUrl(const char* requestURL) {
  const std::string_view url(requestURL);
  if (url.find_first_of("?#") != std::string_view::npos) return false;
  const std::size_t schemeEnd = url.find("://");
  const std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
  const std::string_view authority =
      url.substr(authorityStart, url.find('/', authorityStart) - authorityStart);
  return authority.find('@') == std::string_view::npos;
}

// Writes the request document as JSON text into `text`:
//   {"items": [{"type": "SUBSCRIPTION", "platformID": ...,
//               "data": {"TokenID": ..., "action": ..., "UserList": [...]}}]}
// One pair and one value are reused for every member and element: Add and Set copy what they
// are given, so refilling them never alters what went in before. False when the writer could
// not make the whole document: a part of it would still be valid JSON, saying something else
// (no users, no token), and must not be sent.
bool BuildDocument(const char* action, const char* token, const char* platformID,
                   ZORListValZORString& users, const ZORString& user, ZORUnicodeString& text) {
  QEMSysJSONPair pair;
  QEMSysJSONValue value;

  // An empty list stands for the current user alone; the current user is never added to a
  // list the caller filled.
  QEMSysJSONArray userList;
  if (users.Size() == 0) {
    value.Set(user.ConvertToChar(), false);
    userList.Add(value);
  } else {
    for (int i = 1; i <= users.Size(); ++i) {
      value.Set(users[i].ConvertToChar(), false);
      userList.Add(value);
    }
  }

  QEMSysJSONObject item;
  pair.Set("type", "SUBSCRIPTION", false);
  item.Add(pair);
  pair.Set("platformID", platformID, false);
  item.Add(pair);

  QEMSysJSONObject data;
  pair.Set("TokenID", token, false);
  data.Add(pair);
  pair.Set("action", action, false);
  data.Add(pair);
  value.Set(userList);
  pair.Set("UserList", value);
  data.Add(pair);

  value.Set(data);
  pair.Set("data", value);
  item.Add(pair);

  QEMSysJSONArray items;
  value.Set(item);
  items.Add(value);

  QEMSysJSONObject root;
  value.Set(items);
  pair.Set("items", value);
  root.Set(pair);

  // The writer reports a step that failed anywhere in the document here.
  value.Set(root);
  return value.SaveAsJSON(text, true, ZORUnicodeString("")) == 0;
}

HRESULT PostDocument(const char* requestURL, const ZORUnicodeString& text) {
  Utf8Buffer body(QEMSysStrToUTF8(text));
  if (!body) return E_FAIL;

  int status = 0;
  int responseLength = 0;
  ResponseText response;
  // Declared last so that it goes first: the client is destroyed before the body and the
  // response text are released. A new client per request, so that each header line goes out
  // exactly once whatever the client does with the flags.
  ZORHttpClient client(nullptr, 1, 1);

  if (client.AddRequestHeaders(kContentTypeHeader, ZOR_HTTP_ADDREQ_FLAG_ADD) < 0) return E_FAIL;
  if (client.AddRequestHeaders(kBypassHeader, ZOR_HTTP_ADDREQ_FLAG_ADD) < 0) return E_FAIL;

  const unsigned long long length = std::strlen(body.get());
  if (client.Post(requestURL, 1, body.get(), length, ZORHttpFormat_Json, &status, &response.text,
                  &responseLength) < 0) {
    return E_FAIL;
  }
  // The service's answer is not examined; a request that brought none back did not succeed.
  if (response.text == nullptr) return E_FAIL;

  // The answer comes from outside and goes to a terminal or a log: nothing in it may act there.
  const std::string shown = zor::text::Printable(response.text);
  std::printf("=============> QMDriveSyncCoreOmniNotifMessenger : Send message (%s)\n",
              shown.c_str());
  std::fflush(stdout);
  return S_OK;
}

}  // namespace

HRESULT SendSubscriptionRequest(const char* requestURL, const char* action, const char* token,
                                const char* platformID, ZORListValZORString users, ZORString user) {
  try {
    if (requestURL == nullptr || !IsSendableRequestUrl(requestURL)) return E_FAIL;
    if (!DocumentTextsAreUtf8(token, platformID, users, user)) return E_FAIL;
    ZORUnicodeString text;
    if (!BuildDocument(action, token, platformID, users, user, text)) return E_FAIL;
    return PostDocument(requestURL, text);
  } catch (...) {
    // Nothing leaves the module's interface as an exception; a request that could not be made
    // simply failed.
    return E_FAIL;
  }
}
