// The module's static initialisation. The three objects are defined in one file because their
// order matters and is only guaranteed within a file: the adapter factory's registration (which
// builds the interface's meta-class first), then the callback registry, then the interface
// identifier's registration. A fourth, last, closes connections at unload.
#include "CallbackRegistry.h"
#include "TIEZORIOmniNotificationZOROmniNotificationImpl.h"
#include "ZORIOmniNotification.h"
#include "ZOROmniNotificationImpl.h"
#include "ZOROmniNotificationServices.h"
#include "objectmodel/ZORDictionary.h"

namespace {

ZORMetaClass* ImplementationMetaAfterInterfaceMeta() {
  ZORIOmniNotification::MetaObject();
  return ZOROmniNotificationImpl::MetaObject();
}

ZORFillDictionary FactoryRegistration(ImplementationMetaAfterInterfaceMeta(),
                                      ZORIOmniNotification::MetaObject(),
                                      &CreateTIEZORIOmniNotificationZOROmniNotificationImpl,
                                      nullptr, 1);

}  // namespace

NotificationCallbackRegistry CallbackRegistry;

namespace {

ZORFillDictionary IdentifierRegistration(IID_ZORIOmniNotification, CLSID_ZORMetaClass,
                                         ZORIOmniNotification::MetaObject(), nullptr);

// Constructed last, so destroyed first at unload: connections still open are closed while the
// registry and the module's code are still there for a notification being delivered. The access
// point's own reference goes too, as when a services object is destroyed, and the adapter's
// meta-class with it: once the code is unmapped nothing could ever release them.
//
// The constructor runs the same steps, which do nothing at load but make the locks and the
// list of notifiers that they use exist before this object, so that they outlive it.
struct ConnectionsClosedAtUnload {
  ConnectionsClosedAtUnload() { Close(); }
  ConnectionsClosedAtUnload(const ConnectionsClosedAtUnload&) = delete;
  ConnectionsClosedAtUnload& operator=(const ConnectionsClosedAtUnload&) = delete;
  ~ConnectionsClosedAtUnload() {
    Close();
    ZORReleaseAdapterMetaClassAtUnload();
  }

  static void Close() {
    { ZOROmniNotificationServices accessPointReleased; }
    ZOROmniNotificationImpl::CloseAllConnections();
  }
} ConnectionsAtUnload;

}  // namespace
