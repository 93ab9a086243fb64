// poprov: the front-end for postoffices, mailboxes, groups and group members.
//
// Each record call goes to the storage provider named under the provider key
// (potdprov on table files, podbprov on a database) or, with a remote host
// chosen, to the remote administration service. Around a successful local call
// poprov keeps the folders on disk in step with the records: the folders of a
// postoffice under the mail root and the configuration directory, with the
// postoffice template; a mailbox's folder and Inbox with the welcome message;
// and their deletion on remove. Its mailbox get and find calls fill the size by
// the mode the caller leaves in Size.
//
// Names that become folder names (postoffice Account, mailbox Postoffice and
// Mailbox) must be single path components: an Add with anything else is refused
// before any provider is called, and a Remove of such a name leaves the folders
// alone (reported). A Remove whose folder names are empty or "(Nil)" (which a
// provider reads as "any") or end in a blank is refused. Folder work under an empty or relative
// mail root or configuration directory is skipped, never done at the file-system root.
// Settings whose hive cannot be read at load refuse the load.

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "ks/case_fold.h"
#include "ks/eventlog.h"
#include "ks/file_helpers.h"
#include "ksfrontend/forwarder.h"
#include "ks/module.h"
#include "ks/reads_as_any.h"
#include "ks/records_postoffice.h"
#include "ks/registry.h"
#include "ks/registry_names.h"
#include "ks/remote.h"
#include "ksservices/store_library.h"
#include "ks/win.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "ksp/handle.h"
#include "poprov_files.h"

KS_MODULE_IDENTITY("Kestrum Postoffice Provider", "KSD")

namespace {

using ks::frontend::FieldString;

constexpr const auto& kProviderKey = ks::kPostofficeFamilyKey;
constexpr const char* kConnectorKey = ks::kMailConnectorKey;
constexpr const char kOwnLibrary[] = "poprov.DLL";
// Values read at start-up: the mail root (ks::kVarMailRootDirectory under
// kConnectorKey) and the configuration folder (ks::kVarConfigurationDirectory
// under the product root) are strings, "" when missing; the console debug mode
// (under the product root) is a DWORD.
constexpr const char kVarConsoleDebugMode[] = "Console Debug Mode";
constexpr int32_t kDefConsoleDebugMode = 0;

ks::frontend::Forwarder g_forward(kProviderKey, kOwnLibrary);

// Module state, written only at process attach.
char g_mailRoot[1024];
char g_configDir[1024];
int32_t g_debugMode = 0;
std::atomic<bool> g_reportedMailRoot{false};
std::atomic<bool> g_reportedConfigDir{false};

// ---------------------------------------------------------------------------
// Roots and names

void ReportOnce(std::atomic<bool>& flag, const char* text) {
  if (flag.exchange(true)) return;
  ReportToEventLog(kEventTypeInformation, kEventSource, "", kEventIdGeneral, text);
}

// The mail root when folder work may use it (absolute), else null (reported once).
const char* MailRoot() {
  if (ks::frontend::IsAbsoluteRoot(g_mailRoot)) return g_mailRoot;
  ReportOnce(g_reportedMailRoot,
             "The \"Mail Root Directory\" is empty or not an absolute path; postoffice and "
             "mailbox folders are not kept.");
  return nullptr;
}

const char* ConfigDir() {
  if (ks::frontend::IsAbsoluteRoot(g_configDir)) return g_configDir;
  ReportOnce(g_reportedConfigDir,
             "The \"Configuration Directory\" is empty or not an absolute path; postoffice "
             "configuration folders are not kept.");
  return nullptr;
}

bool IsSafeName(const std::string& name) { return ks::IsSafePathComponent(name); }

// A name that is not empty but cannot be a folder name.
bool IsUnsafeName(const std::string& name) { return !name.empty() && !IsSafeName(name); }

// A name ending in a blank: a database provider takes it for the same name
// without the blank, while its folders and options would be looked for under
// the name as given. A removal by such a name would leave the removed
// record's folders to a later record of the shorter name, so it is refused.
bool EndsInBlank(const std::string& name) { return !name.empty() && name.back() == ' '; }

// A name that a provider reads as "any" (ks::ReadsAsAny): a removal by it
// would delete every record of its scope while no folder could be named for
// them, and the folders and options left behind would pass to the next record
// of the same name. Removals that name folders refuse it.
using ks::ReadsAsAny;

void ReportSkippedRemoval(const char* what, const std::string& name) {
  char text[512];
  snprintf(text, sizeof text,
           "The folders of %s \"%.300s\" were not deleted: the name is not a single folder "
           "name.",
           what, name.c_str());
  ReportToEventLog(kEventTypeInformation, kEventSource, "", kEventIdGeneral, text);
}

std::string Join(const char* root, std::initializer_list<std::string> parts) {
  std::string path = root;
  for (const std::string& p : parts) path += "\\" + p;
  return path;
}

void CreateFolder(const std::string& path) { ksp::fs::CreateDirectory(path); }

// Deletes a folder tree below root, the folder itself last; every folder on
// the way from the root must be a folder of its own, not a link.
void DeleteFolder(const char* root, const std::string& path) {
  if (path.size() >= 1024) return;  // paths are formed in 1024 bytes
  poprov::DeleteDirectoryTree(path.c_str(), root);
}

// True when both paths name the same existing file.
bool SameFile(const std::string& a, const std::string& b) {
  const uint32_t error = ksp::GetLastError();
  const bool same = ksp::fs::IsSameFile(a, b);
  ksp::SetLastError(error);
  return same;
}

// The folders of one postoffice follow its records: an Add creates folders
// only for a record the provider stored, and a Remove deletes them only for
// records it removed. Between the provider's answer and the folder work
// another call (of this process or of another on this server) could change
// the records again, and a removal's deletion would then take a new record's
// folders, or an add's folders would outlive a removal that came first. So the
// provider call and its folder work run under one lock per postoffice (a named
// mutex of the server, its name from a hash of the Account folded as the
// stores compare names: two postoffices of one hash share it, which only
// orders them). A lock that cannot be had fails the call, with nothing done.
class FolderLock {
 public:
  explicit FolderLock(const std::string& account) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over the folded name
    for (unsigned char c : ks::Cp1252ToUpper(account)) hash = (hash ^ c) * 1099511628211ull;
    char name[64];
    snprintf(name, sizeof name, "KestrumPostofficeFolders-%016llx",
             static_cast<unsigned long long>(hash));
    mutex_ = ksp::UniqueHandle(ksp::CreateMutex(name));
    if (!mutex_) return;
    const ksp::WaitResult r = ksp::WaitForSingleObject(mutex_.get(), kWaitMs);
    held_ = r == ksp::WaitResult::kObject0 || r == ksp::WaitResult::kAbandoned;
  }
  ~FolderLock() {
    if (held_) ksp::ReleaseMutex(mutex_.get());
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool held() const { return held_; }

 private:
  // Longer than any provider call takes short of a failure of its own.
  static constexpr uint32_t kWaitMs = 120000;
  ksp::UniqueHandle mutex_;
  bool held_ = false;
};

// ---------------------------------------------------------------------------
// Folder work around the local calls

// Reports an add whose record was stored while a folder it needs could not be
// made; the add then fails.
void ReportMissingFolder(const char* what, const std::string& name, const std::string& folder) {
  const uint32_t error = ksp::GetLastError();
  char text[900];
  snprintf(text, sizeof text,
           "%s \"%.200s\" was stored, but its folder \"%.400s\" could not be made (error %lu); "
           "the add failed.",
           what, name.c_str(), folder.c_str(), static_cast<unsigned long>(error));
  ReportToEventLog(kEventTypeError, kEventSource, "", kEventIdGeneral, text);
}

// Makes a folder (an existing one is fine): false, reported, when it is not
// there afterwards.
bool MakeFolder(const char* what, const std::string& name, const std::string& folder) {
  CreateFolder(folder);
  if (DirectoryExists(folder.c_str())) return true;
  ReportMissingFolder(what, name, folder);
  return false;
}

// The folders of a postoffice: false (reported) when one of them is not there
// afterwards. Folder work that is skipped (a name or a root that cannot hold
// folders) counts as done.
bool CreatePostofficeFolders(const std::string& account) {
  if (!IsSafeName(account)) return true;
  constexpr const char* kWhat = "The postoffice";
  if (const char* mailRoot = MailRoot()) {
    if (!MakeFolder(kWhat, account, Join(mailRoot, {account})) ||
        !MakeFolder(kWhat, account, Join(mailRoot, {account, "MAILROOT"})))
      return false;
  }
  const char* configDir = ConfigDir();
  if (!configDir) return true;
  std::string folder = Join(configDir, {"POSTOFFICES", account});
  if (!MakeFolder(kWhat, account, Join(configDir, {"POSTOFFICES"})) ||
      !MakeFolder(kWhat, account, folder))
    return false;
  std::string templ = Join(configDir, {"POSTOFFICES", "DEFAULT.KSD"});
  std::string copy = folder + "\\DEFAULT.KSD";
  // The postoffice's own template, once there, is never replaced by the global one.
  if (!SameFile(templ, copy)) ksp::fs::CopyFile(templ, copy, true);
  for (const char* sub : {"ANNOTATIONS", "GROUPS", "LISTS", "RULES", "MAILBOXES"})
    if (!MakeFolder(kWhat, account, folder + "\\" + sub)) return false;
  return true;
}

void DeletePostofficeFolders(const std::string& account) {
  if (account.empty()) return;
  if (!IsSafeName(account)) {
    ReportSkippedRemoval("the postoffice", account);
    return;
  }
  if (const char* mailRoot = MailRoot()) DeleteFolder(mailRoot, Join(mailRoot, {account}));
  if (const char* configDir = ConfigDir())
    DeleteFolder(configDir, Join(configDir, {"POSTOFFICES", account}));
}

// The folder and Inbox of a mailbox just stored. The postoffice's own folders
// may be missing (its record added by another server with a mail root of its
// own, or its add stopped between the record and the folders): they are made
// first, as the postoffice's add makes them. False (reported) when the
// mailbox's folders are not there afterwards.
bool CreateMailboxFolders(const std::string& po, const std::string& mb) {
  if (!IsSafeName(po) || !IsSafeName(mb)) return true;
  const char* mailRoot = MailRoot();
  if (!mailRoot) return true;
  if (!DirectoryExists(Join(mailRoot, {po, "MAILROOT"}).c_str()) && !CreatePostofficeFolders(po))
    return false;
  std::string folder = Join(mailRoot, {po, "MAILROOT", mb});
  std::string inbox = folder + "\\Inbox";
  const std::string name = po + "/" + mb;
  if (!MakeFolder("The mailbox", name, folder)) return false;
  if (DirectoryExists(inbox.c_str())) return true;  // an existing Inbox keeps its content
  if (!MakeFolder("The mailbox", name, inbox)) return false;
  const char* configDir = ConfigDir();
  if (!configDir) return true;
  std::string templ = Join(configDir, {"POSTOFFICES", po, "DEFAULT.KSD"});
  poprov::CopyWelcomeMessage(templ.c_str(), (inbox + "\\DEFAULT.KSD").c_str());
  return true;
}

void DeleteMailboxFolders(const std::string& po, const std::string& mb) {
  if (mb.empty()) return;
  if (!IsSafeName(po) || !IsSafeName(mb)) {
    ReportSkippedRemoval("the mailbox", po + "/" + mb);
    return;
  }
  if (const char* mailRoot = MailRoot())
    DeleteFolder(mailRoot, Join(mailRoot, {po, "MAILROOT", mb}));
  if (const char* configDir = ConfigDir()) {
    DeleteFolder(configDir, Join(configDir, {"POSTOFFICES", po, "MAILBOXES", mb}));
    ksp::fs::DeleteFile(Join(configDir, {"POSTOFFICES", po, "MAILBOXES", mb + ".SYS"}));
  }
}

// ---------------------------------------------------------------------------
// Forwarding

template <typename Record>
using RecordFn = int (*)(Record*);
using RecordPositionFn = int (*)(MailboxRecord*, int32_t*);

// ---------------------------------------------------------------------------
// Mailbox sizes

enum class SizeCall { kGet, kFindFirst, kFindNext, kGetByPosition };

void DebugLine(const char* format, ...) KS_PRINTF(1, 2);
void DebugLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// Fills Size by the mode the caller left in it (the record as fetched).
void ApplySizeMode(MailboxRecord* record, int32_t mode, SizeCall call) {
  std::string po = FieldString(record->Postoffice), mb = FieldString(record->Mailbox);
  if (mode == -4) {
    record->Size = 0;
  } else if (mode == -3) {
    record->Size = poprov::ReadDirSizeCache(g_mailRoot, po.c_str(), mb.c_str());
  } else if (mode == -2 && record->SizeLimit == -1) {
    record->Size = 0;
  } else {
    if (call == SizeCall::kGet && g_debugMode == 1)
      DebugLine("INFO: Calling StoreMailboxGetSize for Mailbox (%s/%s)\n", po.c_str(), mb.c_str());
    Lib_GetMailboxSize(record);
  }
}

// The local path of the mailbox get, find and get-by-position calls.
int SizedMailboxLocal(SizeCall call, const char* name, MailboxRecord* record, int32_t* position) {
  if (!g_forward.binding().ProviderLibrary()) return 0;
  if (call == SizeCall::kGet && FieldString(record->Postoffice).empty()) return 0;
  void* fn = g_forward.binding().Function(name);
  if (!fn) {
    if (call == SizeCall::kGet) record->Size = 0;
    return 0;
  }
  int32_t mode = record->Size;
  int result;
  if (call == SizeCall::kGetByPosition)
    result = reinterpret_cast<RecordPositionFn>(fn)(record, position);
  else
    result = reinterpret_cast<RecordFn<MailboxRecord>>(fn)(record);

  if (result == 1 && g_debugMode == 1) {
    if (call == SizeCall::kFindFirst)
      DebugLine("INFO: MailboxFindFirst returned Mailbox (%d/%d)\n", mode, record->SizeLimit);
    else if (call == SizeCall::kFindNext)
      DebugLine("INFO: MailboxFindNext returned Mailbox (%d/%d) (%ld/%ld)\n", mode,
                record->SizeLimit, static_cast<long>(mode), static_cast<long>(record->SizeLimit));
  }
  if (result != 1) {
    if (call == SizeCall::kGet && g_debugMode == 1)
      DebugLine("INFO: MailboxGet returned Mailbox (%s/%s)\n",
                FieldString(record->Postoffice).c_str(), FieldString(record->Mailbox).c_str());
    record->Size = 0;
    return result;
  }
  ApplySizeMode(record, mode, call);
  return result;
}

int SizedMailboxCall(SizeCall call, const char* name, MailboxRecord* record, int32_t* position) {
  auto local = [&] { return SizedMailboxLocal(call, name, record, position); };
  if (call == SizeCall::kGetByPosition) return g_forward.RecordAt(name, record, position, local);
  return g_forward.Record(name, record, local);
}

// ---------------------------------------------------------------------------
// Start-up and shut-down

// Reads the settings and starts the message store library: false, with
// nothing started, when the settings' hive could not be read (an empty mail
// root would silently stop the folder work that keeps folders and records in
// step).
bool PostofficeModuleInit() {
  const uint64_t faults = ks::RegistryFaultCount();
  if (!ReadLocalMachineString(kConnectorKey, ks::kVarMailRootDirectory, g_mailRoot,
                              sizeof g_mailRoot))
    g_mailRoot[0] = '\0';
  if (!ReadLocalMachineString(ks::kProductRoot, ks::kVarConfigurationDirectory, g_configDir,
                              sizeof g_configDir))
    g_configDir[0] = '\0';
  int32_t debug = 0;
  g_debugMode = ReadLocalMachineDword(ks::kProductRoot, kVarConsoleDebugMode, &debug)
                    ? debug
                    : kDefConsoleDebugMode;
  if (ks::RegistryFaultCount() != faults) {
    ks::ReportUnreadableSettings("The postoffice provider's settings", ks::LastRegistryFault(),
                                 "The module was not loaded.");
    return false;
  }
  Lib_StoreLibrary_Init();
  return true;
}

void PostofficeModuleTerm() {
  ks::CloseRemoteConnection();
  Lib_StoreLibrary_UnInit();
}

int PoprovEntry(ksp::Module, uint32_t reason, void* reserved) {
  switch (reason) {
    case ksp::kProcessAttach:
      g_forward.Attach();
      // A refused attach gets its detach, which frees what was loaded.
      return PostofficeModuleInit() ? 1 : 0;
    case ksp::kProcessDetach:
      // At process exit (reserved non-null) nothing is closed or freed: the
      // system does it, and static destructors may already have run.
      if (reserved != nullptr) return 1;
      PostofficeModuleTerm();
      g_forward.Detach();
      return 1;
    default:
      return 1;
  }
}

}  // namespace

KS_MODULE_ENTRY(PoprovEntry);

// ---------------------------------------------------------------------------
// Exports. No exception leaves them: anything unexpected gives 0.

KS_EXPORT int PostofficeAdd(PostofficeRecord* record) {
  KS_EXPORT_BODY(0, {
    if (!record) return 0;
    std::string account = FieldString(record->Account);
    if (IsUnsafeName(account)) return 0;  // its folders could not exist
    return g_forward.Record("PostofficeAdd", record, [&] {
      const FolderLock lock(account);
      if (!lock.held()) return 0;
      int result = g_forward.CallProvider("PostofficeAdd", record);
      // A postoffice without its folders cannot take mailboxes: no 1 without them.
      if (result == 1 && !CreatePostofficeFolders(account)) return 0;
      return result;
    });
  })
}

KS_EXPORT int PostofficeGet(PostofficeRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("PostofficeGet", record);)
}

KS_EXPORT int PostofficeEdit(PostofficeRecord* match, PostofficeRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Edit("PostofficeEdit", match, record);)
}

KS_EXPORT int PostofficeRemove(PostofficeRecord* record) {
  KS_EXPORT_BODY(0, {
    if (!record) return 0;
    const std::string account = FieldString(record->Account);
    if (EndsInBlank(account) || ReadsAsAny(account)) return 0;
    return g_forward.Record("PostofficeRemove", record, [&] {
      const FolderLock lock(account);
      if (!lock.held()) return 0;
      int result = g_forward.CallProvider("PostofficeRemove", record);
      if (result == 1) DeletePostofficeFolders(FieldString(record->Account));
      return result;
    });
  })
}

KS_EXPORT int PostofficeFindFirst(PostofficeRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("PostofficeFindFirst", record);)
}

KS_EXPORT int PostofficeFindNext(PostofficeRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("PostofficeFindNext", record);)
}

KS_EXPORT int MailboxAdd(MailboxRecord* record) {
  KS_EXPORT_BODY(0, {
    if (!record) return 0;
    poprov::NormaliseRedirectAddress(record->RedirectAddress, sizeof record->RedirectAddress);
    std::string po = FieldString(record->Postoffice), mb = FieldString(record->Mailbox);
    if (po.empty()) return 0;
    if (IsUnsafeName(po) || IsUnsafeName(mb)) return 0;  // its folders could not exist
    return g_forward.Record("MailboxAdd", record, [&] {
      const FolderLock lock(po);
      if (!lock.held()) return 0;
      int result = g_forward.CallProvider("MailboxAdd", record);
      // A mailbox without its folder cannot take mail: no 1 without it.
      if (result == 1 &&
          !CreateMailboxFolders(FieldString(record->Postoffice), FieldString(record->Mailbox)))
        return 0;
      return result;
    });
  })
}

KS_EXPORT int MailboxGet_Ex(MailboxRecord* record, int32_t) {
  KS_EXPORT_BODY(0, return SizedMailboxCall(SizeCall::kGet, "MailboxGet", record, nullptr);)
}

KS_EXPORT int MailboxGet(MailboxRecord* record) {
  KS_EXPORT_BODY(0, return MailboxGet_Ex(record, 0);)
}

KS_EXPORT int MailboxEdit(MailboxRecord* match, MailboxRecord* record) {
  KS_EXPORT_BODY(0, {
    if (!match || !record) return 0;
    poprov::NormaliseRedirectAddress(record->RedirectAddress, sizeof record->RedirectAddress);
    return g_forward.Edit("MailboxEdit", match, record);
  })
}

KS_EXPORT int MailboxRemove(MailboxRecord* record) {
  KS_EXPORT_BODY(0, {
    if (!record) return 0;
    for (const std::string& name : {FieldString(record->Postoffice), FieldString(record->Mailbox)})
      if (EndsInBlank(name) || ReadsAsAny(name)) return 0;
    return g_forward.Record("MailboxRemove", record, [&] {
      std::string po = FieldString(record->Postoffice), mb = FieldString(record->Mailbox);
      const FolderLock lock(po);
      if (!lock.held()) return 0;
      Lib_RemoveMailboxShares(mb.c_str(), po.c_str());  // first, whatever the provider does
      int result = g_forward.CallProvider("MailboxRemove", record);
      if (result == 1) DeleteMailboxFolders(po, mb);
      return result;
    });
  })
}

KS_EXPORT int MailboxFindFirst_Ex(MailboxRecord* record, int32_t) {
  KS_EXPORT_BODY(
      0, return SizedMailboxCall(SizeCall::kFindFirst, "MailboxFindFirst", record, nullptr);)
}

KS_EXPORT int MailboxFindNext_Ex(MailboxRecord* record, int32_t) {
  KS_EXPORT_BODY(0,
                 return SizedMailboxCall(SizeCall::kFindNext, "MailboxFindNext", record, nullptr);)
}

KS_EXPORT int MailboxFindFirst(MailboxRecord* record) {
  KS_EXPORT_BODY(0, return MailboxFindFirst_Ex(record, 0);)
}

KS_EXPORT int MailboxFindNext(MailboxRecord* record) {
  KS_EXPORT_BODY(0, return MailboxFindNext_Ex(record, 0);)
}

KS_EXPORT int GroupAdd(GroupRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("GroupAdd", record);)
}
KS_EXPORT int GroupEdit(GroupRecord* match, GroupRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Edit("GroupEdit", match, record);)
}
KS_EXPORT int GroupRemove(GroupRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("GroupRemove", record);)
}
KS_EXPORT int GroupGet(GroupRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("GroupGet", record);)
}
KS_EXPORT int GroupFindFirst(GroupRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("GroupFindFirst", record);)
}
KS_EXPORT int GroupFindNext(GroupRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("GroupFindNext", record);)
}

KS_EXPORT int GroupMemberAdd(GroupMemberRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("GroupMemberAdd", record);)
}
KS_EXPORT int GroupMemberEdit(GroupMemberRecord* match, GroupMemberRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Edit("GroupMemberEdit", match, record);)
}
KS_EXPORT int GroupMemberRemove(GroupMemberRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("GroupMemberRemove", record);)
}
KS_EXPORT int GroupMemberGet(GroupMemberRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("GroupMemberGet", record);)
}
KS_EXPORT int GroupMemberFindFirst(GroupMemberRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("GroupMemberFindFirst", record);)
}
KS_EXPORT int GroupMemberFindNext(GroupMemberRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Record("GroupMemberFindNext", record);)
}

KS_EXPORT int GroupMemberGetLastError() { KS_EXPORT_BODY(0, return 0;) }

KS_EXPORT int SetCurrentHost(const char* host) {
  KS_EXPORT_BODY(0, return ks::SetCurrentHost(host);)
}

KS_EXPORT int PostofficeSetPosition(int32_t* position) {
  KS_EXPORT_BODY(0, return g_forward.Position("PostofficeSetPosition", position);)
}
KS_EXPORT int PostofficeGetLength(PostofficeRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Length("PostofficeGetLength", record);)
}
KS_EXPORT int MailboxSetPosition(int32_t* position) {
  KS_EXPORT_BODY(0, return g_forward.Position("MailboxSetPosition", position);)
}
KS_EXPORT int MailboxGetLength(MailboxRecord* record) {
  KS_EXPORT_BODY(0, return g_forward.Length("MailboxGetLength", record);)
}

KS_EXPORT int MailboxGetByPosition(MailboxRecord* record, int32_t* position) {
  KS_EXPORT_BODY(0, {
    if (!position) return 0;
    return SizedMailboxCall(SizeCall::kGetByPosition, "MailboxGetByPosition", record, position);
  })
}

KS_EXPORT int SetLoggingFunction(void* context, void* callback, void* user1, void* user2) {
  KS_EXPORT_BODY(0, return g_forward.binding().SetLoggingFunction(context, callback, user1, user2);)
}

KS_EXPORT int SelectProvider(const char* name) {
  KS_EXPORT_BODY(0, {
    g_forward.binding().Select(name);
    return 1;
  })
}
