// The adapter presenting ZORIOmniNotification for a ZOROmniNotificationImpl.
//
// Clients never hold a notifier directly: QueryInterface on a notifier makes one of these
// through the factory registered at load, and the adapter forwards the four operations to the
// notifier, keeping it alive for as long as the adapter lives.
#pragma once

#include "ZORIOmniNotification.h"
#include "ZOROmniNotificationExport.h"
#include "objectmodel/ZORBaseUnknown.h"
#include "objectmodel/ZORMetaClass.h"

class ZOROmniNotificationImpl;

class TIEZORIOmniNotificationZOROmniNotificationImpl : public ZORIOmniNotification {
 public:
  TIEZORIOmniNotificationZOROmniNotificationImpl(ZORBaseUnknown* impl, ZORBaseUnknown* second);
  ~TIEZORIOmniNotificationZOROmniNotificationImpl() override;
  TIEZORIOmniNotificationZOROmniNotificationImpl(
      const TIEZORIOmniNotificationZOROmniNotificationImpl&) = delete;
  TIEZORIOmniNotificationZOROmniNotificationImpl& operator=(
      const TIEZORIOmniNotificationZOROmniNotificationImpl&) = delete;

  // The adapter's meta-class, built on first use.
  static ExportedByZOROmniNotification ZORMetaClass* MetaObject();

  using ZORBaseUnknown::QueryInterface;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  ZORMetaClass* GetMetaObject() const override;

  int RegisterCallback(const char* key, NotificationCallback callback) override;
  int UnregisterCallback(const char* key) override;
  HRESULT Subscribe(const char* token, ZORListValZORString users) override;
  HRESULT Unsubscribe(const char* token, ZORListValZORString users) override;

 private:
  ZOROmniNotificationImpl* Implementation() const;
};

// Frees the adapter's meta-class when the module is unloaded, after the last adapter has gone;
// nothing else refers to it and it would be lost with the module's statics.
void ZORReleaseAdapterMetaClassAtUnload();

// Makes an adapter for `impl`; null when it cannot be allocated.
extern "C" ExportedByZOROmniNotification ZORBaseUnknown*
CreateTIEZORIOmniNotificationZOROmniNotificationImpl(ZORBaseUnknown* impl, ZORBaseUnknown* second);
