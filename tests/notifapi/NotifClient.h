// A handle of the library with a Recorder as its handler's context, for the library's tests
// against the in-process server.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "NotifRecorder.h"
#include "notifapi/QEMOmniNotifApi.h"

namespace notif_test {

// What a Connect says in its hello.
struct Identity {
  const char* user = "alice";
  const char* platformID = "plat-1";
  const char* casURL = "https://cas.example.test/cas";
  const char* lang = "en";
};

// One handle with a Recorder as its handler's context; destroyed with the object.
class Client {
 public:
  Client() {
    EXPECT_EQ(QEMOmniNotifApiCreate(&_Handle), 0);
    EXPECT_NE(_Handle, nullptr);
    EXPECT_EQ(QEMOmniNotifApiOnNotifySystem(_Handle, &Recorder::Handler, &_Recorder), 0);
  }
  ~Client() { QEMOmniNotifApiDestroy(&_Handle); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int Connect(const std::string& serverURL, const Identity& who = Identity()) {
    return QEMOmniNotifApiConnect(_Handle, serverURL.c_str(), who.casURL, who.user, who.platformID,
                                  nullptr, who.lang);
  }
  bool Connected() const { return QEMOmniNotifApiIsConnected(_Handle) == 0; }
  QEMOmniNotifApiHandle& Handle() { return _Handle; }
  Recorder& Received() { return _Recorder; }

 private:
  Recorder _Recorder;  // outlives the handle: the handler may run until Destroy
  QEMOmniNotifApiHandle _Handle = nullptr;
};

}  // namespace notif_test
