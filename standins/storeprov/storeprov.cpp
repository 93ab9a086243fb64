// Stand-in for the message store library (storeprov), which lies outside the
// system: what poprov relies on, built as a real shared library and loaded the
// real way. Every call is journaled to the file named by
// KESTRUM_STOREPROV_JOURNAL (one line per call, appended with one write, so the
// order across modules and processes is kept).
//
//   GetMailboxSize       Size := the bytes of the regular files under
//                        <Mail Root Directory>/<Postoffice>/MAILROOT/<Mailbox>
//                        (symbolic links are not followed), or the number in
//                        KESTRUM_STOREPROV_SIZE when set; 1, or 0 when the
//                        mailbox folder cannot be read (Size 0).
//   RemoveMailboxShares  journaled; 1.
//   Direct_StoreIndex_InsertItem(Ex)
//                        1, or throws what KESTRUM_STOREPROV_THROW names: "std"
//                        (std::runtime_error), "com" (ks::ComError), "int".
//   StoreItem_GetProperty("KS_ITEM_MODIFIEDDATE") hands out an allocated int32
//                        (result 2) that StoreItem_FreeProperty takes back.
// Entry points the system never calls are not exported.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "ks/module.h"
#include "ks/records_postoffice.h"
#include "ks/registry.h"
#include "ks/registry_names.h"
#include "ksservices/storeprov_api.h"
#include "ksp/files.h"

KS_MODULE_IDENTITY("Kestrum Message Store", "KSD")

namespace {

template <size_t N>
std::string Field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

void Journal(const std::string& line) {
  const char* path = std::getenv("KESTRUM_STOREPROV_JOURNAL");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = "storeprov " + line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

std::string Text(const char* s) { return s ? std::string("\"") + s + "\"" : "null"; }

// Byte total of the regular files below a folder, links not followed.
bool FolderBytes(const std::string& native, int64_t* total) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(native, ec))) return false;
  *total = 0;
  for (fs::recursive_directory_iterator it(native, ec), end; !ec && it != end; it.increment(ec)) {
    fs::file_status st = it->symlink_status(ec);
    if (!ec && fs::is_regular_file(st)) {
      auto size = fs::file_size(it->path(), ec);
      if (!ec) *total += static_cast<int64_t>(size);
    }
    ec.clear();
  }
  return true;
}

// The store's own detach at process exit is journaled, so tests can see that
// its user shut it down first.
int StoreEntry(ksp::Module, uint32_t reason, void* reserved) {
  if (reason == ksp::kProcessDetach && reserved != nullptr) Journal("process exit");
  return 1;
}

KS_MODULE_ENTRY(StoreEntry);

}  // namespace

KS_EXPORT int StoreLibrary_Init() {
  Journal("StoreLibrary_Init");
  return 1;
}
KS_EXPORT int StoreLibrary_UnInit() {
  Journal("StoreLibrary_UnInit");
  return 1;
}
KS_EXPORT int StoreLibrary_ThreadInit() {
  Journal("StoreLibrary_ThreadInit");
  return 1;
}
KS_EXPORT int StoreLibrary_ThreadRelease() {
  Journal("StoreLibrary_ThreadRelease");
  return 1;
}
KS_EXPORT int StoreLibrary_SetAffinity(int32_t affinity) {
  Journal("StoreLibrary_SetAffinity " + std::to_string(affinity));
  return 1;
}

KS_EXPORT int GetMailboxSize(MailboxRecord* record) {
  if (!record) return 0;
  std::string po = Field(record->Postoffice), mb = Field(record->Mailbox);
  Journal("GetMailboxSize \"" + po + "\" \"" + mb + "\"");
  if (const char* fixed = std::getenv("KESTRUM_STOREPROV_SIZE"); fixed && *fixed) {
    record->Size = static_cast<int32_t>(std::atoi(fixed));
    return 1;
  }
  record->Size = 0;
  if (!ks::IsSafePathComponent(po) || !ks::IsSafePathComponent(mb)) return 0;
  char root[1024];
  if (!ReadLocalMachineString(ks::kMailConnectorKey, ks::kVarMailRootDirectory, root, sizeof root))
    return 0;
  std::string native;
  if (!ksp::fs::ToNativePath(std::string(root) + "\\" + po + "\\MAILROOT\\" + mb, &native))
    return 0;
  int64_t total = 0;
  if (!FolderBytes(native, &total)) return 0;
  record->Size = static_cast<int32_t>(total > INT32_MAX ? INT32_MAX : total);
  return 1;
}

KS_EXPORT int RemoveMailboxShares(const char* mailbox, const char* postoffice) {
  Journal("RemoveMailboxShares " + Text(mailbox) + " " + Text(postoffice));
  return 1;
}

namespace {
int InsertItem(const char* function) {
  Journal(function);
  const char* kind = std::getenv("KESTRUM_STOREPROV_THROW");
  std::string k = kind ? kind : "";
  if (k == "std") throw std::runtime_error("the store index is locked");
  if (k == "com")
    throw ks::ComError(static_cast<int32_t>(0x80070005u), "storeprov", "Index locked");
  if (k == "int") throw 42;
  return 1;
}
}  // namespace

KS_EXPORT int Direct_StoreIndex_InsertItem(const char*, const char*, void*, int32_t) {
  return InsertItem("Direct_StoreIndex_InsertItem");
}
KS_EXPORT int Direct_StoreIndex_InsertItemEx(const char*, const char*, void*, int32_t, void*) {
  return InsertItem("Direct_StoreIndex_InsertItemEx");
}

KS_EXPORT int StoreFolder_Lock() {
  Journal("StoreFolder_Lock");
  return 1;
}
KS_EXPORT int StoreFolder_UnLock() {
  Journal("StoreFolder_UnLock");
  return 1;
}

KS_EXPORT int StoreItem_GetProperty(const char* name, void** value, int32_t* type) {
  Journal("StoreItem_GetProperty " + Text(name));
  if (!name || !value || std::strcmp(name, "KS_ITEM_MODIFIEDDATE") != 0) return 0;
  auto* date = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
  if (!date) return 0;
  *date = 1700000000;
  *value = date;
  if (type) *type = 3;
  return 2;
}
KS_EXPORT int StoreItem_FreeProperty(void* value) {
  Journal("StoreItem_FreeProperty");
  std::free(value);
  return 1;
}
