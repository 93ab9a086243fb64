// LIBStoreLibrary: access to the message store library (storeprov).
//
// storeprov is loaded on demand from the application directory ("Application
// Directory", with "64" appended in the 64-bit flavour) + "\storeprov.DLL",
// through the platform loader; every entry point of KS_STORE_ENTRY_POINTS is
// then resolved once by name (null when storeprov lacks it). A library that
// cannot be loaded is not reported; the next wrapper call tries again.
//
// Every entry point E (but StoreIndex_Release, StoreIndex_Get and
// StoreIndex_Save) has a wrapper Lib_E with E's arguments: load, and when E was
// resolved call it and return its result; otherwise 0 without calling anything.
// Exceptions:
//   - Lib_StoreLibrary_UnInit does not load: when loaded it calls
//     StoreLibrary_UnInit (when resolved), frees the library and forgets every
//     entry point; 0 when nothing was loaded;
//   - Lib_StoreLibrary_ThreadInit, Lib_StoreLibrary_ThreadRelease and
//     Lib_StoreLibrary_SetAffinity do not load: they call only when loaded;
//   - Lib_Direct_StoreIndex_InsertItemEx calls InsertItemEx when it was resolved
//     and the fifth argument is not null, otherwise InsertItem with the first
//     four; it and Lib_Direct_StoreIndex_InsertItem catch every exception,
//     report it to the event log (type 4, source "Kestrum", id 0x40000001), hand
//     the same text to TraceOutput and return 0. The other wrappers let an
//     exception raised inside storeprov pass to their caller.
// Thread safety: the handle and the table are process-wide; loading and
// unloading are serialised, calls through the table are not.
#pragma once
#include <cstdint>
#include <string>

#include "ksservices/storeprov_api.h"

int LoadStoreLibrary();

#define KS_STORE_DECLARE_WRAPPER_COMMON(name, ret, params) ret Lib_##name params;
#define KS_STORE_DECLARE_WRAPPER_NOLOAD(name, ret, params) ret Lib_##name params;
#define KS_STORE_DECLARE_WRAPPER_CUSTOM(name, ret, params) ret Lib_##name params;
#define KS_STORE_DECLARE_WRAPPER_NONE(name, ret, params)
#define KS_STORE_DECLARE_WRAPPER(name, kind, ret, params, args) \
  KS_STORE_DECLARE_WRAPPER_##kind(name, ret, params)
KS_STORE_ENTRY_POINTS(KS_STORE_DECLARE_WRAPPER)
#undef KS_STORE_DECLARE_WRAPPER

// A scoped lock on the current store folder: Lib_StoreFolder_Lock when made,
// Lib_StoreFolder_UnLock when destroyed if the lock gave 1.
class StoreFolderLockGuard {
 public:
  StoreFolderLockGuard() : locked_(Lib_StoreFolder_Lock()) {}
  ~StoreFolderLockGuard() {
    if (locked_ == 1) Lib_StoreFolder_UnLock();
  }
  StoreFolderLockGuard(const StoreFolderLockGuard&) = delete;
  StoreFolderLockGuard& operator=(const StoreFolderLockGuard&) = delete;
  int result() const { return locked_; }

 private:
  int locked_;
};

// The current item's "KS_ITEM_MODIFIEDDATE" property as an int32 (0 when none);
// a value handed out with result 2 is given back through StoreItem_FreeProperty.
int32_t GetItemModifiedDate();

// The text of an HRESULT as the system's message table would give it.
std::string StoreErrorMeaning(int32_t hr);
