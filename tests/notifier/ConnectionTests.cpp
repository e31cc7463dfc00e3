// The notifier's connection steps and its callback operations, against the fake library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>

#include "NotifierTestSupport.h"

namespace notifier_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------------------------
// What RegisterCallback does, by the state the notifier and the library are in: whether it
// opens a connection, with what, and whether it stores the callback. What the contract orders
// is checked (the handle is made or kept first, the handler is installed before a Connect, and
// the answer that decides comes after it); how often the state is asked otherwise is left open.

struct SequenceCase {
  const char* name;
  bool connectedBefore;          // a callback is already registered
  bool createLeavesNull;         // Create makes no handle
  std::vector<int> isConnected;  // scripted answers; then the handle's state
  bool connects;                 // the RegisterCallback under test opens a connection
  int result;
  bool beforeThroughOther = false;  // that callback went through another notifier
};

// GoogleTest finds this by overload and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const SequenceCase& c, std::ostream* os) {
  *os << c.name;
}

class RegisterSequence : public NotifierFixture,
                         public ::testing::WithParamInterface<SequenceCase> {};

// The index of the first call named `op` at or after `from`; calls.size() for none.
std::size_t Find(const std::vector<fake_notifapi::Call>& calls, const std::string& op,
                 std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (calls[i].op == op) return i;
  }
  return calls.size();
}

// How many of the calls so far are named `op`.
long CountOf(const std::string& op) {
  const std::vector<std::string> ops = fake_notifapi::Ops();
  return std::count(ops.begin(), ops.end(), op);
}

TEST_P(RegisterSequence, ConnectsWhenNotConnectedAndStoresOnlyWhenConnected) {
  const SequenceCase& c = GetParam();
  Track({"before", "key"});
  NotifierPtr n = MakeNotifier();
  NotifierPtr other = MakeNotifier();
  ASSERT_TRUE(n && other);
  if (c.connectedBefore) {
    ASSERT_EQ((c.beforeThroughOther ? other : n)->RegisterCallback("before", &CallbackB), 0);
  }
  fake_notifapi::ClearCalls();
  fake_notifapi::SetCreateLeavesNull(c.createLeavesNull);
  for (int answer : c.isConnected) fake_notifapi::QueueIsConnected({answer});

  EXPECT_EQ(n->RegisterCallback("key", &CallbackA), c.result);

  const std::vector<fake_notifapi::Call> calls = fake_notifapi::Calls();
  ASSERT_FALSE(calls.empty());
  // Create on every registration, before the handle is used.
  EXPECT_EQ(calls.front().op, "Create");
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const fake_notifapi::Call& call) { return call.op == "Create"; }),
            1);
  QEMOmniNotifApiHandle handle = calls.front().handleAfter;
  EXPECT_EQ(handle == nullptr, c.createLeavesNull && !c.connectedBefore);
  for (const fake_notifapi::Call& call : calls) {
    // Every call goes to the handle that Create left in the field, null included.
    EXPECT_EQ(call.handle, call.op == "Create" ? call.handle : handle) << call.ToString();
    EXPECT_TRUE(call.op != "Disconnect" && call.op != "Destroy") << call.ToString();
  }

  const std::size_t connect = Find(calls, "Connect");
  EXPECT_EQ(connect < calls.size(), c.connects);
  if (connect < calls.size()) {
    EXPECT_EQ(Find(calls, "Connect", connect + 1), calls.size()) << "connected twice";
    EXPECT_THAT(calls[connect].texts, ElementsAre(kServer, kCas, kUser, kPlatform, "en"));
    EXPECT_EQ(calls[connect].context, nullptr);
    // The module's handler is in place before the connection can deliver anything.
    const auto installed = std::find_if(
        calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(connect),
        [](const fake_notifapi::Call& call) {
          return call.op == "OnNotifySystem" && call.handler == &ZORDispatchOnSystemNotification &&
                 call.context == nullptr;
        });
    EXPECT_NE(installed, calls.begin() + static_cast<std::ptrdiff_t>(connect))
        << "Connect before the handler was installed";
    // The state is asked again once Connect has returned: that answer decides.
    EXPECT_LT(Find(calls, "IsConnected", connect + 1), calls.size());
  } else {
    // Nothing is installed for a connection that is not opened.
    EXPECT_EQ(Find(calls, "OnNotifySystem"), calls.size());
  }

  // Stored exactly when the result says so: a notification reaches it only then.
  uint32_t remaining = 0;
  NotificationCallbackRegistry::Removal none;
  EXPECT_EQ(CallbackRegistry.Remove("absent", remaining, none), 1);
  EXPECT_EQ(remaining, (c.connectedBefore ? 1u : 0u) + (c.result == 0 ? 1u : 0u));
  DispatchNotification("payload", "key");
  if (c.result == 0) {
    EXPECT_THAT(Recorder::Take(), ElementsAre(Received{"A", "payload", "key"}));
  } else {
    EXPECT_THAT(Recorder::Take(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegisterSequence,
    ::testing::Values(
        SequenceCase{"FreshNotifierConnects", false, false, {}, true, 0},
        SequenceCase{"ConnectedNotifierDoesNotConnectAgain", true, false, {}, false, 0},
        // The module has one connection: a notifier that opened none uses the one it has.
        SequenceCase{"AnotherNotifiersConnectionIsUsed", true, false, {}, false, 0, true},
        SequenceCase{"AnotherNotifiersDroppedConnectionIsConnectedAnew",
                     true,
                     false,
                     {-1, 0},
                     true,
                     0,
                     true},
        SequenceCase{"FirstAnswerOtherThanMinusOneSkipsConnect", false, false, {7, 0}, false, 0},
        SequenceCase{
            "FirstAnswerOtherAndSecondNotZeroStoresNothing", false, false, {7, 7}, false, -1},
        SequenceCase{"NullHandleAskedOnceAndStoredOnZero", false, true, {0}, false, 0},
        SequenceCase{"NullHandleNotConnectedStoresNothing", false, true, {}, false, -1},
        SequenceCase{"ConnectionNotUpAfterAttemptStoresNothing", false, false, {-1, -1}, true, -1},
        SequenceCase{"DroppedConnectionIsConnectedAnew", true, false, {-1, 0}, true, 0}),
    [](const ::testing::TestParamInfo<SequenceCase>& info) { return info.param.name; });

TEST_F(NotifierFixture, FailedConnectionKeepsTheHandleAndTheNextRegistrationRetries) {
  Track({"key"});
  NotifierPtr n = MakeNotifier();
  fake_notifapi::QueueIsConnected({-1, -1});
  ASSERT_EQ(n->RegisterCallback("key", &CallbackA), -1);
  QEMOmniNotifApiHandle handle = fake_notifapi::Calls().front().handleAfter;
  EXPECT_EQ(fake_notifapi::LiveHandles(), 1);
  fake_notifapi::ClearCalls();
  fake_notifapi::QueueIsConnected({-1});

  EXPECT_EQ(n->RegisterCallback("key", &CallbackA), 0);
  EXPECT_EQ(CountOf("Connect"), 1);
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
  Track({"key", ""});
  NotifierPtr n = MakeNotifier();
  ASSERT_EQ(n->RegisterCallback("key", &CallbackA), 0);
  EXPECT_EQ(n->RegisterCallback("key", &CallbackB), 1);
  EXPECT_EQ(n->RegisterCallback("", &CallbackB), 0) << "the empty key is a key like any other";

  for (const char* key : {"key", "", "other", "ke"}) {
    ASSERT_EQ(fake_notifapi::Deliver((std::string("p") + key).c_str(), key), 1) << key;
  }
  EXPECT_THAT(Recorder::Take(), ElementsAre(Received{"A", "pkey", "key"}, Received{"B", "p", ""}));
}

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
  EXPECT_EQ(fake_notifapi::Calls().back().handleAfter, nullptr);
  EXPECT_EQ(fake_notifapi::LiveHandles(), 0);

  fake_notifapi::ClearCalls();
  ASSERT_EQ(n->RegisterCallback("a", &CallbackA), 0);
  EXPECT_EQ(CountOf("Connect"), 1);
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

// ---------------------------------------------------------------------------------------------
// One connection for the process, whatever the number of notifiers: each notification reaches
// each callback once, and the connection lives as long as a callback is registered through any
// notifier.

// The handles that Create made, in order.
std::vector<QEMOmniNotifApiHandle> HandlesMade() {
  std::vector<QEMOmniNotifApiHandle> made;
  for (const fake_notifapi::Call& call : fake_notifapi::Calls()) {
    if (call.op == "Create" && call.handle == nullptr && call.handleAfter != nullptr) {
      made.push_back(call.handleAfter);
    }
  }
  return made;
}

int Count(const std::vector<std::string>& ops, const std::string& op) {
  return static_cast<int>(std::count(ops.begin(), ops.end(), op));
}

class SeveralNotifiers : public NotifierFixture, public ::testing::WithParamInterface<int> {
 protected:
  // One notifier per key, "k0" through the first, "k1" through the second, and so on.
  void RegisterOneKeyEach() {
    for (int i = 0; i < GetParam(); ++i) {
      _KeyOf.push_back("k" + std::to_string(i));
      _Notifiers.push_back(MakeNotifier());
    }
    for (const std::string& key : _KeyOf) Track({key.c_str()});
    for (int i = 0; i < GetParam(); ++i) {
      ASSERT_EQ(_Notifiers[i]->RegisterCallback(_KeyOf[i].c_str(), &CallbackA), 0) << i;
    }
  }
  std::vector<std::string> _KeyOf;
  std::vector<NotifierPtr> _Notifiers;
};

TEST_P(SeveralNotifiers, EachNotificationReachesItsCallbackOnceOverOneConnection) {
  RegisterOneKeyEach();
  const std::vector<std::string> ops = fake_notifapi::Ops();
  EXPECT_EQ(HandlesMade().size(), 1u);
  EXPECT_EQ(Count(ops, "Connect"), 1);
  EXPECT_EQ(fake_notifapi::ConnectedHandles(), 1);

  std::vector<Received> expected;
  for (const std::string& key : _KeyOf) {
    EXPECT_EQ(fake_notifapi::Deliver(("to " + key).c_str(), key.c_str()), 1) << key;
    expected.push_back(Received{"A", "to " + key, key});
  }
  EXPECT_EQ(Recorder::Take(), expected);
}

TEST_P(SeveralNotifiers, ARemovalKeepsTheConnectionOthersNeedAndTheLastOneClosesIt) {
  RegisterOneKeyEach();
  const QEMOmniNotifApiHandle handle = HandlesMade().at(0);
  fake_notifapi::ClearCalls();
  const int n = GetParam();
  // Each key goes through a notifier other than its own, the first notifier's own key first:
  // the connection stays while any key remains.
  for (int i = 0; i + 1 < n; ++i) {
    EXPECT_EQ(_Notifiers[(i + 1) % n]->UnregisterCallback(_KeyOf[i].c_str()), 0) << i;
    EXPECT_THAT(fake_notifapi::Ops(), IsEmpty()) << "closed after removing " << _KeyOf[i];
    EXPECT_TRUE(fake_notifapi::IsConnectedState(handle));
    const std::string& last = _KeyOf[static_cast<std::size_t>(n - 1)];
    EXPECT_EQ(fake_notifapi::Deliver("still", last.c_str()), 1);
    EXPECT_THAT(Recorder::Take(), ElementsAre(Received{"A", "still", last}));
  }
  EXPECT_EQ(_Notifiers[0]->UnregisterCallback(_KeyOf[static_cast<std::size_t>(n - 1)].c_str()), 0);
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAre("Disconnect", "Destroy"));
  EXPECT_EQ(fake_notifapi::Calls().front().handle, handle);
  EXPECT_EQ(fake_notifapi::LiveHandles(), 0) << "a connection outlived the last callback";
}

INSTANTIATE_TEST_SUITE_P(Counts, SeveralNotifiers, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Notifiers";
                         });

TEST_F(NotifierFixture, ACallbackOutlivesTheNotifierItWasRegisteredThrough) {
  Track({"kept", "later"});
  NotifierPtr first = MakeNotifier();
  ASSERT_EQ(first->RegisterCallback("kept", &CallbackA), 0);
  fake_notifapi::ClearCalls();

  first.reset();
  EXPECT_THAT(fake_notifapi::Ops(), IsEmpty()) << "the connection went with the notifier";
  EXPECT_EQ(CallbackRegistry.Size(), 1u);
  EXPECT_EQ(fake_notifapi::Deliver("still", "kept"), 1);
  EXPECT_THAT(Recorder::Take(), ElementsAre(Received{"A", "still", "kept"}));

  // Another notifier uses the same connection, and its removals close it once nothing is left.
  NotifierPtr second = MakeNotifier();
  ASSERT_EQ(second->RegisterCallback("later", &CallbackB), 0);
  EXPECT_EQ(CountOf("Connect"), 0);
  EXPECT_EQ(fake_notifapi::Deliver("p", "kept"), 1);
  EXPECT_EQ(fake_notifapi::Deliver("q", "later"), 1);
  EXPECT_THAT(Recorder::Take(),
              ElementsAre(Received{"A", "p", "kept"}, Received{"B", "q", "later"}));
  fake_notifapi::ClearCalls();
  EXPECT_EQ(second->UnregisterCallback("later"), 0);
  EXPECT_THAT(fake_notifapi::Ops(), IsEmpty());
  EXPECT_EQ(second->UnregisterCallback("kept"), 0);
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAre("Disconnect", "Destroy"));
  EXPECT_EQ(fake_notifapi::LiveHandles(), 0);
}

// Each notifier resolves and caches its own values; the connection has those of the
// registration that opened it.
TEST_F(NotifierFixture, TheConnectionCarriesTheValuesOfTheNotifierThatOpenedIt) {
  Track({"a", "b"});
  NotifierPtr first = MakeNotifier();
  ZORString cached;
  first->GetUserID(cached);
  _Env.Set("ZOR_USER_ID", "bob");
  NotifierPtr second = MakeNotifier();
  const auto connects = [] {
    std::vector<std::vector<std::string>> texts;
    for (const fake_notifapi::Call& call : fake_notifapi::Calls()) {
      if (call.op == "Connect") texts.push_back(call.texts);
    }
    return texts;
  };

  ASSERT_EQ(second->RegisterCallback("b", &CallbackB), 0);
  ASSERT_EQ(first->RegisterCallback("a", &CallbackA), 0);
  EXPECT_THAT(connects(), ElementsAre(ElementsAre(kServer, kCas, "bob", kPlatform, "en")));
  ZORString user;
  first->GetUserID(user);
  EXPECT_STREQ(user, kUser) << "the first notifier keeps the value it cached";

  ASSERT_EQ(second->UnregisterCallback("b"), 0);
  ASSERT_EQ(second->UnregisterCallback("a"), 0);
  fake_notifapi::ClearCalls();
  ASSERT_EQ(first->RegisterCallback("a", &CallbackA), 0);
  EXPECT_THAT(connects(), ElementsAre(ElementsAre(kServer, kCas, kUser, kPlatform, "en")));
}

// A failed registration keeps the handle for the next attempt; when the notifier goes with no
// callback registered anywhere, nothing would ever close it, so it goes too.
TEST_F(NotifierFixture, DestroyingANotifierClosesOnlyAConnectionThatNoCallbackNeeds) {
  Track({"key"});
  NotifierPtr failed = MakeNotifier();
  fake_notifapi::QueueIsConnected({-1, -1});
  ASSERT_EQ(failed->RegisterCallback("key", &CallbackA), -1);
  ASSERT_EQ(fake_notifapi::LiveHandles(), 1);
  fake_notifapi::ClearCalls();
  failed.reset();
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAre("Disconnect", "Destroy"));
  EXPECT_EQ(fake_notifapi::LiveHandles(), 0);

  NotifierPtr first = MakeNotifier();
  NotifierPtr second = MakeNotifier();
  ASSERT_EQ(first->RegisterCallback("key", &CallbackA), 0);
  fake_notifapi::ClearCalls();
  second.reset();
  first.reset();
  EXPECT_THAT(fake_notifapi::Ops(), IsEmpty()) << "a callback still needs the connection";
  EXPECT_EQ(fake_notifapi::ConnectedHandles(), 1);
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

TEST_F(ConnectingRegistration, RemovalsDoNotWaitAndTheEmptyingOneLeavesTheConnectionToIt) {
  StartReconnectingRegistration(true);
  const auto release = [] { fake_notifapi::ReleaseConnects(); };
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
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAre("Create", "IsConnected", "OnNotifySystem"));

  fake_notifapi::ReleaseConnects();
  EXPECT_EQ(_Registration.get(), 0);
  EXPECT_THAT(fake_notifapi::Ops(),
              ElementsAre("Create", "IsConnected", "OnNotifySystem", "Connect", "IsConnected"));
  EXPECT_TRUE(fake_notifapi::IsConnectedState(_Handle)) << "b is stored on a closed connection";
  EXPECT_EQ(fake_notifapi::LiveHandles(), 1);
  ASSERT_EQ(fake_notifapi::Deliver("p", "b"), 1);
  EXPECT_THAT(Recorder::Take(), ElementsAre(Received{"B", "p", "b"}));
}

// The connection is the module's: a removal through another notifier that empties the registry
// leaves it to the registration in progress too.
TEST_F(ConnectingRegistration, AnEmptyingRemovalThroughAnotherNotifierLeavesItToo) {
  StartReconnectingRegistration(true);
  NotifierPtr other = MakeNotifier();
  const auto release = [] { fake_notifapi::ReleaseConnects(); };
  EXPECT_TRUE(ReturnsWithin(
      std::chrono::seconds(5), [&] { EXPECT_EQ(other->UnregisterCallback("a"), 0); }, release));
  fake_notifapi::ReleaseConnects();
  EXPECT_EQ(_Registration.get(), 0);
  EXPECT_TRUE(fake_notifapi::IsConnectedState(_Handle)) << "b is stored on a closed connection";
  other.reset();
  EXPECT_TRUE(fake_notifapi::IsConnectedState(_Handle)) << "closed with a notifier that went";
  ASSERT_EQ(fake_notifapi::Deliver("p", "b"), 1);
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
  ASSERT_EQ(fake_notifapi::Deliver("p", "adder"), 1);
  ASSERT_EQ(fake_notifapi::Deliver("q", "added"), 1);
  EXPECT_THAT(Recorder::Take(),
              ElementsAre(Received{"RegistersAnother", "p", "adder"}, Received{"B", "q", "added"}));

  ASSERT_EQ(n->UnregisterCallback("adder"), 0);
  ASSERT_EQ(n->UnregisterCallback("added"), 0);
  ASSERT_EQ(n->RegisterCallback("self", &RemovesItself), 0);
  fake_notifapi::ClearCalls();

  // The last entry removes itself: the notifier closes its connection from the handler's thread.
  ASSERT_EQ(fake_notifapi::Deliver("r", "self"), 1);
  EXPECT_THAT(Recorder::Take(),
              ElementsAre(Received{"RemovesItself", "r", "self"}, Received{"result", "0", "self"}));
  EXPECT_THAT(fake_notifapi::Ops(), ElementsAre("Disconnect", "Destroy"));
  EXPECT_EQ(fake_notifapi::Deliver("s", "self"), 0) << "the connection is closed";
  EXPECT_EQ(CallbackRegistry.Size(), 0u);
  gReentrant = nullptr;
}

}  // namespace
}  // namespace notifier_test
