// Subscription round trip.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BenchSections.h"
#include "CurlPoster.h"
#include "ZORIOmniNotification.h"
#include "http/ZORHttpClient.h"
#include "system/ZORListValZORString.h"

namespace zor::bench {
namespace {

// Standard output goes to /dev/null while it lives: every successful Subscribe prints its trace
// line, and a terminal would make the module pay for its scrolling.
class StdoutSilenced {
 public:
  StdoutSilenced() {
    // Text already buffered must go out to the real standard output before the descriptor is
    // replaced.
    std::fflush(stdout);
    _Saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      // After dup2, descriptor 1 refers to /dev/null by itself, so the extra descriptor can be
      // closed.
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  ~StdoutSilenced() {
    // Flushed while /dev/null is still in place; otherwise trace lines left in the buffer would
    // appear on the restored output.
    std::fflush(stdout);
    if (_Saved >= 0) {
      dup2(_Saved, STDOUT_FILENO);
      close(_Saved);
    }
  }
  StdoutSilenced(const StdoutSilenced&) = delete;
  StdoutSilenced& operator=(const StdoutSilenced&) = delete;

 private:
  // Duplicate of the original standard output, owned by this object; -1 when there is nothing to
  // restore.
  int _Saved = -1;
};

// Appends one sample per call, failed calls included, and counts the failures separately. The
// elapsed time is taken before push_back, so growth of the vector is not measured.
template <class Call>
void Time(std::vector<double>& into, std::size_t times, std::size_t& failures, Call call) {
  for (std::size_t i = 0; i < times; ++i) {
    const auto start = Clock::now();
    const bool ok = call();
    const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    into.push_back(elapsed.count());
    if (!ok) ++failures;
  }
}

// The document the module sends for Subscribe(token, empty list), byte for byte.
std::string SubscriptionDocument(const std::string& token, const std::string& user) {
  // ordered_json keeps the order of insertion, whereas nlohmann::json would sort the keys and
  // change the bytes. The assignments below therefore have to stay in this order.
  nlohmann::ordered_json data;
  data["TokenID"] = token;
  data["action"] = "subscribe";
  // The braces make an array with one element, such as ["bench"], not a plain string.
  data["UserList"] = {user};
  nlohmann::ordered_json item;
  item["type"] = "SUBSCRIPTION";
  item["platformID"] = "OnPremise";
  item["data"] = data;
  nlohmann::ordered_json root;
  root["items"] = nlohmann::ordered_json::array({item});
  return root.dump();
}

}  // namespace

// Times four ways of sending the same subscription: the module's Subscribe, a libcurl handle that
// is kept, a new libcurl handle per request, and the platform's HTTP client alone. The module's
// time is then compared with both libcurl variants, and the HTTP client's with the kept handle.
void SubscribeSection(Table& table, const Options& options, const std::string& baseUrl,
                      const std::string& caFile, const char* scheme) {
  const bool tls = std::strcmp(scheme, "https") == 0;
  // A full run gives 40 * 50 = 2000 samples per variant, and a quick one 5 * 10 = 50. Over HTTPS
  // the new-handle variant gets a fifth of that, 400 or 10.
  const std::size_t rounds = options.quick ? 5 : 40;
  const std::size_t perRound = options.quick ? 10 : 50;
  // A new handle over HTTPS pays a full handshake and parses the CA file every time.
  const std::size_t freshPerRound = tls ? perRound / 5 : perRound;
  const std::string url = baseUrl + "/api/notify";
  const std::string token = "bench-token";
  const std::string body = SubscriptionDocument(token, "bench");

  ZORIOmniNotification* notifier = FreshNotifier(baseUrl);
  if (notifier == nullptr) {
    table.Note(std::string("Subscribe over ") + scheme + ": no notifier.");
    return;
  }
  // Lives through the whole section, so its connection can carry over from the warm-up into the
  // measured rounds.
  CurlPoster reused(caFile);
  std::vector<double> moduleNs;
  std::vector<double> reusedNs;
  std::vector<double> freshNs;
  std::vector<double> httpClientNs;
  std::size_t moduleFailures = 0;
  std::size_t curlFailures = 0;
  auto subscribe = [&] {
    return notifier->Subscribe(token.c_str(), ZORListValZORString()) == S_OK;
  };
  auto postReused = [&] { return reused.Post(url, body); };
  // Construction and destruction of the handle fall inside the timed call, so this variant
  // includes their cost.
  auto postFresh = [&] {
    CurlPoster fresh(caFile);
    return fresh.Post(url, body);
  };
  // What the module's request does with the platform's HTTP client, without the rest of the
  // module: it tells the client's share of the difference from the module's.
  auto postHttpClient = [&] {
    ZORHttpClient client(nullptr, 1, 1);
    int status = 0;
    int length = 0;
    char* response = nullptr;
    // The chain stops at the first step that fails, so nothing is posted unless both headers were
    // accepted.
    const bool ok = client.AddRequestHeaders("Content-Type: application/json;charset=UTF-8\r\n",
                                             ZOR_HTTP_ADDREQ_FLAG_ADD) >= 0 &&
                    client.AddRequestHeaders("x-omninotification-bypass: true\r\n",
                                             ZOR_HTTP_ADDREQ_FLAG_ADD) >= 0 &&
                    client.Post(url.c_str(), 1, body.c_str(), body.size(), ZORHttpFormat_Json,
                                &status, &response, &length) >= 0 &&
                    response != nullptr;
    // Reached on failure too, where `response` may still be null; delete[] accepts that.
    delete[] response;
    return ok;
  };
  {
    StdoutSilenced silence;
    // Warm-up: the first requests set up libcurl, the pool and the connections.
    std::vector<double> ignored;
    std::size_t ignoredFailures = 0;
    Time(ignored, 20, ignoredFailures, subscribe);
    Time(ignored, 20, ignoredFailures, postReused);
    Time(ignored, 5, ignoredFailures, postFresh);
    Time(ignored, 20, ignoredFailures, postHttpClient);
    // The variants alternate in short batches, so a slow drift of the machine affects them alike
    // instead of falling on one.
    for (std::size_t r = 0; r < rounds; ++r) {
      Time(moduleNs, perRound, moduleFailures, subscribe);
      Time(reusedNs, perRound, curlFailures, postReused);
      Time(freshNs, freshPerRound, curlFailures, postFresh);
      // Failures of the HTTP client are added to the libcurl count, so the closing note reports
      // them together.
      Time(httpClientNs, perRound, curlFailures, postHttpClient);
    }
  }
  notifier->Release();
  ResetNotifier();

  const Summary m = Summarise(moduleNs);
  const Summary reusedSummary = Summarise(reusedNs);
  const Summary freshSummary = Summarise(freshNs);
  const Summary httpClientSummary = Summarise(httpClientNs);
  const std::string s = scheme;
  // Only HTTPS has a goal here, at most 1.5 times the kept handle; over plain HTTP the ratio is
  // for information.
  table.Add("Subscribe over " + s + ", p50, vs reused libcurl handle (n=" +
                std::to_string(m.count) + " / " + std::to_string(reusedSummary.count) + ")",
            FormatNanos(m.p50), FormatNanos(reusedSummary.p50), m.p50 / reusedSummary.p50,
            tls ? Goal::RatioAtMost(1.5) : Goal::None());
  table.Add("Subscribe over " + s + ", p50, vs new libcurl handle per request (n=" +
                std::to_string(m.count) + " / " + std::to_string(freshSummary.count) + ")",
            FormatNanos(m.p50), FormatNanos(freshSummary.p50), m.p50 / freshSummary.p50,
            Goal::None());
  table.Add("Subscribe over " + s + ", p99, vs reused libcurl handle", FormatNanos(m.p99),
            FormatNanos(reusedSummary.p99), m.p99 / reusedSummary.p99, Goal::None());
  // Read next to the first row, this shows how much of the module's ratio comes from the HTTP
  // client. If the client alone is at 1.3 and Subscribe at 1.4, most of the difference lies in the
  // client.
  table.Add("(diagnostic) ZORHttpClient alone, new client per request, over " + s +
                ", p50, vs reused libcurl handle",
            FormatNanos(httpClientSummary.p50), FormatNanos(reusedSummary.p50),
            httpClientSummary.p50 / reusedSummary.p50, Goal::None());
  if (moduleFailures > 0 || curlFailures > 0) {
    table.Note("Subscribe over " + s + ": " + std::to_string(moduleFailures) + " module and " +
               std::to_string(curlFailures) + " libcurl requests failed.");
  }
}

}  // namespace zor::bench
