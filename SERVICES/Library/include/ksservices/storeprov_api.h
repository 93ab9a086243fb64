// The entry points of the message store library (storeprov), as poprov resolves
// them by name, with their C signatures. poprov relies only on
// StoreLibrary_Init, StoreLibrary_UnInit, GetMailboxSize (writes the mailbox's
// size into the record's Size) and RemoveMailboxShares (mailbox first); the
// other signatures are this project's choice and are shared by LIBStoreLibrary
// and the storeprov stand-in through this header.
//
// KS_STORE_ENTRY_POINTS(X) lists every entry point in resolution order as
// X(name, wrapper kind, return type, parameter list, argument names); the
// wrapper kind tells LIBStoreLibrary how its Lib_ wrapper behaves: COMMON (load
// on demand, call when resolved), NOLOAD (call only when already loaded),
// CUSTOM (written out by hand), NONE (no wrapper).
//
// Declarations only, no state. What an entry point returns, and whether two
// threads may call it at once, is the store library's own contract; any entry
// point may raise an exception (ComError below, or a C++ exception), which the
// Lib_ wrappers report or pass on as store_library.h states. ComError is a
// plain value type.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

struct MailboxRecord;

#define KS_STORE_ENTRY_POINTS(X)                                                                  \
  X(StoreLibrary_Init, COMMON, int, (void), ())                                                   \
  X(StoreLibrary_UnInit, CUSTOM, int, (void), ())                                                 \
  X(StoreLibrary_ThreadInit, NOLOAD, int, (void), ())                                             \
  X(StoreLibrary_ThreadRelease, NOLOAD, int, (void), ())                                          \
  X(StoreFolder_Open, COMMON, int, (const char* path), (path))                                    \
  X(StoreFolder_Close, COMMON, int, (void), ())                                                   \
  X(StoreFolder_Save, COMMON, int, (void), ())                                                    \
  X(StoreFolder_OpenItem, COMMON, int, (const char* itemId), (itemId))                            \
  X(StoreFolder_SelectItem, COMMON, int, (int32_t index), (index))                                \
  X(StoreFolder_CommitItem, COMMON, int, (void), ())                                              \
  X(StoreFolder_SelectItemByField, COMMON, int, (const char* field, const char* value),           \
    (field, value))                                                                               \
  X(StoreFolder_SelectItemByField_Ex, COMMON, int,                                                \
    (const char* field, const char* value, int32_t flags), (field, value, flags))                 \
  X(StoreFolder_Lock, COMMON, int, (void), ())                                                    \
  X(StoreFolder_UnLock, COMMON, int, (void), ())                                                  \
  X(StoreFolder_DeleteItem, COMMON, int, (void), ())                                              \
  X(StoreFolder_CreateItem, COMMON, int, (const char* itemId), (itemId))                          \
  X(StoreItem_GetProperty, COMMON, int, (const char* name, void** value, int32_t* type),          \
    (name, value, type))                                                                          \
  X(StoreItem_SetProperty, COMMON, int, (const char* name, const void* value, int32_t type),      \
    (name, value, type))                                                                          \
  X(StoreIndex_GetItemPropertyItem, COMMON, int, (const char* name, void** value, int32_t* type), \
    (name, value, type))                                                                          \
  X(StoreIndex_SetItemPropertyItem, COMMON, int,                                                  \
    (const char* name, const void* value, int32_t type), (name, value, type))                     \
  X(StoreItem_FreeProperty, COMMON, int, (void* value), (value))                                  \
  X(StoreItem_SaveToStore, COMMON, int, (void), ())                                               \
  X(Store_Save, COMMON, int, (void), ())                                                          \
  X(StoreFolder_FindFirstItem, COMMON, int, (char* itemId, int32_t size), (itemId, size))         \
  X(StoreFolder_FindNextItem, COMMON, int, (char* itemId, int32_t size), (itemId, size))          \
  X(StoreFolder_FindClose, COMMON, int, (void), ())                                               \
  X(GetMailboxSize, COMMON, int, (MailboxRecord * record), (record))                              \
  X(GetMailboxSize_Ex, COMMON, int, (MailboxRecord * record, int32_t flags), (record, flags))     \
  X(StoreFolderAdd, COMMON, int, (void* folder), (folder))                                        \
  X(StoreFolderGet, COMMON, int, (void* folder), (folder))                                        \
  X(StoreFolderGet_Ex, COMMON, int, (void* folder, int32_t flags), (folder, flags))               \
  X(StoreFolderRemove, COMMON, int, (void* folder), (folder))                                     \
  X(StoreFolderEdit, COMMON, int, (void* match, void* folder), (match, folder))                   \
  X(StoreFolderCopy, COMMON, int, (void* from, void* to), (from, to))                             \
  X(StoreFolderFindNext, COMMON, int, (void* folder), (folder))                                   \
  X(StoreFolderFindFirst, COMMON, int, (void* folder), (folder))                                  \
  X(StoreFolderFindClose, COMMON, int, (void* folder), (folder))                                  \
  X(StoreLibrary_SetAffinity, NOLOAD, int, (int32_t affinity), (affinity))                        \
  X(StoreItemProperty_GetType, COMMON, int, (const char* name), (name))                           \
  X(Memory_Allocate, COMMON, void*, (int32_t size), (size))                                       \
  X(Memory_Free, COMMON, int, (void* block), (block))                                             \
  X(StoreFolder_GetHierarchyModificationDate, COMMON, int, (int32_t * date), (date))              \
  X(StoreFolder_GetContentsModificationDate, COMMON, int, (int32_t * date), (date))               \
  X(StoreIndex_SetPaths, COMMON, int, (const char* storePath, const char* indexPath),             \
    (storePath, indexPath))                                                                       \
  X(StoreIndexItem_Clear, COMMON, int, (void* item), (item))                                      \
  X(StoreIndex_Open, COMMON, int, (const char* path), (path))                                     \
  X(StoreIndex_Init, COMMON, int, (void), ())                                                     \
  X(StoreIndex_Close, COMMON, int, (void), ())                                                    \
  X(StoreIndex_Release, NONE, int, (void), ())                                                    \
  X(StoreIndex_Get, NONE, int, (void), ())                                                        \
  X(StoreIndex_Save, NONE, int, (void), ())                                                       \
  X(GetStoreItemByMessageID, COMMON, int, (const char* messageId, char* itemId, int32_t size),    \
    (messageId, itemId, size))                                                                    \
  X(Direct_StoreIndex_UpdateItem, COMMON, int,                                                    \
    (const char* folder, const char* itemId, void* item, int32_t flags),                          \
    (folder, itemId, item, flags))                                                                \
  X(Direct_StoreIndex_InsertItem, CUSTOM, int,                                                    \
    (const char* folder, const char* itemId, void* item, int32_t flags),                          \
    (folder, itemId, item, flags))                                                                \
  X(Direct_StoreIndex_InsertItemEx, CUSTOM, int,                                                  \
    (const char* folder, const char* itemId, void* item, int32_t flags, void* extra),             \
    (folder, itemId, item, flags, extra))                                                         \
  X(Direct_StoreIndex_RemoveItem, COMMON, int,                                                    \
    (const char* folder, const char* itemId, void* item, int32_t flags),                          \
    (folder, itemId, item, flags))                                                                \
  X(StoreIndex_UpdateItem, COMMON, int, (void* item), (item))                                     \
  X(StoreIndex_InsertItem, COMMON, int, (void* item), (item))                                     \
  X(StoreIndex_RemoveItem, COMMON, int, (void* item), (item))                                     \
  X(RemoveMailboxShares, COMMON, int, (const char* mailbox, const char* postoffice),              \
    (mailbox, postoffice))

namespace ks {

// The COM error a store library may raise: an HRESULT with the source and the
// description the raiser gave. Visible across modules so that an exception
// thrown inside storeprov is caught by type in poprov.
class __attribute__((visibility("default"))) ComError {
 public:
  ComError(int32_t hr, std::string source, std::string description)
      : hr_(hr), source_(std::move(source)), description_(std::move(description)) {}
  virtual ~ComError() = default;
  int32_t Error() const { return hr_; }
  const std::string& Source() const { return source_; }
  const std::string& Description() const { return description_; }

 private:
  int32_t hr_;
  std::string source_;
  std::string description_;
};

}  // namespace ks
