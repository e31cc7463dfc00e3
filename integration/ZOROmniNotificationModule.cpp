// The module's static initialisation. The objects are defined in one file because their order
// matters and is only guaranteed within a file: what frees the interface's meta-class at unload,
// the adapter factory's registration (which builds the interface's meta-class first), then the
// interface identifier's registration, then, last, what closes the module's connection and
// empties the callback registry at unload. The registry itself lives in the dispatch library
// (ZOROmniNotificationDispatch.h), which is loaded before the module.
#include <cstdio>

#include "TIEZORIOmniNotificationZOROmniNotificationImpl.h"
#include "ZORIOmniNotification.h"
#include "ZOROmniNotificationDispatch.h"
#include "ZOROmniNotificationImpl.h"
#include "ZOROmniNotificationModuleOs.h"
#include "ZOROmniNotificationServices.h"
#include "objectmodel/ZORDictionary.h"

void ZORReleaseInterfaceMetaClassAtUnload();

namespace {

// Constructed first, so destroyed last at unload: after the registrations below, whose going
// takes the interface's dictionary entries with them, the interface's meta-class is freed.
struct InterfaceMetaClassReleasedAtUnload {
  InterfaceMetaClassReleasedAtUnload() = default;
  InterfaceMetaClassReleasedAtUnload(const InterfaceMetaClassReleasedAtUnload&) = delete;
  InterfaceMetaClassReleasedAtUnload& operator=(const InterfaceMetaClassReleasedAtUnload&) = delete;
  ~InterfaceMetaClassReleasedAtUnload() { ZORReleaseInterfaceMetaClassAtUnload(); }
} InterfaceMetaAtUnload;

ZORMetaClass* ImplementationMetaAfterInterfaceMeta() {
  ZORIOmniNotification::MetaObject();
  return ZOROmniNotificationImpl::MetaObject();
}

ZORFillDictionary FactoryRegistration(ImplementationMetaAfterInterfaceMeta(),
                                      ZORIOmniNotification::MetaObject(),
                                      &CreateTIEZORIOmniNotificationZOROmniNotificationImpl,
                                      nullptr, 1);

ZORFillDictionary IdentifierRegistration(IID_ZORIOmniNotification, CLSID_ZORMetaClass,
                                         ZORIOmniNotification::MetaObject(), nullptr);

// Constructed last, so destroyed first at unload: the module's connection, if still open, is
// closed while the module's code is still there. The access point's own reference goes too, as when
// a services object is destroyed, and the adapter's meta-class with it: once the code is unmapped
// nothing could ever release them. Then the registry is emptied, calling no callback.
//
// Closing the connection waits, bounded, for a callback that its library thread is running (on
// Windows the dispatch library closes it once the unload has returned:
// ZOROmniNotificationDispatch.h). One that is still running afterwards returns into the dispatch
// library, which stays loaded, so the module can go all the same; it says so, since that callback
// outlives the module's unload.
//
// The constructor runs the same steps, which do nothing at load but make what they use exist
// before this object, so that it outlives it.
struct ConnectionsClosedAtUnload {
  ConnectionsClosedAtUnload() { Close(); }
  ConnectionsClosedAtUnload(const ConnectionsClosedAtUnload&) = delete;
  ConnectionsClosedAtUnload& operator=(const ConnectionsClosedAtUnload&) = delete;
  ~ConnectionsClosedAtUnload() {
    // A process that is ending with its other threads gone (Windows) closes nothing here.
    if (zor_module::os::ProcessIsEnding()) {
      return;
    }
    Close();
    ZORReleaseAdapterMetaClassAtUnload();
    // A callback that unloads the module (through its host) is itself one of the calls.
    const std::size_t own = ZORDispatchInsideCallback() != 0 ? 1 : 0;
    const std::size_t running = ZORDispatchCallsInFlight();
    if (running > own) {
      std::fprintf(stderr,
                   "ZOROmniNotification: unloaded while %zu callback(s) were still running; they "
                   "return into the module's dispatch library, which stays loaded\n",
                   running - own);
    }
    ZORDispatchClear();
  }

  // The connection first: the access point's notifier, released after, then finds no handle
  // left to close, which on Windows would join threads under the loader lock.
  static void Close() {
    ZOROmniNotificationImpl::CloseAllConnections();
    { ZOROmniNotificationServices accessPointReleased; }
  }
} ConnectionsAtUnload;

}  // namespace
