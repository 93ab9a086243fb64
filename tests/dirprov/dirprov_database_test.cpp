// dirprov over dirdbprov on a scratch database of the MariaDB test server: the
// record calls, the change marker and the entry API keep the directory table.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "ks/records_directory.h"
#include "ks_test_db.h"
#include "ks_test_env.h"
#include "ks_test_records.h"
#include "ks_test_registry.h"
#include "ksp/error.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace {

namespace fs = std::filesystem;

constexpr char kRoot[] = KS_PRODUCT_ROOT_64;
constexpr char kProviderKey[] = KS_PRODUCT_ROOT_64 "\\Providers\\Directory";
constexpr char kSinks[] = KS_PRODUCT_ROOT_64 "\\Providers\\Directory\\Sinks";
// Expected whole content of a postoffice's _index.mod once a directory change has marked it; see
// Marker below.
constexpr char kMarker[] = "<BASEELEMENT><ACTION>1</ACTION></BASELEMENT>";

// Every registry key the fixture writes is opened through the kstest registry under the local
// machine hive.
ksp::reg::Key Key(const std::string& path) { return kstest::reg::LocalMachineKey(path); }

using kstest::Put;

class DirprovDatabase : public ::testing::Test {
 protected:
  // Order matters: the scratch database must exist before its connection string is stored. The
  // registry keys and environment variables are all in place before dirprov.so is loaded last.
  void SetUp() override {
    KS_REQUIRE_DB();
    db = std::make_unique<kstest::db::ScratchDatabase>(env);
    ASSERT_TRUE(db->ok());
    app64 = env.path("app64");
    mail = env.path("mail");
    fs::create_directories(app64);
    fs::create_directories(mail);
    // Each built library is linked into app64 under its own file name, so the provider and the VCF
    // sink are found in the test's private directory tree.
    for (const char* built : {"lib64/dirprov.so", "lib64/dirdbprov.so", "lib64/optprov.so",
                              "tests/dirsink-modules/vcfsink.so"}) {
      fs::path target = kstest::BuildDir() + "/" + built;
      fs::create_symlink(target, fs::path(app64) / target.filename());
    }
    Key(kRoot).SetString("Application Directory", env.path("app"));
    Key(kRoot).SetString("Mail Root", mail);
    Key(kProviderKey).SetString("Current Provider", "MySQL");
    Key(std::string(kProviderKey) + "\\MySQL").SetString("Provider DLL", "dirdbprov.dll");
    Key(std::string(kProviderKey) + "\\MySQL").SetString("Data Source", db->connectionString());
    // With sinks enabled, created entries also appear as files under sinks/VCF, the directory
    // named by KESTRUM_DIRSINK_DIR; ADeleteThatNamesNoEntryDeletesNothing counts them there.
    Key(kSinks).SetDword("Sinks Enabled", 1);
    Key(std::string(kSinks) + "\\VCF").SetString("Library", "vcfsink.so");
    setenv("KESTRUM_DIRSINK_DIR", env.path("sinks").c_str(), 1);
    setenv("KESTRUM_OPTIONS_FILE", env.path("options.txt").c_str(), 1);
    module = ksp::LoadLibrary(app64 + "/dirprov.so");
    ASSERT_NE(nullptr, module) << ksp::GetLastError();
  }
  // SetUp can stop early (database skip or failed assert) with module still null, so it is freed
  // only when it was loaded.
  void TearDown() override {
    if (module) ksp::FreeLibrary(module);
  }
  // Argument types are deduced from the call site, so each argument must already have the type the
  // export takes; that is why the tests pass a typed `const char* none` rather than a bare
  // nullptr. A missing export records a failure and returns -999, a value no export under test
  // returns.
  template <typename... A>
  int Call(const char* name, A... args) {
    auto fn = reinterpret_cast<int (*)(A...)>(ksp::GetProcAddress(module, name));
    EXPECT_NE(nullptr, fn) << name;
    return fn ? fn(args...) : -999;
  }
  std::string Marker(const std::string& account) {
    std::string p = mail + "/" + account + "/VCFROOT/_index.mod";
    return fs::exists(p) ? kstest::ReadFile(p) : "<none>";
  }

  kstest::TestEnv env;
  std::unique_ptr<kstest::db::ScratchDatabase> db;
  std::string app64, mail;
  ksp::Module module = nullptr;
};

// Value-initialised, so every field not given here is zero; callers then set EntryType to -1 for
// lookups.
DirectoryRecord Entry(const std::string& id, const std::string& account, const std::string& name,
                      const std::string& mail) {
  DirectoryRecord r{};
  Put(r.DirectoryEntryID, id);
  Put(r.Account, account);
  Put(r.DisplayName, name);
  Put(r.MailAddress, mail);
  return r;
}

TEST_F(DirprovDatabase, RecordCallsKeepTheTableAndMarkThePostoffice) {
  DirectoryRecord ann = Entry("ann.VCF", "SALES", "Ann", "ann@example.com");
  DirectoryRecord bob = Entry("bob.VCF", "SALES", "Bob", "[SMTP:bob@example.com]");
  // Both adds are for SALES, so its marker must exist afterwards.
  ASSERT_EQ(1, Call("DirectoryAdd", &ann));
  ASSERT_EQ(1, Call("DirectoryAdd", &bob));
  EXPECT_EQ(kMarker, Marker("SALES"));

  DirectoryRecord get = Entry("ann.VCF", "", "", "");
  get.EntryType = -1;
  ASSERT_EQ(1, Call("DirectoryGet", &get));
  EXPECT_STREQ("[SMTP:ann@example.com]", get.MailAddress);  // wrapped on the way in

  std::vector<std::string> names;
  DirectoryRecord find = Entry("", "SALES", "", "");
  find.EntryType = -1;
  // Walks the matches with FindFirst then FindNext until a call returns other than 1; Ann and Bob
  // come back in that order.
  for (int more = Call("DirectoryFindFirst", &find); more == 1;
       more = Call("DirectoryFindNext", &find))
    names.push_back(find.DisplayName);
  EXPECT_EQ((std::vector<std::string>{"Ann", "Bob"}), names);

  // The database provider exports its position calls under other names.
  int32_t position = 1;
  EXPECT_EQ(0, Call("SetPosition", &position));
  EXPECT_EQ(0, Call("GetLength", &find));

  // An edit moving Bob to SUPPORT marks SALES, the postoffice he had.
  fs::remove(mail + "/SALES/VCFROOT/_index.mod");
  DirectoryRecord match = Entry("bob.VCF", "SALES", "", "");
  match.EntryType = -1;
  DirectoryRecord moved = Entry("bob.VCF", "SUPPORT", "Bob", "bob@example.com");
  EXPECT_EQ(1, Call("DirectoryEdit", &match, &moved));
  // The remove above means a fresh marker can only come from this edit, and SUPPORT stays without
  // one.
  EXPECT_EQ(kMarker, Marker("SALES"));
  EXPECT_EQ("<none>", Marker("SUPPORT"));

  DirectoryRecord gone = Entry("bob.VCF", "SUPPORT", "", "");
  gone.EntryType = -1;
  // Removal marks the postoffice the row had, SUPPORT, and a later Get for the same id finds
  // nothing and returns 0.
  EXPECT_EQ(1, Call("DirectoryRemove", &gone));
  EXPECT_EQ(kMarker, Marker("SUPPORT"));
  EXPECT_EQ(0, Call("DirectoryGet", &gone));
}

TEST_F(DirprovDatabase, TheEntryApiCreatesAndDeletesRows) {
  const char* none = nullptr;
  // The first argument is a typed null pointer, so Call instantiates a `const char*` parameter for
  // it.
  Call("DirectoryEntry_SetProperty", none, "POSTOFFICE", "SALES");
  Call("DirectoryEntry_SetProperty", none, "DISPLAYNAME", "Cid");
  Call("DirectoryEntry_SetProperty", none, "EMAIL", "cid@example.com");
  ASSERT_EQ(1, Call("Directory_CreateEntry"));
  DirectoryRecord find = Entry("", "SALES", "Cid", "");
  find.EntryType = -1;
  ASSERT_EQ(1, Call("DirectoryGet", &find));
  EXPECT_EQ(36u, std::strlen(find.DirectoryEntryID));
  EXPECT_EQ(0, std::string(find.DirectoryLocatorID).rfind("VCF://", 0));

  // Clearing the entry before filtering means Directory_GetEntry loads the row from the filter
  // alone.
  ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
  Call("Directory_SetFilterProperty", "DIRECTORYID",
       static_cast<const char*>(find.DirectoryEntryID));
  Call("Directory_SetFilterProperty", "POSTOFFICE", "SALES");
  ASSERT_EQ(1, Call("Directory_GetEntry"));
  EXPECT_EQ(1, Call("Directory_DeleteEntry"));
  EXPECT_EQ(0, Call("DirectoryGet", &find));
}

// A delete deletes the one entry its filter names by id or locator. An id or
// locator the database reads as any value ("(Nil)" in any case, blanks it
// ignores at the end) names none, and a pattern names only itself: such a
// delete removes no row and no sink entry, with or without a postoffice in
// the filter.
TEST_F(DirprovDatabase, ADeleteThatNamesNoEntryDeletesNothing) {
  // Four entries are made, three in SALES and one in HR. Each is created from a cleared entry so
  // no property carries over.
  const char* none = nullptr;
  for (const auto& [postoffice, name] : {std::pair{"SALES", "Ann"}, std::pair{"SALES", "Bob"},
                                         std::pair{"SALES", "Cid"}, std::pair{"HR", "Dan"}}) {
    ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
    Call("DirectoryEntry_SetProperty", none, "POSTOFFICE", postoffice);
    Call("DirectoryEntry_SetProperty", none, "DISPLAYNAME", name);
    ASSERT_EQ(1, Call("Directory_CreateEntry"));
  }
  // Counts rows in every postoffice, since the zeroed record sets no account or name.
  auto rows = [&] {
    int n = 0;
    DirectoryRecord find{};
    find.EntryType = -1;
    for (int more = Call("DirectoryFindFirst", &find); more == 1;
         more = Call("DirectoryFindNext", &find))
      ++n;
    return n;
  };
  const fs::path sinks = env.path("sinks/VCF");
  // Each created entry adds one file here, so both counts start at 4.
  auto entries = [&] { return std::distance(fs::directory_iterator(sinks), {}); };
  ASSERT_EQ(4, rows());
  ASSERT_EQ(4, entries());
  struct Case {
    const char* property;
    const char* value;
    const char* postoffice;  // "" none
  } cases[] = {
      {"DIRECTORYID", "(Nil)", "SALES"},
      {"DIRECTORYID", "(Nil)", ""},
      {"DIRECTORYID", "(nil)", "SALES"},
      {"KS_ITEM_ID", "(NIL)  ", ""},
      {"DIRECTORYID", "   ", "SALES"},
      {"DLID", "(Nil)", "SALES"},
      {"DLID", "(nIL) ", ""},
      {"DIRECTORYID", "*", "SALES"},
      {"DIRECTORYID", "%", ""},
  };
  // The filter is cleared each time so the previous case's id or postoffice cannot take part.
  // After each delete, both counts must still be 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.property) + "=" + c.value + " " + c.postoffice);
    ASSERT_EQ(1, Call("Directory_ClearFilter"));
    Call("Directory_SetFilterProperty", c.property, c.value);
    // An empty postoffice means the filter holds only the id or locator.
    if (*c.postoffice) Call("Directory_SetFilterProperty", "POSTOFFICE", c.postoffice);
    EXPECT_EQ(0, Call("Directory_DeleteEntry"));
    EXPECT_EQ(4, rows());
    EXPECT_EQ(4, entries());
  }
}

// The database reports an edit that matched no row as done. A commit for an
// entry the table does not hold (read with a filter that found nothing, so the
// thread has a new locator no row names) edits nothing and gives 0; one for
// the row read gives 1.
TEST_F(DirprovDatabase, ACommitThatEditsNoRowGivesZero) {
  const char* none = nullptr;
  ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
  Call("DirectoryEntry_SetProperty", none, "POSTOFFICE", "SALES");
  Call("DirectoryEntry_SetProperty", none, "DIRECTORYID", "ann.VCF");
  Call("DirectoryEntry_SetProperty", none, "DISPLAYNAME", "Ann");
  ASSERT_EQ(1, Call("Directory_CreateEntry"));
  // The failing id runs first. GetEntry finding nothing gives 0, and the commit then also gives 0;
  // ann.VCF gives 1 for both calls.
  for (const auto& [id, result] : {std::pair{"nobody.VCF", 0}, std::pair{"ann.VCF", 1}}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(1, Call("Directory_ClearFilter"));
    Call("Directory_SetFilterProperty", "DIRECTORYID", id);
    EXPECT_EQ(result, Call("Directory_GetEntry"));
    Call("DirectoryEntry_SetProperty", none, "DISPLAYNAME", "Renamed");
    EXPECT_EQ(result, Call("DirectoryEntry_Commit"));
  }
  // The row now shows "Renamed", which the ann.VCF commit wrote.
  DirectoryRecord get{};
  Put(get.DirectoryEntryID, "ann.VCF");
  get.EntryType = -1;
  ASSERT_EQ(1, Call("DirectoryGet", &get));
  EXPECT_STREQ("Renamed", get.DisplayName);
}

}  // namespace
