// The notifier's connection steps and its callback operations, against the fake library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "NotifierTestSupport.h"

namespace notifier_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------------------------
// RegisterCallback's call sequence, by the state the notifier and the library are in.

struct SequenceCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  bool connectedBefore;          // a callback is already registered through this notifier
  bool createLeavesNull;         // Create makes no handle
  // An empty list leaves each question to the handle's state; {-1, 0} says "not connected" first
  // and "connected" after the attempt.
  std::vector<int> isConnected;  // scripted answers; then the handle's state
  std::vector<std::string> ops;  // the library calls of the RegisterCallback under test
  int result;
};

// GoogleTest finds this by overload and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.name;
}

class RegisterSequence : public NotifierFixture,
                         public ::testing::WithParamInterface<SequenceCase> {};

// Runs one registration from the prepared state and checks three things: the order of the library
// calls, the handle and arguments each received, and whether the callback was stored.
TEST_P(RegisterSequence, CallsTheLibraryInOrderAndStoresOnlyWhenConnected) {
  const SequenceCase& c = GetParam();
  Track({"before", "key"});
  NotifierPtr n = MakeNotifier();
  ASSERT_TRUE(n);
  if (c.connectedBefore) {
    ASSERT_EQ(n->RegisterCallback("before", &CallbackB), 0);
  }
  // Dropped here so that the log holds only the registration under test. The script is set up
  // after this point as well, or the preparing registration would use up its answers.
  fake_notifapi::ClearCalls();
  fake_notifapi::SetCreateLeavesNull(c.createLeavesNull);
  for (int answer : c.isConnected) fake_notifapi::QueueIsConnected({answer});

  EXPECT_EQ(n->RegisterCallback("key", &CallbackA), c.result);

  std::vector<fake_notifapi::Call> calls = fake_notifapi::Calls();
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAreArray(c.ops));
  ASSERT_FALSE(calls.empty());
  // Create is the first call in each of the cases, so the handle it leaves is the one the later
  // calls must be given.
  QEMOmniNotifApiHandle handle = calls.front().handleAfter;
  // With an earlier registration the field already holds a handle; only a fresh notifier whose
  // Create makes none ends up with null.
  EXPECT_EQ(handle == nullptr, c.createLeavesNull && !c.connectedBefore);
  for (const fake_notifapi::Call& call : calls) {
    // Every call goes to the handle that Create left in the field, null included.
    EXPECT_EQ(call.handle, call.op == "Create" ? call.handle : handle) << call.ToString();
    if (call.op == "OnNotifySystem") {
      EXPECT_EQ(call.handler, &OnSystemNotification);
      EXPECT_EQ(call.context, nullptr);
    }
    if (call.op == "Connect") {
      EXPECT_THAT(call.texts, ElementsAre(kServer, kCas, kUser, kPlatform, "en"));
      EXPECT_EQ(call.context, nullptr);
    }
  }

  // Stored exactly when the result says so: a notification reaches it only then.
  uint32_t remaining = 0;
  NotificationCallbackRegistry::Removal none;
  // Removing a key that was never stored changes nothing but still reports how many entries
  // remain, which serves here as a count. A failed first registration gives 0 + 0 = 0, a second
  // successful one 1 + 1 = 2.
  EXPECT_EQ(CallbackRegistry.Remove("absent", remaining, none), 1);
  EXPECT_EQ(remaining, (c.connectedBefore ? 1u : 0u) + (c.result == 0 ? 1u : 0u));
  // Goes straight to the dispatcher, so that the check depends on the registry alone and not on
  // the state of the connection, which some cases script as down.
  DispatchNotification("payload", "key");
  if (c.result == 0) {
    EXPECT_THAT(Recorder::Take(), ElementsAre(Received{"A", "payload", "key"}));
  } else {
    EXPECT_THAT(Recorder::Take(), IsEmpty());
  }
}

// The first IsConnected decides whether to connect, the second whether the callback is stored. The
// system handler is set before Connect.
const std::vector<std::string> kConnectOps = {"Create", "IsConnected", "OnNotifySystem", "Connect",
                                              "IsConnected"};
// The second question is asked even when no connect was needed, so its answer alone still decides
// about storing.
const std::vector<std::string> kNoConnectOps = {"Create", "IsConnected", "IsConnected"};

// Only -1 leads to a connect, and only 0 on the last question leads to storing. With {7, 0} the 7
// skips Connect and the 0 stores; with {7, 7} Connect is skipped too, but the second 7 gives -1. A
// null handle is asked a single time, and that one answer decides: 0 stores, anything else in
// these cases does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterSequence,
    ::testing::Values(
        SequenceCase{"FreshNotifierConnects", false, false, {}, kConnectOps, 0},
        SequenceCase{"ConnectedNotifierDoesNotConnectAgain", true, false, {}, kNoConnectOps, 0},
        SequenceCase{
            "FirstAnswerOtherThanMinusOneSkipsConnect", false, false, {7, 0}, kNoConnectOps, 0},
        SequenceCase{"FirstAnswerOtherAndSecondNotZeroStoresNothing",
                     false,
                     false,
                     {7, 7},
                     kNoConnectOps,
                     -1},
        SequenceCase{
            "NullHandleAskedOnceAndStoredOnZero", false, true, {0}, {"Create", "IsConnected"}, 0},
        SequenceCase{
            "NullHandleNotConnectedStoresNothing", false, true, {}, {"Create", "IsConnected"}, -1},
        SequenceCase{
            "ConnectionNotUpAfterAttemptStoresNothing", false, false, {-1, -1}, kConnectOps, -1},
        SequenceCase{"DroppedConnectionIsConnectedAnew", true, false, {-1, 0}, kConnectOps, 0}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

// A failed attempt must not throw the handle away: the retry passes the same one to Create, and
// the number of live handles shows that it was kept.
TEST_F(NotifierFixture, FailedConnectionKeepsTheHandleAndTheNextRegistrationRetries) {
  Track({"key"});
  NotifierPtr n = MakeNotifier();
  fake_notifapi::QueueIsConnected({-1, -1});
  ASSERT_EQ(n->RegisterCallback("key", &CallbackA), -1);
  QEMOmniNotifApiHandle handle = fake_notifapi::Calls().front().handleAfter;
  EXPECT_EQ(fake_notifapi::LiveHandles(), 1);
  fake_notifapi::ClearCalls();
  // One answer only: it makes the notifier connect, and the question after Connect falls to the
  // handle's own state.
  fake_notifapi::QueueIsConnected({-1});

  EXPECT_EQ(n->RegisterCallback("key", &CallbackA), 0);
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAreArray(kConnectOps));
  EXPECT_EQ(fake_notifapi::Calls().front().handle, handle) << "Create was given the kept handle";
}

TEST_F(NotifierFixture, NullArgumentsAreRefusedBeforeAnythingIsResolvedOrCalled) {
  Track({"key"});
  NotifierPtr n = MakeNotifier();
  // Acts as a marker: had one of the refused calls looked the URL up, this value would show at the
  // end instead of the later one.
  _Env.Set("TKIVRAER_CAS_URL", "cas-before");
  EXPECT_EQ(n->RegisterCallback(nullptr, &CallbackA), -1);
  EXPECT_EQ(n->RegisterCallback("key", nullptr), -1);
  EXPECT_EQ(n->UnregisterCallback(nullptr), -1);
  EXPECT_THAT(fake_notifapi::Ops(), IsEmpty());
  EXPECT_EQ(CallbackRegistry.Size(), 0u);
  // Nothing was resolved: the CAS URL is looked up only now.
  _Env.Set("TKIVRAER_CAS_URL", "cas-after");
  ZORString cas;
  n->GetCasURL(cas);
  EXPECT_STREQ(cas, "cas-after");
}

// ---------------------------------------------------------------------------------------------
// Registry results through the notifier.

TEST_F(NotifierFixture, SecondCallbackUnderAnEqualKeyIsRefusedAndTheFirstKeepsReceiving) {
  // Covers keys that are easy to confuse. "ke" is a prefix of a stored key and must not match it,
  // and the callback under the empty key must not act as a catch-all for "other".
  Track({"key", ""});
  NotifierPtr n = MakeNotifier();
  ASSERT_EQ(n->RegisterCallback("key", &CallbackA), 0);
  EXPECT_EQ(n->RegisterCallback("key", &CallbackB), 1);
  EXPECT_EQ(n->RegisterCallback("", &CallbackB), 0) << "the empty key is a key like any other";

  ASSERT_TRUE(fake_notifapi::Deliver("p1", "key"));
  ASSERT_TRUE(fake_notifapi::Deliver("p2", ""));
  // Delivery succeeds although no callback is stored under the key; the notification is simply
  // received by none.
  ASSERT_TRUE(fake_notifapi::Deliver("p3", "other"));
  ASSERT_TRUE(fake_notifapi::Deliver("p4", "ke"));
  EXPECT_THAT(Recorder::Take(), ElementsAre(Received{"A", "p1", "key"}, Received{"B", "p2", ""}));
}

// Follows the connection through its whole life: it stays while an entry remains, closes with the
// last one, and is built anew by the next registration. A removal returns 0 if it took an entry
// out and 1 if the key was not there.
TEST_F(NotifierFixture, RemovingTheLastEntryClosesAndReleasesAndTheNextRegistrationReconnects) {
  Track({"a", "b"});
  NotifierPtr n = MakeNotifier();
  ASSERT_EQ(n->RegisterCallback("a", &CallbackA), 0);
  ASSERT_EQ(n->RegisterCallback("b", &CallbackB), 0);
  fake_notifapi::ClearCalls();

  EXPECT_EQ(n->UnregisterCallback("missing"), 1);
  EXPECT_EQ(n->UnregisterCallback("a"), 0);
  EXPECT_THAT(fake_notifapi::Ops(), IsEmpty()) << "entries remain: the connection stays";
  EXPECT_EQ(n->UnregisterCallback("a"), 1);

  EXPECT_EQ(n->UnregisterCallback("b"), 0);
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAre("Disconnect", "Destroy"));
  // Destroy leaves null in the notifier's field, which is why the Create further down starts from
  // null and makes a new handle.
  EXPECT_EQ(fake_notifapi::Calls().back().handleAfter, nullptr);
  EXPECT_EQ(fake_notifapi::LiveHandles(), 0);

  fake_notifapi::ClearCalls();
  ASSERT_EQ(n->RegisterCallback("a", &CallbackA), 0);
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAreArray(kConnectOps));
  EXPECT_EQ(fake_notifapi::Calls().front().handle, nullptr) << "a new handle was made";
  EXPECT_EQ(fake_notifapi::LiveHandles(), 1);
}

// What counts is that the registry is empty after the call, not that the call removed something.
// Otherwise the handle of a failed registration would stay open although no callback needs it.
TEST_F(NotifierFixture, RemovalThatFindsNothingInAnEmptyRegistryStillClosesTheConnection) {
  NotifierPtr n = MakeNotifier();
  fake_notifapi::QueueIsConnected({-1, -1});  // a handle, but nothing stored
  ASSERT_EQ(n->RegisterCallback("key", &CallbackA), -1);
  ASSERT_EQ(fake_notifapi::LiveHandles(), 1);
  fake_notifapi::ClearCalls();

  EXPECT_EQ(n->UnregisterCallback("key"), 1);
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAre("Disconnect", "Destroy"));
  EXPECT_EQ(fake_notifapi::LiveHandles(), 0);

  // The same removal again returns the same 1, but now without a library call, so closing twice
  // does no harm.
  fake_notifapi::ClearCalls();
  EXPECT_EQ(n->UnregisterCallback("key"), 1);
  EXPECT_THAT(fake_notifapi::Ops(), IsEmpty()) << "no handle: nothing to close";
}

TEST_F(NotifierFixture, TwoNotifiersShareTheRegistryButEachClosesOnlyItsOwnConnection) {
  Track({"one", "two"});
  NotifierPtr first = MakeNotifier();
  NotifierPtr second = MakeNotifier();
  ASSERT_EQ(first->RegisterCallback("one", &CallbackA), 0);
  ASSERT_EQ(second->RegisterCallback("two", &CallbackB), 0);
  // Gathered before the refused registration below, which may log a Create of its own and would
  // then upset the count of two.
  std::vector<QEMOmniNotifApiHandle> handles;
  for (const fake_notifapi::Call& call : fake_notifapi::Calls()) {
    if (call.op == "Create") handles.push_back(call.handleAfter);
  }
  ASSERT_EQ(handles.size(), 2u);
  QEMOmniNotifApiHandle firstHandle = handles[0];
  QEMOmniNotifApiHandle secondHandle = handles[1];
  ASSERT_NE(firstHandle, secondHandle);
  ASSERT_EQ(fake_notifapi::LiveHandles(), 2);
  // The key is taken whichever notifier stored it, so the second one gets 1 for a key that it
  // never registered itself.
  EXPECT_EQ(second->RegisterCallback("one", &CallbackB), 1) << "the registry is shared";

  // Removed through the other notifier: the registry does not know whose entry it was.
  EXPECT_EQ(second->UnregisterCallback("one"), 0);
  EXPECT_EQ(first->UnregisterCallback("two"), 0);
  // The registry is empty now and the removal went through the first notifier: only its
  // connection closes.
  EXPECT_FALSE(fake_notifapi::IsConnectedState(firstHandle));
  EXPECT_TRUE(fake_notifapi::IsConnectedState(secondHandle));
  EXPECT_EQ(fake_notifapi::LiveHandles(), 1);
  std::vector<fake_notifapi::Call> calls = fake_notifapi::Calls();
  // Keeps the unsigned index below from wrapping: with a single call, 1 - 2 would be a huge
  // number. The last two calls are the Disconnect and the Destroy of the closing.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].op, "Disconnect");
  EXPECT_EQ(calls[calls.size() - 2].handle, firstHandle);
}

// Destruction differs from removing the last entry: it makes no Disconnect call, and it leaves the
// stored callback in the registry, which outlives the notifier.
TEST_F(NotifierFixture, DestroyingAConnectedNotifierReleasesItsHandleWithoutDisconnecting) {
  Track({"key"});
  NotifierPtr n = MakeNotifier();
  ASSERT_EQ(n->RegisterCallback("key", &CallbackA), 0);
  fake_notifapi::ClearCalls();

  n.reset();
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAre("Destroy"));
  EXPECT_EQ(fake_notifapi::LiveHandles(), 0);
  EXPECT_EQ(CallbackRegistry.Size(), 1u) << "the registry keeps the entry";
  // The notifier's handle is gone, so the notification is handed to the dispatcher directly.
  DispatchNotification("still", "key");
  EXPECT_THAT(Recorder::Take(), ElementsAre(Received{"A", "still", "key"}));
}

TEST_F(NotifierFixture, DestroyingANotifierWithoutHandleCallsNothing) {
  NotifierPtr n = MakeNotifier();
  n.reset();
  EXPECT_THAT(fake_notifapi::Ops(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------
// A registration that is connecting (to a server that does not answer) holds up nothing that
// does not need its connection, and no removal closes the connection it is about to rely on.

// Runs `call` on a thread of its own and waits for it; false when it had not returned within
// `timeout` (it is then waited for once `release` has run).
bool ReturnsWithin(std::chrono::seconds timeout, const std::function<void()>& call,
                   const std::function<void()>& release) {
  // The async policy forces a real thread; a deferred call would never become ready here.
  // `release` has to run before the second wait, because a call that is stuck behind the blocked
  // connect would otherwise never end. Waiting for it also keeps the caller's captured variables
  // alive for as long as the thread writes to them.
  std::future<void> done = std::async(std::launch::async, call);
  if (done.wait_for(timeout) == std::future_status::ready) return true;
  release();
  done.wait();
  return false;
}

// Holds a registration in the middle of its connect, so that a test can act in that gap. The
// registration runs on its own thread and stays blocked until the fake is told to let connects go.
class ConnectingRegistration : public NotifierFixture {
 protected:
  // The notifier holds "a" on a connection that has dropped; registering "b" reconnects and
  // blocks in Connect. `connectSucceeds`: whether the connection is up once Connect returns.
  void StartReconnectingRegistration(bool connectSucceeds) {
    Track({"a", "b"});
    _Notifier = MakeNotifier();
    ASSERT_EQ(_Notifier->RegisterCallback("a", &CallbackA), 0);
    _Handle = fake_notifapi::Calls().front().handleAfter;
    // From here the log starts with the reconnecting registration, so the tests see none of the
    // calls made for "a".
    fake_notifapi::ClearCalls();
    // Set only after "a" is registered, since that registration also connects and would block the
    // test's own thread.
    fake_notifapi::SetConnectBlocks(true);
    if (connectSucceeds) {
      // The single -1 reports the drop; the question after Connect is then answered from the
      // handle's state. The other branch scripts that second answer too, so the attempt looks
      // failed.
      fake_notifapi::QueueIsConnected({-1});
    } else {
      fake_notifapi::QueueIsConnected({-1, -1});
    }
    _Registration = std::async(std::launch::async,
                               [this] { return _Notifier->RegisterCallback("b", &CallbackB); });
    // Without this wait the test could run its removal before the registration has reached
    // Connect, and would then check a different situation.
    ASSERT_TRUE(fake_notifapi::WaitForBlockedConnects(1, std::chrono::seconds(10)));
  }
  void TearDown() override {
    // The order matters when a test stopped early: the blocked connect is let go first, then its
    // thread is waited for, and only then is the notifier destroyed that this thread uses. After a
    // get() the future is no longer valid, so the wait is skipped.
    fake_notifapi::ReleaseConnects();
    if (_Registration.valid()) _Registration.wait();
    _Notifier.reset();
    NotifierFixture::TearDown();
  }

  NotifierPtr _Notifier;
  QEMOmniNotifApiHandle _Handle = nullptr;
  std::future<int> _Registration;
};

// Two removals run while "b" is connecting. The first finds nothing and the second takes out the
// last entry; neither may wait, and the second must leave the connection open although the
// registry is empty at that moment.
TEST_F(ConnectingRegistration, RemovalsDoNotWaitAndTheEmptyingOneLeavesTheConnectionToIt) {
  StartReconnectingRegistration(true);
  const auto release = [] { fake_notifapi::ReleaseConnects(); };
  // -2 is none of the results expected from a removal, so a changed value shows that the call did
  // run.
  int unrelated = -2;
  EXPECT_TRUE(ReturnsWithin(
      std::chrono::seconds(5), [&] { unrelated = _Notifier->UnregisterCallback("missing"); },
      release))
      << "a removal that needs no connection waited for the connect";
  EXPECT_EQ(unrelated, 1);
  // Empties the registry while "b" is still connecting: the connection stays for it.
  int emptying = -2;
  EXPECT_TRUE(ReturnsWithin(
      std::chrono::seconds(5), [&] { emptying = _Notifier->UnregisterCallback("a"); }, release));
  EXPECT_EQ(emptying, 0);
  // The blocked Connect is not in the log yet. No Disconnect or Destroy may be there either,
  // although the removal has emptied the registry.
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAre("Create", "IsConnected", "OnNotifySystem"));

  fake_notifapi::ReleaseConnects();
  EXPECT_EQ(_Registration.get(), 0);
  EXPECT_THAT(fake_notifapi::Ops(),
              ElementsAre("Create", "IsConnected", "OnNotifySystem", "Connect", "IsConnected"));
  EXPECT_TRUE(fake_notifapi::IsConnectedState(_Handle)) << "b is stored on a closed connection";
  EXPECT_EQ(fake_notifapi::LiveHandles(), 1);
  ASSERT_TRUE(fake_notifapi::Deliver("p", "b"));
  EXPECT_THAT(Recorder::Take(), ElementsAre(Received{"B", "p", "b"}));
}

// The counterpart with a failing connect. The removal left the connection to the registration, so
// when that one stores nothing, it has to do the closing itself, or the handle would stay with no
// entry to need it.
TEST_F(ConnectingRegistration, AFailedRegistrationClosesTheConnectionThatARemovalLeftToIt) {
  StartReconnectingRegistration(false);
  const auto release = [] { fake_notifapi::ReleaseConnects(); };
  EXPECT_TRUE(ReturnsWithin(
      std::chrono::seconds(5), [&] { EXPECT_EQ(_Notifier->UnregisterCallback("a"), 0); }, release));
  fake_notifapi::ReleaseConnects();
  EXPECT_EQ(_Registration.get(), -1);
  // Nothing is registered any more: the connection closes, as the removal would have done.
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAre("Create", "IsConnected", "OnNotifySystem",
                                                "Connect", "IsConnected", "Disconnect", "Destroy"));
  EXPECT_EQ(fake_notifapi::LiveHandles(), 0);
}

// ---------------------------------------------------------------------------------------------
// Callbacks that use the notifier from inside a dispatch.

ZOROmniNotificationImpl* gReentrant = nullptr;

// A callback gets only the payload and the key, so the notifier it calls back into has to come
// from the global that the test sets.
void RegistersAnother(const char* payload, const char* key) {
  Recorder::Add("RegistersAnother", payload, key);
  gReentrant->RegisterCallback("added", &CallbackB);
}

// The removal's result is recorded like a notification, under the name "result", so the test can
// check it in sequence with the rest. The temporary string lives until Add returns.
void RemovesItself(const char* payload, const char* key) {
  Recorder::Add("RemovesItself", payload, key);
  Recorder::Add("result", std::to_string(gReentrant->UnregisterCallback(key)).c_str(), key);
}

TEST_F(NotifierFixture, CallbackMayRegisterAndRemoveItselfFromInsideTheDispatch) {
  Track({"adder", "added", "self"});
  NotifierPtr n = MakeNotifier();
  gReentrant = n.get();
  ASSERT_EQ(n->RegisterCallback("adder", &RegistersAnother), 0);
  ASSERT_TRUE(fake_notifapi::Deliver("p", "adder"));
  ASSERT_TRUE(fake_notifapi::Deliver("q", "added"));
  EXPECT_THAT(Recorder::Take(),
              ElementsAre(Received{"RegistersAnother", "p", "adder"}, Received{"B", "q", "added"}));

  // Both are removed so that "self" becomes the only entry and its own removal is the one that
  // empties the registry.
  ASSERT_EQ(n->UnregisterCallback("adder"), 0);
  ASSERT_EQ(n->UnregisterCallback("added"), 0);
  ASSERT_EQ(n->RegisterCallback("self", &RemovesItself), 0);
  fake_notifapi::ClearCalls();

  // The last entry removes itself: the notifier closes its connection from the handler's thread.
  ASSERT_TRUE(fake_notifapi::Deliver("r", "self"));
  // By now the entry is gone, so "s" must leave no trace in the recorder.
  ASSERT_TRUE(fake_notifapi::Deliver("s", "self"));
  EXPECT_THAT(Recorder::Take(),
              ElementsAre(Received{"RemovesItself", "r", "self"}, Received{"result", "0", "self"}));
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAre("Disconnect", "Destroy"));
  EXPECT_EQ(CallbackRegistry.Size(), 0u);
  // The notifier is destroyed when the test ends, and the global must not go on pointing to it.
  gReentrant = nullptr;
}

}  // namespace
}  // namespace notifier_test
