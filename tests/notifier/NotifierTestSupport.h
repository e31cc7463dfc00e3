// Shared pieces of the notifier's unit tests: owned notifiers, a recorder of callback calls,
// environment control and a fixture that leaves the module-wide registry as it found it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CallbackRegistry.h"
#include "FakeNotifApi.h"
#include "TestEnvironment.h"
#include "ZOROmniNotificationImpl.h"

namespace notifier_test {

// A notifier held by its creator's reference.
struct ReleaseNotifier {
  void operator()(ZOROmniNotificationImpl* n) const {
    if (n != nullptr) n->Release();
  }
};
using NotifierPtr = std::unique_ptr<ZOROmniNotificationImpl, ReleaseNotifier>;

inline NotifierPtr MakeNotifier() {
  return NotifierPtr(new ZOROmniNotificationImpl());
}

// What callbacks were called with, in order.
struct Received {
  std::string callback;
  std::string payload;
  std::string key;
  bool operator==(const Received& o) const {
    return callback == o.callback && payload == o.payload && key == o.key;
  }
};

inline void PrintTo(const Received& r, std::ostream* os) {
  *os << r.callback << "(\"" << r.payload << "\", \"" << r.key << "\")";
}

class Recorder {
 public:
  static void Add(const char* callback, const char* payload, const char* key) {
    std::lock_guard<std::mutex> lock(Mutex());
    Calls().push_back({callback, payload, key});
  }
  static std::vector<Received> Take() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<Received> out;
    out.swap(Calls());
    return out;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<Received>& Calls() {
    static std::vector<Received> c;
    return c;
  }
};

// The dispatch library's entries as the tests use them, with no notifier in between. A removal
// waits for the removed callback's running calls as UnregisterCallback does.
inline int AddCallback(const char* key, ZORDispatchCallback callback) {
  return ZORDispatchAddCallback(key, callback);
}
inline int RemoveCallback(const char* key, uint32_t& remaining) {
  ZORDispatchRemoval* removal = nullptr;
  const int result = ZORDispatchRemoveCallback(key, &remaining, &removal);
  ZORDispatchWaitForRemovedCallback(removal, key);
  return result;
}
// Straight to the registry, without the handler's copies of its texts.
inline void DispatchNotification(const char* payload, const char* key) {
  CallbackRegistry.Dispatch(ZORUnicodeString(payload), ZORUnicodeString(key));
}

inline void CallbackA(const char* payload, const char* key) {
  Recorder::Add("A", payload, key);
}
inline void CallbackB(const char* payload, const char* key) {
  Recorder::Add("B", payload, key);
}

// A scope in which none of the variables that the module reads is set; each variable set or
// removed through it, and each of those, is put back as it was when the scope ends.
class ModuleEnvironment : public zor_test::ScopedEnvironment {
 public:
  ModuleEnvironment() {
    for (const char* name : {"Cloud", "ZORRTCServer", "LumoraUrl", "RQ_ONLINE_INSTANCE",
                             "TKIVRAER_CAS_URL", "ZOR_USER_ID", kUnregisterWaitSetting}) {
      Unset(name);
    }
  }
  using ScopedEnvironment::Set;
  // Sets `name`, or removes it when `value` is nullopt.
  void Set(const char* name, const std::optional<std::string>& value) {
    Set(name, value ? value->c_str() : nullptr);
  }
};

// Standard error, redirected to a temporary file while the capture lives.
class StderrCapture {
 public:
  StderrCapture() : _File(std::tmpfile()) {
    std::fflush(stderr);
    _Saved = dup(STDERR_FILENO);
    if (_File != nullptr) dup2(fileno(_File), STDERR_FILENO);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    if (_Saved >= 0) {
      dup2(_Saved, STDERR_FILENO);
      close(_Saved);
    }
    if (_File != nullptr) std::fclose(_File);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string Text() {
    std::fflush(stderr);
    std::string text;
    if (_File == nullptr) return text;
    std::rewind(_File);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, _File)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  std::FILE* _File;
  int _Saved = -1;
};

// Known endpoint values in on-premise mode, a fresh fake library, and the registry emptied of
// whatever the test left in it.
class NotifierFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    _Env.Set("LumoraUrl", "https://lumora.example/OmniSpace/app");
    _Env.Set("TKIVRAER_CAS_URL", "https://cas.example/cas");
    _Env.Set("ZOR_USER_ID", "alice");
    fake_notifapi::Reset();
    Recorder::Take();
    ASSERT_EQ(CallbackRegistry.Size(), 0u) << "a previous test left entries behind";
  }
  void TearDown() override {
    // Through a notifier, as a client would: the removal that empties the registry closes the
    // module's connection, whichever notifier opened it; on an empty registry, so does a removal
    // that finds nothing.
    NotifierPtr closer = MakeNotifier();
    for (const std::string& key : _Keys) closer->UnregisterCallback(key.c_str());
    EXPECT_EQ(CallbackRegistry.Size(), 0u);
    if (CallbackRegistry.Size() == 0) closer->UnregisterCallback("\x01not a key of any test");
    closer.reset();
    EXPECT_EQ(fake_notifapi::LiveHandles(), 0) << "a connection outlived every callback";
    EXPECT_EQ(fake_notifapi::DeadHandleUses(), 0);
    fake_notifapi::Reset();
  }
  // Keys this test may leave in the registry.
  void Track(std::initializer_list<const char*> keys) {
    for (const char* k : keys) _Keys.emplace_back(k);
  }

  static constexpr const char* kServer = "https://lumora.example/Omninotification";
  static constexpr const char* kCas = "https://cas.example/cas";
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPlatform = "OnPremise";

  ModuleEnvironment _Env;

 private:
  std::vector<std::string> _Keys;
};

}  // namespace notifier_test
