// ZORHttpClient against a real HTTP and HTTPS server on 127.0.0.1, on either backend: libcurl
// on Linux, WinHTTP on Windows (under wine, the server runs in a Linux relay).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RunningUnderWine.h"
#include "TestEnvironment.h"
#include "http/ZORHttpClient.h"
#include "http_test_server.h"
#include "test_pki.h"

namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zor_test::HttpRequestRecord;
using zor_test::HttpScriptedReply;
using zor_test::HttpTestServer;

constexpr unsigned long kAdd = ZOR_HTTP_ADDREQ_FLAG_ADD;
constexpr unsigned long kReplace = ZOR_HTTP_ADDREQ_FLAG_REPLACE;
constexpr const char* kContentType = "Content-Type: application/json;charset=UTF-8\r\n";
constexpr const char* kBypass = "x-omninotification-bypass: true\r\n";

using ScopedEnv = zor_test::ScopedEnvironment;

// The tests talk to 127.0.0.1 only: no proxy or trust setting of the machine may interfere.
class CleanEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
          "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "ZOR_HTTP_TIMEOUT_MS",
          "ZOR_HTTP_CONNECT_TIMEOUT_MS", "ZOR_HTTP_MAX_RESPONSE_BYTES"}) {
      zor_test::SetEnvironment(name, nullptr);
    }
  }
};
// Registered during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest takes ownership of
// the object and deletes it, so nothing here may.
const auto* const g_cleanEnvironment = ::testing::AddGlobalTestEnvironment(new CleanEnvironment);

// Status and length start at -1, a value no test expects from Post, so a test that finds 0 knows
// that the client wrote it.
struct PostResult {
  int result = 0;
  int status = -1;
  bool hasResponse = false;
  std::string response;
  int length = -1;
};

// Makes one call and turns its out-parameters into values. The client hands over a new[] buffer,
// which is copied by length, so NUL bytes inside it survive, and then freed here. `hasResponse`
// keeps a null pointer apart from an empty text.
PostResult Post(ZORHttpClient& client, const std::string& url, const std::string& body) {
  PostResult out;
  char* response = nullptr;
  out.result = client.Post(url.c_str(), 1, body.data(), body.size(), ZORHttpFormat_Json,
                           &out.status, &response, &out.length);
  if (response != nullptr) {
    out.hasResponse = true;
    EXPECT_GE(out.length, 0);
    // EXPECT_GE only notes a failure and goes on, so the index has to be guarded again. For a text
    // of 5 bytes the terminator is read at index 5, which takes a buffer of at least 6.
    if (out.length >= 0) {
      EXPECT_EQ(response[out.length], '\0') << "the response text is NUL-terminated";
      out.response.assign(response, static_cast<std::size_t>(out.length));
    }
    delete[] response;
  }
  return out;
}

// A new client with the module's two header lines, as each subscription request makes one.
PostResult PostAsModule(const std::string& url, const std::string& body) {
  ZORHttpClient client(nullptr, 1, 1);
  EXPECT_EQ(client.AddRequestHeaders(kContentType, kAdd), 0);
  EXPECT_EQ(client.AddRequestHeaders(kBypass, kAdd), 0);
  return Post(client, url, body);
}

// An https URL of the server that every backend can check: wine matches no IP address among a
// certificate's alternative names, so under wine the server goes by its name, localhost.
std::string TlsUrl(const HttpTestServer& server, const std::string& target = "/") {
  if (!zor_test::RunningUnderWine()) return server.Url(target);
  return "https://localhost:" + std::to_string(server.Port()) + target;
}

// Echoing makes the answer depend on the request: comparing the response with the body sent checks
// both directions of the transfer at once.
HttpScriptedReply Echo(const HttpRequestRecord& request) {
  return HttpScriptedReply::Status(200, request.body);
}

TEST(ZORHttpClient, SendsEachHeaderLineOnceAndTheBodyBytesExactly) {
  // The answer echoes the body, so the largest one needs more than the default limit.
  ScopedEnv limit("ZOR_HTTP_MAX_RESPONSE_BYTES", "4194304");
  HttpTestServer server(&Echo);
  // The count of 13 keeps the NULs: 6 bytes, a NUL, 5 bytes, a NUL. Built from the literal alone,
  // the string would stop after `before`. The 2 MiB body is 2097152 bytes, above the 1048576
  // allowed by default and below the 4194304 set here.
  const std::string bodies[] = {
      R"({"items":[{"type":"SUBSCRIPTION"}]})",
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9F\x94\x94",   // UTF-8 beyond ASCII
      std::string("before\0after\0", 13),  // embedded NUL bytes
      std::string(2 * 1024 * 1024, 'x'),   // large enough for libcurl to want Expect
      "",
  };
  std::size_t expectedRequests = 0;
  for (const std::string& body : bodies) {
    SCOPED_TRACE("body of " + std::to_string(body.size()) + " bytes");
    const PostResult result = PostAsModule(server.Url("/api/notify"), body);
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(result.status, 200);
    ASSERT_TRUE(result.hasResponse);
    EXPECT_EQ(result.response, body);
    EXPECT_EQ(result.length, static_cast<int>(body.size()));

    const std::vector<HttpRequestRecord> requests = server.Requests();
    ASSERT_EQ(requests.size(), ++expectedRequests);
    const HttpRequestRecord& request = requests.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/notify");
    EXPECT_EQ(request.body, body);
    EXPECT_THAT(request.HeaderValues("Content-Type"),
                ElementsAre("application/json;charset=UTF-8"));
    EXPECT_THAT(request.HeaderValues("x-omninotification-bypass"), ElementsAre("true"));
    // Holds for the empty body too, which must be announced with a length of 0.
    EXPECT_THAT(request.HeaderValues("Content-Length"), ElementsAre(std::to_string(body.size())));
    // libcurl adds `Expect: 100-continue` to large uploads and then waits a while for the
    // go-ahead, so a server that ignores the header would cost a delay.
    EXPECT_THAT(request.HeaderValues("Expect"), IsEmpty());
  }
}

// A refused line must leave no trace. The client that refused them all then takes three good lines
// and posts, and the server's record shows which lines were kept.
TEST(ZORHttpClient, MalformedHeaderLinesAreRefused) {
  const char* const refused[] = {
      nullptr,
      "",
      "\r\n",
      "NoColon\r\n",
      ": no name\r\n",
      "Two Words: x\r\n",
      "X-A: 1\r\nX-B: 2\r\n",  // a second line smuggled in
      "X-A: 1\nX-B: 2\r\n",
      "X-A: 1\r",
      "X-A: 1\n",
      "X-A: a\rb\r\n",
      "X-A: 1\r\n\r\n",
  };
  ZORHttpClient client(nullptr, 1, 1);
  for (const char* line : refused) {
    EXPECT_EQ(client.AddRequestHeaders(line, kAdd), -1) << (line ? line : "(null)");
  }
  // The accepted forms: with the closing CR LF, without it, and without a space after the colon.
  // The last one passes flags of 0, which is no reason to refuse a line.
  EXPECT_EQ(client.AddRequestHeaders("X-Ended: 1\r\n", kAdd), 0);
  EXPECT_EQ(client.AddRequestHeaders("X-Unended: 1", kAdd), 0);
  EXPECT_EQ(client.AddRequestHeaders("X-Tight:1\r\n", 0), 0);

  HttpTestServer server(&Echo);
  ASSERT_EQ(Post(client, server.Url(), "x").result, 0);
  const std::vector<HttpRequestRecord> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].HeaderValues("X-Ended"), ElementsAre("1"));
  EXPECT_THAT(requests[0].HeaderValues("X-Unended"), ElementsAre("1"));
  EXPECT_THAT(requests[0].HeaderValues("X-Tight"), ElementsAre("1"));
  EXPECT_THAT(requests[0].HeaderValues("X-A"), IsEmpty());
  EXPECT_THAT(requests[0].HeaderValues("X-B"), IsEmpty());
}

// Replace compares names without regard to case, so `x-once: new` takes the place of `X-Once:
// old`; with no earlier line of that name, as for X-Fresh, it simply adds. Add merges nothing,
// even when two lines are identical.
TEST(ZORHttpClient, AddSendsEveryLineAndReplaceKeepsTheLastOfAName) {
  HttpTestServer server(&Echo);
  ZORHttpClient client("ZORTestAgent/2.0", 1, 1);
  EXPECT_EQ(client.AddRequestHeaders("X-Twice: 1\r\n", kAdd), 0);
  EXPECT_EQ(client.AddRequestHeaders("X-Twice: 1\r\n", kAdd), 0);
  EXPECT_EQ(client.AddRequestHeaders("X-Once: old\r\n", kAdd), 0);
  EXPECT_EQ(client.AddRequestHeaders("x-once: new\r\n", kReplace), 0);
  EXPECT_EQ(client.AddRequestHeaders("X-Fresh: only\r\n", kReplace), 0);
  // libcurl reads a custom header with nothing after the colon as an order to leave that header
  // out, so a client built on it has to pass an empty value in a special form. The server must
  // still see the name.
  EXPECT_EQ(client.AddRequestHeaders("X-Empty: \r\n", kAdd), 0);
  ASSERT_EQ(Post(client, server.Url(), "x").result, 0);

  const std::vector<HttpRequestRecord> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].HeaderValues("X-Twice"), ElementsAre("1", "1"));
  EXPECT_THAT(requests[0].HeaderValues("X-Once"), ElementsAre("new"));
  EXPECT_THAT(requests[0].HeaderValues("X-Fresh"), ElementsAre("only"));
  EXPECT_THAT(requests[0].HeaderValues("X-Empty"), ElementsAre(""));
  EXPECT_THAT(requests[0].HeaderValues("User-Agent"), ElementsAre("ZORTestAgent/2.0"));
  // No Content-Type of the caller's: none is sent, not a guessed one.
  EXPECT_THAT(requests[0].HeaderValues("Content-Type"), IsEmpty());
}

TEST(ZORHttpClient, StatusOutsideTwoHundredsIsAFailureAndRedirectsAreNotFollowed) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{404, "not here"}, {500, "broken"}, {302, "moved"},
                        {301, "moved"},    {304, ""},       {199, "odd"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.status));
    HttpTestServer server([&c](const HttpRequestRecord&) {
      HttpScriptedReply reply = HttpScriptedReply::Status(c.status, c.body);
      // Integer division picks out the 3xx codes: 302 / 100 is 3. The relative target leads back
      // to this same server, so a redirect that was followed would show up as a second request.
      if (c.status / 100 == 3) reply.headers.emplace_back("Location", "/elsewhere");
      return reply;
    });
    const PostResult result = PostAsModule(server.Url("/api/notify"), "{}");
    EXPECT_LT(result.result, 0);
    // A 1xx final answer is no HTTP answer at all: the client may give 0 or the number.
    if (c.status >= 200) {
      EXPECT_EQ(result.status, c.status);
    }
    if (result.hasResponse) {
      EXPECT_EQ(result.response, c.body);
    }
    const std::vector<HttpRequestRecord> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u) << "a redirect must not be followed";
    EXPECT_EQ(requests[0].target, "/api/notify");
  }
}

// A 204 answer may not carry a body at all, while a 200 may carry one of length zero. The caller
// must see the same in both cases: result 0, a non-null text and length 0.
TEST(ZORHttpClient, EmptySuccessBodyGivesAnEmptyText) {
  for (int status : {200, 204}) {
    SCOPED_TRACE(status);
    HttpTestServer server(
        [status](const HttpRequestRecord&) { return HttpScriptedReply::Status(status); });
    const PostResult result = PostAsModule(server.Url("/api/notify"), "{}");
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(result.status, status);
    ASSERT_TRUE(result.hasResponse) << "an empty body is an empty text, not none";
    EXPECT_EQ(result.response, "");
    EXPECT_EQ(result.length, 0);
  }
}

// An answer is small; one beyond the limit is a failure without a text, whatever its status.
TEST(ZORHttpClient, AnswerBeyondTheLimitFailsWithoutText) {
  // The limit is inclusive: 1048576 bytes pass and 1048577 fail. With the setting at 100, a body
  // of 100 bytes passes and one of 101 fails.
  constexpr std::size_t kDefaultLimit = 1024 * 1024;
  struct Case {
    const char* limitSetting;  // ZOR_HTTP_MAX_RESPONSE_BYTES, or null for the default
    std::size_t bodySize;
    int status;
    bool accepted;
  };
  // `-1` is paired with a body one byte over the default, because a client that converted it to an
  // unsigned number would get a huge limit and accept that body. `0` is paired with a body of the
  // full default size, which a literal limit of zero would refuse.
  const Case cases[] = {
      {nullptr, kDefaultLimit, 200, true},
      {nullptr, kDefaultLimit + 1, 200, false},
      {nullptr, 3 * kDefaultLimit, 500, false},
      {"100", 100, 200, true},
      {"100", 101, 200, false},
      {"100", 0, 200, true},
      // A setting that is not a plain positive number keeps the default.
      {"0", kDefaultLimit, 200, true},
      {"-1", kDefaultLimit + 1, 200, false},
      {"4194304", 3 * kDefaultLimit, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("limit ") + (c.limitSetting ? c.limitSetting : "default") +
                 ", body of " + std::to_string(c.bodySize) + " bytes");
    ScopedEnv limit("ZOR_HTTP_MAX_RESPONSE_BYTES", c.limitSetting);
    const std::string body(c.bodySize, 'a');
    HttpTestServer server(
        [&](const HttpRequestRecord&) { return HttpScriptedReply::Status(c.status, body); });
    const PostResult result = PostAsModule(server.Url("/api/notify"), "{}");
    if (c.accepted) {
      EXPECT_EQ(result.result, 0);
      EXPECT_EQ(result.response, body);
    } else {
      EXPECT_LT(result.result, 0);
      // Not even the part read before the limit is handed out, so a caller cannot take a cut-off
      // text for a whole one.
      EXPECT_FALSE(result.hasResponse);
    }
  }
}

// The transfer stops once the limit is passed: at the announcement of a larger body, and in an
// endless body, long before the request's timeout would end it.
TEST(ZORHttpClient, OversizedAnswerStopsTheTransfer) {
  ScopedEnv timeout("ZOR_HTTP_TIMEOUT_MS", "60000");
  const std::string chunk(64 * 1024, 'z');
  char chunkHeader[16];
  // A chunk's size line is hexadecimal: 65536 gives `10000` and CR LF, so 7 characters and the
  // closing NUL fit the 16 of the buffer.
  std::snprintf(chunkHeader, sizeof chunkHeader, "%zx\r\n", chunk.size());
  // 1048577 is one byte over the default limit. 1099511627776 is 2 to the power of 40, which would
  // become 0 if cut down to 32 bits. The two endless cases announce no length, so the client has
  // to count the bytes as they come in; with chunks of 64 KiB the seventeenth passes the limit.
  const struct {
    const char* name;
    HttpScriptedReply reply;
  } cases[] = {
      // A body announced and then never sent: only the announcement can end this early.
      {"announced", HttpScriptedReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n")},
      {"announced huge",
       HttpScriptedReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n")},
      {"endless chunks",
       HttpScriptedReply::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                              chunkHeader + chunk + "\r\n")},
      {"endless without length",
       HttpScriptedReply::Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", chunk)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&c](const HttpRequestRecord&) { return c.reply; });
    const auto start = std::chrono::steady_clock::now();
    const PostResult result = PostAsModule(server.Url("/api/notify"), "{}");
    const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    EXPECT_LT(result.result, 0);
    EXPECT_FALSE(result.hasResponse);
    // The status line arrived before the transfer was cut off, so the status is reported although
    // the call failed.
    EXPECT_EQ(result.status, 200);
    // Far below the 60 s timeout: the client ended the transfer itself.
    EXPECT_LT(elapsedMs, 30000);
  }
}

TEST(ZORHttpClient, UnreachablePortFails) {
  zor_test::ClosedPort port;
  const std::string url = "http://127.0.0.1:" + std::to_string(port.Port()) + "/api/notify";
  // With 3 retries as with 1, the call has to end in the same plain failure: a status of 0,
  // written over the helper's -1, and no text.
  for (short retries : {1, 3}) {
    ZORHttpClient client(nullptr, retries, 1);
    const PostResult result = Post(client, url, "{}");
    EXPECT_LT(result.result, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.hasResponse);
  }
}

TEST(ZORHttpClient, SilentServerFailsWhenTheConfiguredTimeoutPasses) {
  ScopedEnv timeout("ZOR_HTTP_TIMEOUT_MS", "300");
  HttpTestServer server([](const HttpRequestRecord&) { return HttpScriptedReply::Never(); });
  // Three attempts at 300 ms would take about 0.9 s, well under the 20 s bound, so the time alone
  // would not reveal a repeat. The request count at the end does.
  const auto start = std::chrono::steady_clock::now();
  // Retries must not prolong a request that reached the server.
  ZORHttpClient client(nullptr, 3, 1);
  const PostResult result = Post(client, server.Url("/api/notify"), "{}");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(result.result, 0);
  EXPECT_FALSE(result.hasResponse);
  // Far below the 30 s default: the setting was honoured, whatever the machine's load.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  EXPECT_EQ(server.Requests().size(), 1u);
}

// A POST may already have taken effect when the connection drops, so sending it again could do the
// same thing twice. The client is given 3 retries, which leaves room for a repeat that the request
// count would show.
TEST(ZORHttpClient, ConnectionClosedWithoutAnswerFailsAndIsNotSentAgain) {
  HttpTestServer server([](const HttpRequestRecord&) { return HttpScriptedReply::Close(); });
  ZORHttpClient client(nullptr, 3, 1);
  const PostResult result = Post(client, server.Url("/api/notify"), "{}");
  EXPECT_LT(result.result, 0);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.hasResponse);
  EXPECT_EQ(server.Requests().size(), 1u) << "a request that reached the server is not retried";
}

TEST(ZORHttpClient, OnlyHttpAndHttpsUrlsAreUsed) {
  HttpTestServer server(&Echo);
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  for (const std::string& url :
       {"ftp://" + hostPort + "/", "gopher://" + hostPort + "/", "dict://" + hostPort + "/",
        std::string("file:///dev/null"), std::string("no url at all")}) {
    SCOPED_TRACE(url);
    EXPECT_LT(PostAsModule(url, "{}").result, 0);
  }
  ZORHttpClient client(nullptr, 1, 1);
  int status = -1;
  char* response = nullptr;
  int length = -1;
  // A null URL, and a null body with a length of 5, are turned down as arguments. `response`
  // starts out null and must stay so, hence there is nothing to delete here.
  EXPECT_LT(client.Post(nullptr, 1, "{}", 2, ZORHttpFormat_Json, &status, &response, &length), 0);
  EXPECT_LT(client.Post(server.Url().c_str(), 1, nullptr, 5, ZORHttpFormat_Json, &status, &response,
                        &length),
            0);
  EXPECT_EQ(response, nullptr);
  // Connections are counted, not requests: trying FTP or another foreign scheme on this server's
  // port would open a connection without ever making an HTTP request.
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

class ZORHttpClientTls : public ::testing::Test {
 protected:
  zor_test::TestPki pki;
};

TEST_F(ZORHttpClientTls, OnlyATrustedCertificateForTheHostIsAccepted) {
  HttpTestServer server(&Echo, &pki.Server());
  // The trust file of its case is the same as in the accepted ones, so the refusal has to come
  // from the name.
  HttpTestServer wrongName(&Echo, &pki.WrongNameServer());
  const std::string localhostUrl = "https://localhost:" + std::to_string(server.Port()) + "/";
  struct Case {
    const char* name;
    const char* caFile;  // SSL_CERT_FILE, or null for the system's trust store
    std::string url;
    bool accepted;
  };
  // The trusted case comes first: neither its open connection nor its TLS session may let a
  // later request with a different trust setting through.
  const Case cases[] = {
      {"test CA trusted", pki.CaCertificate().c_str(), TlsUrl(server, "/api/notify"), true},
      {"localhost name", pki.CaCertificate().c_str(), localhostUrl, true},
      {"system store", nullptr, TlsUrl(server, "/api/notify"), false},
      {"other CA", pki.OtherCaCertificate().c_str(), TlsUrl(server, "/api/notify"), false},
      {"name mismatch", pki.CaCertificate().c_str(), TlsUrl(wrongName, "/api/notify"), false},
      {"test CA again", pki.CaCertificate().c_str(), TlsUrl(server, "/api/notify"), true},
  };
  // Grows for accepted cases alone. A refused handshake has to leave the server's count as it was,
  // which shows that the body did not go to an unverified peer.
  std::size_t expectedRequests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv caFile("SSL_CERT_FILE", c.caFile);
    const PostResult result = PostAsModule(c.url, "{\"secure\":true}");
    if (c.accepted) {
      ++expectedRequests;
      EXPECT_EQ(result.result, 0);
      EXPECT_EQ(result.status, 200);
      EXPECT_EQ(result.response, "{\"secure\":true}");
    } else {
      EXPECT_LT(result.result, 0);
      EXPECT_EQ(result.status, 0);
      EXPECT_FALSE(result.hasResponse);
    }
    EXPECT_EQ(server.Requests().size(), expectedRequests);
  }
  // The loop counts requests at `server` only; this covers the other one.
  EXPECT_THAT(wrongName.Requests(), IsEmpty());
}

// A host is checked against the certificate's subject alternative names alone, as browsers do:
// the subject's common name never stands in for them.
struct AltNameCase {
  const char* name;
  // A pointer to a member function, because the cases are listed before a fixture exists; the test
  // applies it to the TestPki of its own fixture.
  const zor_test::HttpTlsFiles& (zor_test::TestPki::*certificate)() const;
  const char* host;
  bool accepted;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AltNameCase. Without it, the parameter of a failing case would be printed as raw bytes.
void PrintTo(const AltNameCase& c, std::ostream* out) {
  *out << c.name;
}

class ZORHttpClientAltNames : public ::testing::TestWithParam<AltNameCase> {
 protected:
  zor_test::TestPki pki;
};

TEST_P(ZORHttpClientAltNames, HostIsCheckedAgainstAlternativeNamesOnly) {
  const AltNameCase& c = GetParam();
  // Skips just the accepted case for the IP address. The refused ones still run under wine, where
  // a refusal is the expected result anyway.
  if (zor_test::RunningUnderWine() && c.accepted && std::strcmp(c.host, "127.0.0.1") == 0) {
    GTEST_SKIP() << "wine matches no IP address among a certificate's alternative names";
  }
  ScopedEnv caFile("SSL_CERT_FILE", pki.CaCertificate().c_str());
  // The brackets around the member access are needed, because a call binds tighter than `.*`. For
  // NameInAltNames the whole becomes pki.Server().
  HttpTestServer server(&Echo, &(pki.*c.certificate)());
  const std::string url =
      std::string("https://") + c.host + ":" + std::to_string(server.Port()) + "/api/notify";
  const PostResult result = PostAsModule(url, "{}");
  if (c.accepted) {
    EXPECT_EQ(result.result, 0);
    EXPECT_EQ(server.Requests().size(), 1u);
  } else {
    EXPECT_LT(result.result, 0);
    EXPECT_FALSE(result.hasResponse);
    EXPECT_THAT(server.Requests(), IsEmpty()) << "nothing is sent to a server not verified";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, ZORHttpClientAltNames,
    ::testing::Values(AltNameCase{"IpInAltNames", &zor_test::TestPki::Server, "127.0.0.1", true},
                      AltNameCase{"NameInAltNames", &zor_test::TestPki::Server, "localhost", true},
                      AltNameCase{"IpOnlyInCommonName", &zor_test::TestPki::NoAltNameIpServer,
                                  "127.0.0.1", false},
                      AltNameCase{"NameOnlyInCommonName",
                                  &zor_test::TestPki::NoAltNameLocalhostServer, "localhost", false},
                      AltNameCase{"AltNamesHoldTheName",
                                  &zor_test::TestPki::LocalhostAltNameIpSubjectServer, "localhost",
                                  true},
                      AltNameCase{"IpOnlyInCommonNameNamesInAltNames",
                                  &zor_test::TestPki::LocalhostAltNameIpSubjectServer, "127.0.0.1",
                                  false}),
    [](const ::testing::TestParamInfo<AltNameCase>& info) { return std::string(info.param.name); });

// SSL_CERT_FILE holds trust anchors: a chain must end in one of them. The server's own
// certificate, issued by a CA that is not in the file, is not enough.
TEST_F(ZORHttpClientTls, TrustFileAnchorsChainsAndDoesNotTrustALeafAlone) {
  HttpTestServer server(&Echo, &pki.Server());
  // OpenSSL has a partial-chain mode in which a certificate that is no root is enough when the
  // trust file holds it; the second case fails if that mode decides. Repeating the first case
  // afterwards shows that a refusal does not spoil later requests.
  const struct {
    const char* name;
    std::string caFile;
    bool accepted;
  } cases[] = {
      {"the issuing CA", pki.CaCertificate(), true},
      {"the server's own certificate", pki.Server().certificateChain, false},
      {"the issuing CA again", pki.CaCertificate(), true},
  };
  std::size_t expectedRequests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv caFile("SSL_CERT_FILE", c.caFile.c_str());
    const PostResult result = PostAsModule(TlsUrl(server, "/api/notify"), "{}");
    if (c.accepted) {
      ++expectedRequests;
      EXPECT_EQ(result.result, 0);
    } else {
      EXPECT_LT(result.result, 0);
      EXPECT_FALSE(result.hasResponse);
    }
    EXPECT_EQ(server.Requests().size(), expectedRequests);
  }
}

TEST_F(ZORHttpClientTls, KeepAliveLetsTheNextClientReuseTheConnection) {
  ScopedEnv caFile("SSL_CERT_FILE", pki.CaCertificate().c_str());
  for (bool tls : {false, true}) {
    for (short keepAlive : {1, 0}) {
      SCOPED_TRACE(std::string(tls ? "https" : "http") + " keepAlive " + std::to_string(keepAlive));
      HttpTestServer server(&Echo, tls ? &pki.Server() : nullptr);
      for (int i = 0; i < 3; ++i) {
        // The client is destroyed at the end of each pass, so one connection for three requests
        // means that it was kept outside the client object and found again. With keep-alive 0 each
        // request opens its own: 3 requests, 3 connections.
        ZORHttpClient client(nullptr, 1, keepAlive);
        EXPECT_EQ(Post(client, tls ? TlsUrl(server) : server.Url(), "ping").result, 0);
      }
      EXPECT_EQ(server.Requests().size(), 3u);
      EXPECT_EQ(server.ConnectionCount(), keepAlive ? 1u : 3u);
    }
  }
}

TEST_F(ZORHttpClientTls, ManyClientsOnParallelThreads) {
  ScopedEnv caFile("SSL_CERT_FILE", pki.CaCertificate().c_str());
  HttpTestServer plain(&Echo);
  HttpTestServer secure(&Echo, &pki.Server());
  constexpr int kThreads = 8;
  constexpr int kRequestsPerThread = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRequestsPerThread; ++r) {
        const std::string body = "thread " + std::to_string(t) + " request " + std::to_string(r);
        // Thread 0 starts with http and thread 1 with https, and both alternate. Keep-alive
        // follows r alone, so the even threads keep their https connections and the odd ones their
        // http connections.
        const bool tls = (t + r) % 2 != 0;
        // Half the clients keep their connection, half do not, to mix reuse and new ones.
        ZORHttpClient client(nullptr, 1, static_cast<short>(r % 2));
        client.AddRequestHeaders(kContentType, kAdd);
        const PostResult result =
            Post(client, tls ? TlsUrl(secure, "/api/notify") : plain.Url("/api/notify"), body);
        if (result.result != 0 || result.status != 200 || result.response != body) ++failures;
      }
    });
  }
  // The workers hold references to both servers and the counter, so they must end before these are
  // read or destroyed.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 20 requests each make 160. A request sent twice would break the sum even if
  // each call had reported success.
  EXPECT_EQ(plain.Requests().size() + secure.Requests().size(),
            static_cast<std::size_t>(kThreads * kRequestsPerThread));
}

// Credentials in a URL would go out as Basic authentication, readable by anyone who sees the URL;
// a fragment is never part of a request. Both are refused before anything is sent. An '@' in the
// path or a query is no credential and no fragment.
TEST(ZORHttpClient, UrlsWithCredentialsOrAFragmentAreRefused) {
  HttpTestServer server(&Echo);
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.Port());
  // Covers a user with and without a password, a password without a user, a login option after
  // `;`, and a fragment that is filled, swallows part of the path or is empty. Cut at its
  // fragment, `/base#/api/notify` would silently post to /base.
  const std::string refused[] = {
      "http://user:secret@" + hostPort + "/api/notify",
      "http://user@" + hostPort + "/api/notify",
      "http://:secret@" + hostPort + "/api/notify",
      "http://user;auth=x:secret@" + hostPort + "/api/notify",
      "http://" + hostPort + "/api/notify#part",
      "http://" + hostPort + "/base#/api/notify",
      "http://" + hostPort + "/api/notify#",
  };
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    const PostResult result = PostAsModule(url, "{}");
    EXPECT_LT(result.result, 0);
    EXPECT_FALSE(result.hasResponse);
  }
  EXPECT_EQ(server.ConnectionCount(), 0u);

  // The first of these would be refused by a check that looked for '@' in the whole URL instead of
  // in the part before the path.
  const struct {
    std::string url;
    const char* target;
  } accepted[] = {
      {"http://" + hostPort + "/a@b/api/notify", "/a@b/api/notify"},
      {"http://" + hostPort + "/api/notify?x=1", "/api/notify?x=1"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(PostAsModule(c.url, "{}").result, 0);
    ASSERT_FALSE(server.Requests().empty());
    EXPECT_EQ(server.Requests().back().target, c.target);
  }
}

TEST(ZORHttpClient, ProxyFromTheEnvironmentIsUsed) {
  // The proxy is an ordinary test server that answers by itself and forwards nothing. Names under
  // `.invalid` are reserved and do not resolve, so the request can succeed only if it is handed to
  // the proxy.
  HttpTestServer proxy(&Echo);
  ScopedEnv httpProxy("http_proxy", proxy.Url("").c_str());
  const PostResult result = PostAsModule("http://zor-proxy-test.invalid/api/notify", "{}");
  EXPECT_EQ(result.result, 0);
  const std::vector<HttpRequestRecord> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The absolute form; WinHTTP names the default port in it.
  EXPECT_THAT(requests[0].target, AnyOf("http://zor-proxy-test.invalid/api/notify",
                                        "http://zor-proxy-test.invalid:80/api/notify"));
}

// Every backend follows libcurl's reading of the proxy variables.
TEST(ZORHttpClient, ProxyVariablesAreReadAsLibcurlReadsThem) {
  // Whichever server records the request shows the route taken. The proxy does not pass it on, so
  // exactly one of the two counts grows in each case.
  HttpTestServer proxy(&Echo);
  HttpTestServer server(&Echo);
  const std::string proxyUrl = proxy.Url("");
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::string>> variables;
    bool throughProxy;
  } cases[] = {
      {"http_proxy", {{"http_proxy", proxyUrl}}, true},
      {"all_proxy", {{"ALL_PROXY", proxyUrl}}, true},
      {"no_proxy names another host",
       {{"http_proxy", proxyUrl}, {"no_proxy", "example.com"}},
       true},
      {"HTTP_PROXY is never read", {{"HTTP_PROXY", proxyUrl}}, false},
      {"https_proxy is for https", {{"https_proxy", proxyUrl}}, false},
      {"no_proxy names the host", {{"http_proxy", proxyUrl}, {"no_proxy", "127.0.0.1"}}, false},
      {"NO_PROXY holds its network",
       {{"http_proxy", proxyUrl}, {"NO_PROXY", "127.0.0.0/8"}},
       false},
      {"an empty http_proxy is unset", {{"http_proxy", ""}, {"all_proxy", proxyUrl}}, true},
  };
  // On Windows the environment's names ignore case: HTTP_PROXY is http_proxy there.
  bool namesIgnoreCase = false;
  {
    // Sets the upper-case name and looks for the lower-case one. The inner block ends the probe
    // before the cases start, so its value is not taken for a proxy.
    ScopedEnv probe("HTTP_PROXY", "probe");
    namesIgnoreCase = zor_test::GetEnvironment("http_proxy").has_value();
  }
  std::size_t viaProxy = 0;
  std::size_t direct = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The std::string makes this a comparison of text, not of pointers. Where case is ignored, the
    // variable is http_proxy under another spelling and would be used, so the expectation does not
    // apply.
    if (namesIgnoreCase && c.variables.front().first == std::string("HTTP_PROXY")) continue;
    ScopedEnv env;
    for (const auto& [name, value] : c.variables) env.Set(name, value);
    EXPECT_EQ(PostAsModule(server.Url("/api/notify"), "{}").result, 0);
    // The conditional yields the counter itself, so the right one of the two is raised. Both
    // totals are then compared, which catches a request that went to either side by mistake.
    ++(c.throughProxy ? viaProxy : direct);
    EXPECT_EQ(proxy.Requests().size(), viaProxy);
    EXPECT_EQ(server.Requests().size(), direct);
  }
}

}  // namespace
