// For tests and tools: potdprov.so loaded through the platform loader from the
// build tree, with its exports looked up by name.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ks/module.h"
#include "ks/records_postoffice.h"
#include "ks_test_module.h"
#include "ks_test_records.h"
#include "ks_test_registry.h"

namespace potdprov_test {

// The registry settings the module reads when it loads.
using kstest::reg::SetConfigurationDirectory;
using kstest::reg::SetProviderSetting;

// Tests pass kstest::BuildDir(), so the module is looked up in that tree's lib64 folder.
inline std::string ModulePath(const std::string& buildDir) {
  return buildDir + "/lib64/potdprov.so";
}

// Each member points into the loaded module and is set by Load under its own export name. A
// value-initialised Api, as the tests declare it, holds null pointers until Load has run.
struct Api : kstest::LoadedModule {
  using Po = int (*)(PostofficeRecord*);
  using PoEdit = int (*)(PostofficeRecord*, PostofficeRecord*);
  using Mb = int (*)(MailboxRecord*);
  using MbEdit = int (*)(MailboxRecord*, MailboxRecord*);
  using MbPos = int (*)(MailboxRecord*, int32_t*);
  using Gr = int (*)(GroupRecord*);
  using GrEdit = int (*)(GroupRecord*, GroupRecord*);
  using Gm = int (*)(GroupMemberRecord*);
  using GmEdit = int (*)(GroupMemberRecord*, GroupMemberRecord*);
  using Pos = int (*)(int32_t*);

  // Each call takes one record that is both the criteria and the output. It returns 1 or 0, except
  // GetLength, which returns a line count or -1.
  Po PostofficeAdd, PostofficeGet, PostofficeRemove, PostofficeFindFirst, PostofficeFindNext,
      PostofficeGetLength;
  PoEdit PostofficeEdit;
  // Takes a 1-based line number. The next FindNext of that kind starts after that line.
  Pos PostofficeSetPosition, MailboxSetPosition;
  Mb MailboxAdd, MailboxGet, MailboxRemove, MailboxFindFirst, MailboxFindNext, MailboxGetLength;
  MbEdit MailboxEdit;
  MbPos MailboxGetByPosition;
  Gr GroupAdd, GroupRemove, GroupGet, GroupFindFirst, GroupFindNext;
  GrEdit GroupEdit;
  Gm GroupMemberAdd, GroupMemberRemove, GroupMemberGet, GroupMemberFindFirst, GroupMemberFindNext;
  GmEdit GroupMemberEdit;

  // Loads the module; false when it or one of its exports is missing.
  bool Load(const std::string& path) {
    // If the module cannot be opened, Load returns before any export is looked up.
    if (!Open(path)) return false;
// Stringising the member's name keeps each pointer tied to the export of the same name, so a
// rename on one side shows up as a failed load.
#define POTDPROV_GET(name) Get(name, #name)
    POTDPROV_GET(PostofficeAdd);
    POTDPROV_GET(PostofficeGet);
    POTDPROV_GET(PostofficeEdit);
    POTDPROV_GET(PostofficeRemove);
    POTDPROV_GET(PostofficeFindFirst);
    POTDPROV_GET(PostofficeFindNext);
    POTDPROV_GET(PostofficeGetLength);
    POTDPROV_GET(PostofficeSetPosition);
    POTDPROV_GET(MailboxAdd);
    POTDPROV_GET(MailboxGet);
    POTDPROV_GET(MailboxEdit);
    POTDPROV_GET(MailboxRemove);
    POTDPROV_GET(MailboxFindFirst);
    POTDPROV_GET(MailboxFindNext);
    POTDPROV_GET(MailboxGetLength);
    POTDPROV_GET(MailboxSetPosition);
    POTDPROV_GET(MailboxGetByPosition);
    POTDPROV_GET(GroupAdd);
    POTDPROV_GET(GroupEdit);
    POTDPROV_GET(GroupRemove);
    POTDPROV_GET(GroupGet);
    POTDPROV_GET(GroupFindFirst);
    POTDPROV_GET(GroupFindNext);
    POTDPROV_GET(GroupMemberAdd);
    POTDPROV_GET(GroupMemberEdit);
    POTDPROV_GET(GroupMemberRemove);
    POTDPROV_GET(GroupMemberGet);
    POTDPROV_GET(GroupMemberFindFirst);
    POTDPROV_GET(GroupMemberFindNext);
#undef POTDPROV_GET
    // Every lookup is attempted before the overall result is read.
    return ok();
  }
};

// Records with their text fields filled (cut to fit).
using kstest::Put;

inline PostofficeRecord Po(const std::string& name, int32_t status, const std::string& account) {
  // Zero-initialising first leaves every byte past the copied text as NUL. So Po("", 0, "") is the
  // all-empty record.
  PostofficeRecord r{};
  Put(r.Name, name);
  r.Status = status;
  Put(r.Account, account);
  return r;
}

inline MailboxRecord Mb(const std::string& postoffice, const std::string& mailbox,
                        int32_t status = 0, int32_t sizeLimit = 0, int32_t redirectStatus = 0,
                        const std::string& redirect = "") {
  // Fields not passed stay 0 or empty, Size included. So Mb("SALES", "bob") carries only the two
  // names.
  MailboxRecord r{};
  Put(r.Postoffice, postoffice);
  Put(r.Mailbox, mailbox);
  r.Status = status;
  r.SizeLimit = sizeLimit;
  r.RedirectStatus = redirectStatus;
  Put(r.RedirectAddress, redirect);
  return r;
}

inline GroupRecord Gr(const std::string& postoffice, const std::string& recipient,
                      const std::string& file, const std::string& name, int32_t status = 0) {
  GroupRecord r{};
  Put(r.Postoffice, postoffice);
  Put(r.RecipientAddress, recipient);
  Put(r.GroupFile, file);
  Put(r.GroupName, name);
  r.GroupStatus = status;
  return r;
}

inline GroupMemberRecord Gm(const std::string& postoffice, const std::string& group,
                            const std::string& address) {
  GroupMemberRecord r{};
  Put(r.Postoffice, postoffice);
  // The group's name goes into the Mailbox field. The tests use it to pick that group's member
  // table.
  Put(r.Mailbox, group);
  Put(r.Address, address);
  return r;
}

}  // namespace potdprov_test
