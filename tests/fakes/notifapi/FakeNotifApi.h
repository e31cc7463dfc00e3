// A fake of the notification-client library for unit tests. It implements the library's six
// functions (QEMOmniNotifApi.h) without a network: it records every call with its arguments,
// answers QEMOmniNotifApiIsConnected from a script, and delivers notifications on threads of
// its own to the handler of every connected handle, as a server delivers a notification to
// each of its connections: a process that holds two connections gets it twice.
//
// Handles are real objects of the fake; Connect marks one connected, Disconnect not connected,
// Destroy frees it. Every function may be called from any thread, the handler's included; the
// fake never holds its lock while it calls a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "notifapi/QEMOmniNotifApi.h"

namespace fake_notifapi {

// One call of the library.
struct Call {
  // "Create", "IsConnected", "OnNotifySystem", "Connect", "Disconnect" or "Destroy".
  std::string op;
  // The handle passed; for Create and Destroy, *handle on entry.
  QEMOmniNotifApiHandle handle = nullptr;
  // For Create and Destroy, *handle on return.
  QEMOmniNotifApiHandle handleAfter = nullptr;
  // Connect: server URL, CAS URL, user, platform identifier, language (a null text as "<null>").
  std::vector<std::string> texts;
  // OnNotifySystem: the handler and context; Connect: the reserved argument in `context`.
  QEMOmniNotifApiHandler handler = nullptr;
  void* context = nullptr;
  // What the function returned.
  int result = 0;
  // False when the handle passed was not a live handle of the fake (null excluded).
  bool liveHandle = true;

  std::string ToString() const;
};

// Forgets the calls and the script and restores every setting; live handles stay valid.
void Reset();

// The calls so far, in order.
std::vector<Call> Calls();
// Only their names, e.g. {"Create", "IsConnected", ...}.
std::vector<std::string> Ops();
void ClearCalls();
// Off: calls are not recorded (for stress tests); on by default.
void SetRecording(bool on);

// The next answers of QEMOmniNotifApiIsConnected, in order; after them, the default.
void QueueIsConnected(std::initializer_list<int> answers);
// The default answer: the handle's state (0 when live and connected, else -1).
void UseConnectionStateAsDefault();
// The default answer: always `answer`.
void SetIsConnectedDefault(int answer);
// While set, Create makes no handle (a null field stays null; Create returns -1).
void SetCreateLeavesNull(bool on);
// While set, Connect blocks (holding no lock of the fake) until ReleaseConnects, as against a
// server that does not answer; the handle is looked at only once it goes on. Reset releases.
void SetConnectBlocks(bool on);
// Lets every blocked Connect go on, and those that come later, until SetConnectBlocks(true).
void ReleaseConnects();
// Waits until `count` Connect calls are blocked; false when `timeout` passed first.
bool WaitForBlockedConnects(int count, std::chrono::milliseconds timeout);

// Handles made and not yet destroyed.
int LiveHandles();
// Live handles that are connected.
int ConnectedHandles();
// True when `handle` is live and connected.
bool IsConnectedState(QEMOmniNotifApiHandle handle);
// Calls made with a handle that was not live (a use after destroy); should stay 0.
int DeadHandleUses();

// Calls the handler of every live, connected handle that has one, each once and in turn, with
// (its context, payload, key), on a thread of the fake, and waits for them to return. The
// number of handles reached: 0 when no connection would receive the notification.
int Deliver(const char* payload, const char* key);
// As Deliver, without waiting: the caller joins the thread.
std::thread DeliverAsync(std::string payload, std::string key);

// Delivers at full speed from `threads` threads of its own, cycling through `keys`, to every
// connected handle as Deliver does, until it is destroyed. Delivers nothing while no handle is
// connected.
class Flood {
 public:
  Flood(std::vector<std::string> keys, int threads);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Deliveries that reached at least one connection.
  uint64_t Delivered() const { return _Delivered.load(); }
  // The most connections that one delivery reached.
  int MostConnectionsReached() const { return _MostReached.load(); }

 private:
  std::vector<std::string> _Keys;
  std::atomic<bool> _Stop{false};
  std::atomic<uint64_t> _Delivered{0};
  std::atomic<int> _MostReached{0};
  std::vector<std::thread> _Threads;
};

}  // namespace fake_notifapi
