// In-process dispatch: the module's notification handler (ZORDispatchOnSystemNotification,
// through the registry, to the callback) against what a component would write itself, a mutex,
// a std::map lookup and the call. Linked with the dispatch library, so it drives the registry
// through the library's entries; no connection is made.
//
// Prints one line per registry size, "dispatch <keys> <module ns/call> <baseline ns/call>
// <baseline with copies ns/call>", for the zor-bench table. The third figure is the baseline
// plus fresh std::string copies of payload and key made before the lookup: the module's handler
// copies both texts too (into strings its thread keeps, once an entry is found), so this tells
// how much of the difference copies can make.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ZORIOmniNotification.h"
#include "ZOROmniNotificationDispatch.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<unsigned> Sink{0};

// Both sides call this through a function pointer, so neither call can be folded away.
void Callback(const char* payload, const char* key) {
  Sink.fetch_add(static_cast<unsigned char>(payload[0]) + static_cast<unsigned char>(key[0]),
                 std::memory_order_relaxed);
}

// The hand-written alternative: the callback is copied out under the lock and called without it,
// as any dispatcher that lets callbacks re-enter it must.
class MapDispatcher {
 public:
  void Add(const std::string& key, NotificationCallback callback) {
    std::lock_guard<std::mutex> lock(_Mu);
    _Map.emplace(key, callback);
  }
  void Dispatch(const char* payload, const char* key) {
    NotificationCallback callback = nullptr;
    {
      std::lock_guard<std::mutex> lock(_Mu);
      const auto it = _Map.find(std::string_view(key));
      if (it != _Map.end()) callback = it->second;
    }
    if (callback != nullptr) callback(payload, key);
  }
  void DispatchCopies(const char* payload, const char* key) {
    const std::string payloadText(payload);
    const std::string keyText(key);
    Dispatch(payloadText.c_str(), keyText.c_str());
  }

 private:
  std::mutex _Mu;
  std::map<std::string, NotificationCallback, std::less<>> _Map;
};

// A payload of the size the server's notifications usually have.
constexpr const char* kPayload = R"({"id":"3f2a9c01","event":"updated","revision":"42"})";

template <class Call>
double NanosPerCall(const std::vector<std::string>& keys, std::size_t calls, Call call) {
  const auto start = Clock::now();
  std::size_t k = 0;
  for (std::size_t i = 0; i < calls; ++i) {
    call(keys[k].c_str());
    if (++k == keys.size()) k = 0;
  }
  const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  return elapsed.count() / static_cast<double>(calls);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int rounds = quick ? 5 : 31;
  const std::size_t callsPerRound = quick ? 20000 : 100000;

  for (int size : {1, 100, 1000}) {
    std::vector<std::string> keys;
    char name[32];
    for (int i = 0; i < size; ++i) {
      std::snprintf(name, sizeof name, "bench.key.%04d", i);
      keys.emplace_back(name);
    }
    MapDispatcher baseline;
    for (const std::string& key : keys) {
      if (ZORDispatchAddCallback(key.c_str(), &Callback) != 0) {
        std::fprintf(stderr, "registry refused %s\n", key.c_str());
        return 1;
      }
      baseline.Add(key, &Callback);
    }

    auto module = [](const char* key) { ZORDispatchOnSystemNotification(nullptr, kPayload, key); };
    auto handWritten = [&baseline](const char* key) { baseline.Dispatch(kPayload, key); };
    auto withCopies = [&baseline](const char* key) { baseline.DispatchCopies(kPayload, key); };
    // Warm the caches and the allocator, then alternate so that drift hits both alike.
    NanosPerCall(keys, callsPerRound, module);
    NanosPerCall(keys, callsPerRound, handWritten);
    NanosPerCall(keys, callsPerRound, withCopies);
    std::vector<double> moduleNs;
    std::vector<double> baselineNs;
    std::vector<double> copiesNs;
    for (int r = 0; r < rounds; ++r) {
      moduleNs.push_back(NanosPerCall(keys, callsPerRound, module));
      baselineNs.push_back(NanosPerCall(keys, callsPerRound, handWritten));
      copiesNs.push_back(NanosPerCall(keys, callsPerRound, withCopies));
    }
    std::printf("dispatch %d %.1f %.1f %.1f\n", size, Median(moduleNs), Median(baselineNs),
                Median(copiesNs));
    std::fflush(stdout);

    for (const std::string& key : keys) {
      uint32_t remaining = 0;
      ZORDispatchRemoval* removal = nullptr;
      ZORDispatchRemoveCallback(key.c_str(), &remaining, &removal);
      ZORDispatchWaitForRemovedCallback(removal, key.c_str());
    }
  }
  return Sink.load() == 0 ? 1 : 0;
}
