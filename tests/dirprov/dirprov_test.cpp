// dirprov loaded through the platform loader as a service would: record calls
// with address wrapping and the change marker against an in-memory provider;
// sink registration and choice; the entry and property API with its sinks; the
// record calls through ksadmind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "admin_peer.h"
#include "ks/records_directory.h"
#include "ks_test_env.h"
#include "ks_test_records.h"
#include "ks_test_threads.h"
#include "ksp/fault.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace {

namespace fs = std::filesystem;
using ksp::reg::Flavour;
using ksp::reg::Hive;

constexpr char kRoot[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum";
constexpr char kProviderKey[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Providers\\Directory";
constexpr char kSinks[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Providers\\Directory\\Sinks";
constexpr char kHosts[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Administration\\Hosts\\";
constexpr char kMarker[] = "<BASEELEMENT><ACTION>1</ACTION></BASELEMENT>";
constexpr size_t kLocatorCapacity = sizeof(DirectoryRecord::DirectoryLocatorID);

ksp::reg::Key Key(const std::string& path, Hive hive = Hive::kLocalMachine) {
  return ksp::reg::Key::Create(hive, path, Flavour::k64);
}

using kstest::Put;

using kstest::Lines;

size_t Count(const std::vector<std::string>& lines, const std::string& start) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.rfind(start, 0) == 0;
  return n;
}

// One server's folders and registry, for dirprov and its provider and sinks.
struct Server {
  std::string root, hive, app64, mail;
  Server(const std::string& folder, const std::string& hivePath, bool sinks = true)
      : root(folder), hive(hivePath), app64(folder + "/app64"), mail(folder + "/mail") {
    fs::create_directories(app64);
    fs::create_directories(mail);
    for (const char* built :
         {"lib64/dirprov.so", "lib64/optprov.so", "tests/dirprov-modules/mockdir.so",
          "tests/dirprov-modules/mockdir_db.so", "tests/dirsink-modules/ldapsink.so",
          "tests/dirsink-modules/vcfsink.so"}) {
      fs::path target = kstest::BuildDir() + "/" + built;
      fs::create_symlink(target, fs::path(app64) / target.filename());
    }
    const char* saved = std::getenv("KESTRUM_REGISTRY");
    std::string keep = saved ? saved : "";
    setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
    EXPECT_EQ(ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine), 0u);
    Key(kRoot).SetString("Application Directory", folder + "/app");
    Key(kRoot).SetString("Mail Root", mail);
    Key(kProviderKey).SetString("Current Provider", "Mock");
    Key(std::string(kProviderKey) + "\\Mock").SetString("Provider DLL", "mockdir.dll");
    Key(std::string(kProviderKey) + "\\Db").SetString("Provider DLL", "mockdir_db.dll");
    if (sinks) {
      Key(kSinks).SetDword("Sinks Enabled", 1);
      Key(std::string(kSinks) + "\\LDAP")
          .SetString("Library", "ldapsink.so");  // Status missing: on
      Key(std::string(kSinks) + "\\VCF").SetString("Library", "vcfsink.so");
      Key(std::string(kSinks) + "\\VCF").SetDword("Status", 1);
      Key(std::string(kSinks) + "\\Off").SetString("Library", "vcfsink.so");
      Key(std::string(kSinks) + "\\Off").SetDword("Status", 0);
    }
    setenv("KESTRUM_REGISTRY", keep.c_str(), 1);
  }
};

class DirprovTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTRUM_MOCKDIR_JOURNAL", journal.c_str(), 1);
    setenv("KESTRUM_DIRSINK_JOURNAL", sinkJournal.c_str(), 1);
    setenv("KESTRUM_DIRSINK_DIR", env.path("sinks").c_str(), 1);
    setenv("KESTRUM_OPTIONS_FILE", options.c_str(), 1);
    unsetenv("KESTRUM_MOCKDIR_RESULT");
    kstest::WriteFile(options, "");
    setenv("KESTRUM_REGISTRY", server.hive.c_str(), 1);
  }
  void Load() {
    module = ksp::LoadLibrary(server.app64 + "/dirprov.so");
    ASSERT_NE(nullptr, module);
  }
  void TearDown() override {
    if (module) ksp::FreeLibrary(module);
  }
  template <typename R, typename... A>
  R Fn(const char* name, A... args) {
    auto fn = reinterpret_cast<R (*)(A...)>(ksp::GetProcAddress(module, name));
    EXPECT_NE(nullptr, fn) << name;
    return fn ? fn(args...) : R{};
  }
  int Call(const char* name) { return Fn<int>(name); }
  int Call(const char* name, DirectoryRecord* r) { return Fn<int>(name, r); }
  std::string Marker(const std::string& account) {
    std::string p = server.mail + (account.empty() ? "" : "/" + account) + "/VCFROOT/_index.mod";
    return fs::exists(p) ? kstest::ReadFile(p) : "<none>";
  }
  // The text of a property through the API, given back through dirprov. All
  // `length` bytes are read, as a caller copying the value would.
  std::string Property(const char* name, int* result = nullptr, int* length = nullptr,
                       std::string* bytes = nullptr) {
    char* value = nullptr;
    int len = 0;
    int r = Fn<int>("DirectoryEntry_GetProperty", static_cast<const char*>(nullptr), name, &value,
                    &len);
    if (result) *result = r;
    if (length) *length = len;
    if (r <= 0 || !value) return "<none>";
    const std::string all(value, static_cast<size_t>(len > 0 ? len : 0));
    if (bytes) *bytes = all;
    Fn<int>("DirectoryEntry_FreeProperty", value);
    return all.c_str();
  }
  // The provider's journal line of the last edit.
  std::string LastEdit() {
    const std::vector<std::string> lines = Lines(journal);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->rfind("DirectoryEdit", 0) == 0) return *it;
    return "<none>";
  }
  size_t SinkEntries(const std::string& scheme) {
    const std::string folder = env.path("sinks/" + scheme);
    if (!fs::exists(folder)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
  }
  int SetProperty(const char* name, const char* value) {
    return Fn<int>("DirectoryEntry_SetProperty", static_cast<const char*>(nullptr), name, value);
  }

  kstest::TestEnv env;
  Server server{env.path("srv"), env.path("hklm.db")};
  std::string journal = env.path("provider.log"), sinkJournal = env.path("sinks.log"),
              options = env.path("options.txt");
  ksp::Module module = nullptr;
};

DirectoryRecord Entry(const std::string& id, const std::string& account, const std::string& mail) {
  DirectoryRecord r{};
  Put(r.DirectoryEntryID, id);
  Put(r.Account, account);
  Put(r.MailAddress, mail);
  Put(r.DisplayName, "Ann");
  return r;
}

TEST_F(DirprovTest, AddressesAreWrappedAndChangesMarkTheirPostoffice) {
  Load();
  struct Case {
    std::string mail, sent;
  } cases[] = {
      {"ann@example.com", "[SMTP:ann@example.com]"},
      {"[X400:c=us]", "[X400:c=us]"},
      {"", ""},
      {"SMTP:ann@example.com", "[SMTP:SMTP:ann@example.com]"},
      {std::string(1014, 'a'), "[SMTP:" + std::string(1014, 'a') + "]"},
      {std::string(1015, 'a'), std::string(1015, 'a')},
  };
  for (const Case& c : cases) {
    DirectoryRecord r = Entry("id", "SALES", c.mail);
    EXPECT_EQ(1, Call("DirectoryAdd", &r));
    EXPECT_EQ(c.sent, std::string(r.MailAddress)) << c.mail.substr(0, 40);
  }
  EXPECT_EQ(kMarker, Marker("SALES"));
  EXPECT_EQ(44u, Marker("SALES").size());

  // An edit that moves an entry marks the postoffice it had.
  DirectoryRecord match = Entry("id", "SUPPORT", ""), moved = Entry("id", "HR", "x@y");
  match.EntryType = -1;
  Fn<int>("DirectoryEdit", &match, &moved);
  EXPECT_EQ("<none>", Marker("SUPPORT"));  // no row of SUPPORT: result 0, no marker
  DirectoryRecord fromSales = Entry("id", "SALES", "");
  fromSales.EntryType = -1;
  fs::remove(server.mail + "/SALES/VCFROOT/_index.mod");
  EXPECT_EQ(1, Fn<int>("DirectoryEdit", &fromSales, &moved));
  EXPECT_EQ(kMarker, Marker("SALES"));
  EXPECT_EQ("<none>", Marker("HR"));

  // An empty postoffice marks the mail root's own VCFROOT; one that is no
  // folder name marks nothing.
  DirectoryRecord none = Entry("x", "", "a@b");
  EXPECT_EQ(1, Call("DirectoryAdd", &none));
  EXPECT_EQ(kMarker, Marker(""));
  DirectoryRecord evil = Entry("x", "../../outside", "a@b");
  EXPECT_EQ(1, Call("DirectoryAdd", &evil));
  EXPECT_FALSE(fs::exists(env.path("outside")));
  EXPECT_FALSE(fs::exists(server.root + "/outside"));

  // A FIFO in the marker's place (no reader would ever come) is no marker:
  // the change is made and the call returns at once.
  const std::string fifo = server.mail + "/FIFO/VCFROOT/_index.mod";
  fs::create_directories(server.mail + "/FIFO/VCFROOT");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  DirectoryRecord intoFifo = Entry("f", "FIFO", "a@b");
  EXPECT_EQ(1, Call("DirectoryAdd", &intoFifo));
  EXPECT_TRUE(fs::is_fifo(fifo));

  // Get writes no marker.
  fs::remove(server.mail + "/SALES/VCFROOT/_index.mod");
  DirectoryRecord get = Entry("id", "SALES", "");
  get.EntryType = -1;
  Call("DirectoryGet", &get);
  EXPECT_EQ("<none>", Marker("SALES"));
}

TEST_F(DirprovTest, ProviderResultsAndNamesItDoesNotExport) {
  Load();
  setenv("KESTRUM_MOCKDIR_RESULT", "0", 1);
  DirectoryRecord r = Entry("id", "SALES", "a@b");
  EXPECT_EQ(0, Call("DirectoryAdd", &r));
  EXPECT_EQ("<none>", Marker("SALES"));
  setenv("KESTRUM_MOCKDIR_RESULT", "-1", 1);
  EXPECT_EQ(-1, Call("DirectoryRemove", &r));
  EXPECT_EQ(kMarker, Marker("SALES"));  // not 0: marked
  unsetenv("KESTRUM_MOCKDIR_RESULT");

  int32_t position = 3;
  EXPECT_EQ(1, Fn<int>("SetPosition", &position));
  EXPECT_EQ(1, Fn<int>("SelectProvider", "Db"));  // exports DirectorySetPosition instead
  EXPECT_EQ(0, Fn<int>("SetPosition", &position));
  EXPECT_EQ(0, Call("GetLength", &r));
  EXPECT_EQ(1, Call("DirectoryFindClose", &r));
  EXPECT_EQ(0, Call("DirectoryGetLastError"));
}

TEST_F(DirprovTest, SinksAreChosenByLocatorProtocolAndOption) {
  Load();
  // "<PROTOCOL>VCF</PROTOCOL>" with no locator uses VCF whatever the thread's
  // protocol (the VCF sink has no such entry, so the open fails).
  kstest::WriteFile(options, "1\tSALES\tDefaultDirectorySink\tldap\n");
  ASSERT_EQ(0, Fn<int>("Directory_SetFilterProperty", "POSTOFFICE", "SALES"));
  EXPECT_EQ(0, Fn<int>("Directory_OpenEntry", "", "<PROTOCOL>VCF</PROTOCOL>"));
  EXPECT_EQ(1u, Count(Lines(sinkJournal), "VCF Directory_OpenEntry"));

  // Without locator or protocol text, the postoffice's option decides, in any
  // letter case, and the choice stays the thread's protocol.
  char locator[2048] = {};
  EXPECT_EQ(1, Fn<int>("Generate_DirectoryLocatorID", locator, "<DISPLAYNAME>x</DISPLAYNAME>"));
  EXPECT_EQ(0u, std::string(locator).rfind("LDAP://", 0)) << locator;
  EXPECT_EQ(1u, Count(Lines(sinkJournal), "LDAP Generate_DirectoryLocatorID"));

  // Once the thread has a locator, its scheme chooses the sink.
  EXPECT_EQ(0, Fn<int>("Directory_OpenEntry", "", "<PROTOCOL>VCF</PROTOCOL>"));
  EXPECT_EQ(1u, Count(Lines(sinkJournal), "LDAP Directory_OpenEntry"));

  // A lower-case scheme finds no sink ("LDAP" is registered), and "Off" with
  // Status 0 is not registered at all.
  EXPECT_EQ(0, Fn<int>("Directory_OpenEntry", "ldap://0123", ""));
  EXPECT_EQ(0, Fn<int>("Directory_OpenEntry", "Off://0123", ""));
  EXPECT_EQ(0u, Count(Lines(sinkJournal), "Off"));
  EXPECT_EQ(1, Fn<int>("Directory_SinkFindClose"));  // none found: nothing to close
}

TEST_F(DirprovTest, EntriesAreCreatedReadCommittedAndDeletedThroughTheirSink) {
  Load();
  // No entry is open in the sink yet: the sink refuses, the values stay pending.
  EXPECT_EQ(0, SetProperty("DISPLAYNAME", "Ann Smith"));
  SetProperty("POSTOFFICE", "SALES");
  SetProperty("EMAIL", "ann@example.com");
  SetProperty("PROTOCOL", "VCF");
  EXPECT_EQ(1, Call("Directory_CreateEntry"));
  std::vector<std::string> calls = Lines(journal);
  ASSERT_FALSE(calls.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(calls.back(), m,
                                std::regex("^DirectoryAdd ID=([0-9A-F]{32}\\.VCF);Name=Ann Smith;"
                                           "Account=SALES;Type=0;DLID=(VCF://[0-9A-F]{32});"
                                           "Mail=\\[SMTP:ann@example.com\\]$")))
      << calls.back();
  const std::string id = m[1], dlid = m[2];
  EXPECT_EQ(kMarker, Marker("SALES"));

  // Read it back: built-in properties come from the record, others from the sink.
  ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
  Fn<int>("Directory_SetFilterProperty", "DIRECTORYID", id.c_str());
  EXPECT_EQ(1, Call("Directory_GetEntry"));
  int r = 0, length = 0;
  EXPECT_EQ("ann@example.com", Property("EMAIL", &r, &length));
  EXPECT_EQ(2, r);
  EXPECT_EQ(16, length);
  // The address type reports the whole address's length + 1, and its buffer
  // is that long, zero-filled after the value.
  std::string bytes;
  EXPECT_EQ("SMTP", Property("PR_ADDRTYPE", &r, &length, &bytes));
  EXPECT_EQ(23, length);
  EXPECT_EQ(std::string("SMTP") + std::string(19, '\0'), bytes);
  EXPECT_EQ(dlid, Property("DLID"));
  EXPECT_EQ("Ann Smith", Property("DISPLAYNAME", &r));
  EXPECT_EQ("SALES", Property("POSTOFFICE"));  // a sink property

  // A commit after a display-name change updates the row found by id and locator.
  ASSERT_EQ(1, SetProperty("DISPLAYNAME", "Ann Jones"));
  EXPECT_EQ(1, Call("DirectoryEntry_Commit"));
  EXPECT_NE(std::string::npos, LastEdit().find("-> ID=" + id + ";Name=Ann Jones;"));
  EXPECT_NE(std::string::npos,
            kstest::ReadFile(env.path("sinks/VCF/" + dlid.substr(6))).find("Ann Jones"));

  // Find walks the table with the commit's match record as filter.
  EXPECT_EQ(1, Call("Directory_FindFirstEntry"));
  EXPECT_EQ(0, Call("Directory_FindNextEntry"));
  EXPECT_EQ(1, Call("Directory_FindClose"));

  // Delete removes the sink's entry and the row.
  EXPECT_EQ(1, Call("Directory_DeleteEntry"));
  EXPECT_FALSE(fs::exists(env.path("sinks/VCF/" + dlid.substr(6))));
  EXPECT_EQ(0u, Count(Lines(sinkJournal), "VCF FOREIGN FREE"));
}

TEST_F(DirprovTest, PropertiesAndFiltersFollowTheirRules) {
  Load();
  SetProperty("PROTOCOL", "VCF");
  int r = 0;
  SetProperty("DISPLAYNAME", "x");
  EXPECT_EQ("x", Property("DISPLAYNAME", &r));  // from the record, allocated by the sink
  EXPECT_EQ(2, r);
  EXPECT_EQ(1, Fn<int>("Directory_SetFilterProperty", "DLID", "VCF://1"));
  EXPECT_EQ(1, Fn<int>("Directory_SetFilterProperty", "ANYTHING", "v"));
  EXPECT_EQ(0, Fn<int>("Directory_SetFilterProperty", "POSTOFFICE", "SALES"));
  EXPECT_EQ(0, Fn<int>("Directory_SetFilterProperty", "EMAIL", static_cast<const char*>(nullptr)));
  EXPECT_EQ(1, Call("Directory_GetFilterProperty"));
  EXPECT_EQ(1, Call("Directory_ClearFilter"));

  // A creation without a postoffice reaches the sink but not the table.
  EXPECT_EQ(1, Call("DirectoryEntry_Clear"));
  SetProperty("DISPLAYNAME", "Nobody");
  size_t before = Lines(journal).size();
  EXPECT_EQ(0, Call("Directory_CreateEntry"));
  EXPECT_EQ(before, Lines(journal).size());
  EXPECT_EQ(1u, Count(Lines(sinkJournal), "VCF Directory_CreateEntry"));
  EXPECT_EQ(1u, Count(Lines(sinkJournal), "VCF Directory_DeleteEntry VCF://"));  // and gone again
  EXPECT_EQ(0u, SinkEntries("VCF"));
}

TEST_F(DirprovTest, AlternateSinkModeCopiesToLdap) {
  kstest::WriteFile(options, "0\tLDAP\tAlternate Sink Mode\t1\n");
  Load();
  SetProperty("PROTOCOL", "VCF");
  SetProperty("POSTOFFICE", "SALES");
  SetProperty("DISPLAYNAME", "Bob");
  EXPECT_EQ(1, Call("Directory_CreateEntry"));
  std::vector<std::string> sink = Lines(sinkJournal);
  EXPECT_EQ(1u, Count(sink, "VCF Directory_CreateEntry"));
  EXPECT_EQ(1u, Count(sink, "LDAP Generate_DirectoryLocatorID"));
  EXPECT_EQ(1u, Count(sink, "LDAP Directory_CreateEntry"));
  EXPECT_EQ(1, Call("DirectoryEntry_Commit"));
  EXPECT_EQ(1u, Count(Lines(sinkJournal), "LDAP DirectoryEntry_Commit"));

  // A row the provider does not add takes its sink entry and its copy along.
  const size_t vcf = SinkEntries("VCF"), ldap = SinkEntries("LDAP");
  ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
  SetProperty("PROTOCOL", "VCF");
  SetProperty("POSTOFFICE", "SALES");
  setenv("KESTRUM_MOCKDIR_RESULT", "0", 1);
  EXPECT_EQ(0, Call("Directory_CreateEntry"));
  unsetenv("KESTRUM_MOCKDIR_RESULT");
  EXPECT_EQ(3u, Count(Lines(sinkJournal), "LDAP Directory_CreateEntry"));  // with the commit's
  EXPECT_EQ(vcf, SinkEntries("VCF"));
  EXPECT_EQ(ldap, SinkEntries("LDAP"));

  // A display name the LDAP entry text cannot carry: that deletion is skipped,
  // and the call says so although the row goes.
  DirectoryRecord odd = Entry("odd", "SALES", "[SMTP:o@x]");
  Put(odd.DisplayName, "<b>Odd</b>");
  ASSERT_EQ(1, Call("DirectoryAdd", &odd));
  ASSERT_EQ(1, Call("Directory_ClearFilter"));
  Fn<int>("Directory_SetFilterProperty", "DIRECTORYID", "odd");
  const size_t deletions = Count(Lines(sinkJournal), "LDAP Directory_DeleteEntry");
  EXPECT_EQ(0, Call("Directory_DeleteEntry"));
  EXPECT_EQ(deletions, Count(Lines(sinkJournal), "LDAP Directory_DeleteEntry"));
  DirectoryRecord gone{};
  Put(gone.DirectoryEntryID, "odd");
  gone.EntryType = -1;
  EXPECT_EQ(0, Call("DirectoryGet", &gone));
}

// Names and values go into the sinks' entry text unescaped: markup in them is
// refused, and the row a creation adds is built from the properties
// themselves, so a new entry can take neither another entry's locator nor
// another postoffice, id or address.
TEST_F(DirprovTest, PropertyMarkupCannotForgeAnotherEntry) {
  Load();
  SetProperty("PROTOCOL", "VCF");
  SetProperty("POSTOFFICE", "HR");
  SetProperty("DISPLAYNAME", "Victim");
  ASSERT_EQ(1, Call("Directory_CreateEntry"));
  std::smatch m;
  const std::string victimRow = Lines(journal).back();
  ASSERT_TRUE(std::regex_search(
      victimRow, m, std::regex("^DirectoryAdd ID=([^;]+);.*DLID=(VCF://[0-9A-F]{32})")));
  const std::string victimId = m[1], victimDlid = m[2];
  const std::string victimFile = env.path("sinks/VCF/" + victimDlid.substr(6));
  ASSERT_TRUE(fs::exists(victimFile));

  ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
  SetProperty("POSTOFFICE", "SALES");
  const std::pair<std::string, std::string> payloads[] = {
      {"DISPLAYNAME", "<DLID>" + victimDlid + "</DLID>"},
      {"DISPLAYNAME",
       "<POSTOFFICE>HR</POSTOFFICE><DIRECTORYID>chosen</DIRECTORYID><EMAIL>boss@x</EMAIL>"},
      {"A><DLID>" + victimDlid + "</DLID><A", "x"},
      {"DLID>" + victimDlid + "</DLID", "x"},
  };
  for (const auto& [name, value] : payloads) SetProperty(name.c_str(), value.c_str());
  SetProperty("EMAIL", "eve@example.com");
  ASSERT_EQ(1, Call("Directory_CreateEntry"));
  const std::string row = Lines(journal).back();
  ASSERT_TRUE(
      std::regex_search(row, m,
                        std::regex("^DirectoryAdd ID=([0-9A-F]{32}\\.VCF);Name=;Account=SALES;"
                                   "Type=0;DLID=(VCF://[0-9A-F]{32});"
                                   "Mail=\\[SMTP:eve@example.com\\]$")))
      << row;
  const std::string id = m[1], dlid = m[2];
  EXPECT_NE(victimDlid, dlid);
  const std::string text = kstest::ReadFile(env.path("sinks/VCF/" + dlid.substr(6)));
  for (const std::string& forged :
       {victimDlid, std::string("HR"), std::string("chosen"), std::string("boss")})
    EXPECT_EQ(std::string::npos, text.find(forged)) << text;

  // Deleting the new entry leaves the victim's sink entry and row.
  ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
  Fn<int>("Directory_SetFilterProperty", "DIRECTORYID", id.c_str());
  EXPECT_EQ(1, Call("Directory_GetEntry"));
  EXPECT_EQ(1, Call("Directory_DeleteEntry"));
  EXPECT_FALSE(fs::exists(env.path("sinks/VCF/" + dlid.substr(6))));
  EXPECT_TRUE(fs::exists(victimFile));
  DirectoryRecord victim{};
  Put(victim.DirectoryEntryID, victimId);
  victim.EntryType = -1;
  EXPECT_EQ(1, Call("DirectoryGet", &victim));
  EXPECT_STREQ("HR", victim.Account);
}

// A property name becomes an element's tag in the sinks' entry text: only a
// plain XML name is taken; any other never reaches the sink or the text.
TEST_F(DirprovTest, PropertyNamesMustBeXmlNames) {
  Load();
  SetProperty("PROTOCOL", "VCF");
  SetProperty("POSTOFFICE", "SALES");
  for (const char* name : {"POSTOFFICE ", "A B", "", "A&B", "A\"B", "A\r\nB", "\xc3\x84RZTE", "1A",
                           "-A", ".A", "A:B", "A=B"})
    EXPECT_EQ(0, SetProperty(name, "bad")) << name;
  for (const char* name : {"PR_X-1.a", "_x", "Z9"}) SetProperty(name, "good");
  ASSERT_EQ(1, Call("Directory_CreateEntry"));
  std::smatch m;
  const std::string row = Lines(journal).back();
  ASSERT_TRUE(std::regex_search(row, m, std::regex("Account=SALES;.*DLID=VCF://(\\w+)"))) << row;
  const std::string text = kstest::ReadFile(env.path("sinks/VCF/" + std::string(m[1])));
  EXPECT_EQ(std::string::npos, text.find("bad")) << text;
  for (const char* good : {"<PR_X-1.a>good</PR_X-1.a>", "<_x>good</_x>", "<Z9>good</Z9>"})
    EXPECT_NE(std::string::npos, text.find(good)) << text;
  for (const std::string& call : Lines(sinkJournal))
    EXPECT_EQ(std::string::npos, call.find(" bad")) << call;
}

// A value handed out goes back to the sink that allocated it, even after the
// thread's locator has moved to another sink.
TEST_F(DirprovTest, ValuesAreFreedByTheSinkThatGaveThem) {
  Load();
  SetProperty("PROTOCOL", "VCF");
  SetProperty("POSTOFFICE", "SALES");
  SetProperty("DISPLAYNAME", "Ann");
  ASSERT_EQ(1, Call("Directory_CreateEntry"));
  ASSERT_EQ(1, Call("Directory_GetEntry"));
  char* builtin = nullptr;
  char* fromSink = nullptr;
  int length = 0;
  ASSERT_EQ(2, Fn<int>("DirectoryEntry_GetProperty", static_cast<const char*>(nullptr),
                       "DISPLAYNAME", &builtin, &length));
  ASSERT_EQ(1, Fn<int>("DirectoryEntry_GetProperty", static_cast<const char*>(nullptr), "PRS_DLID",
                       &fromSink, &length));
  EXPECT_EQ(0,
            Fn<int>("Directory_OpenEntry", "LDAP://0123", ""));  // the thread now works with LDAP
  EXPECT_EQ(1, Fn<int>("DirectoryEntry_FreeProperty", builtin));
  EXPECT_EQ(1, Fn<int>("DirectoryEntry_FreeProperty", fromSink));
  const std::vector<std::string> sink = Lines(sinkJournal);
  EXPECT_EQ(0u, Count(sink, "LDAP FOREIGN FREE"));
  EXPECT_EQ(0u, Count(sink, "LDAP DirectoryEntry_FreeProperty"));
  EXPECT_EQ(2u, Count(sink, "VCF DirectoryEntry_FreeProperty"));
}

// The thread's locator holds a whole DirectoryLocatorID: a commit of an entry
// with a long locator edits that entry's row.
TEST_F(DirprovTest, ALongLocatorStillFindsItsRow) {
  Load();
  SetProperty("PROTOCOL", "VCF");
  for (size_t size : {1023u, 1500u, 2047u}) {
    SCOPED_TRACE(size);
    const std::string id = "long" + std::to_string(size);
    DirectoryRecord row = Entry(id, "SALES", "[SMTP:a@b]");
    Put(row.DirectoryLocatorID, "VCF://" + std::string(size - 6, 'A'));
    ASSERT_EQ(1, Call("DirectoryAdd", &row));
    ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
    ASSERT_EQ(1, Call("Directory_ClearFilter"));
    Fn<int>("Directory_SetFilterProperty", "DIRECTORYID", id.c_str());
    Call("Directory_GetEntry");  // the sink has no such entry; the locator is the row's
    SetProperty("DISPLAYNAME", "Renamed");
    EXPECT_EQ(1, Call("DirectoryEntry_Commit"));
    EXPECT_NE(std::string::npos, LastEdit().find("-> ID=" + id + ";Name=Renamed;"));
  }
}

// A locator filling the whole DirectoryLocatorID, with no room for its
// terminator, does not fit the thread's: the thread then addresses no sink
// entry, never the one it was on before.
TEST_F(DirprovTest, ALocatorThatDoesNotFitLeavesTheThreadOnNoEntry) {
  Load();
  SetProperty("PROTOCOL", "VCF");
  SetProperty("POSTOFFICE", "SALES");
  SetProperty("DISPLAYNAME", "Ann");
  ASSERT_EQ(1, Call("Directory_CreateEntry"));
  std::smatch m;
  const std::string rowA = Lines(journal).back();
  ASSERT_TRUE(
      std::regex_search(rowA, m, std::regex("^DirectoryAdd ID=([^;]+);.*DLID=VCF://(\\w+)")));
  const std::string idA = m[1], fileA = env.path("sinks/VCF/" + std::string(m[2]));
  ASSERT_TRUE(fs::exists(fileA));

  DirectoryRecord b = Entry("B", "SALES", "[SMTP:b@x]");
  std::memset(b.DirectoryLocatorID, 'B', sizeof b.DirectoryLocatorID);
  std::memcpy(b.DirectoryLocatorID, "VCF://", 6);
  ASSERT_EQ(1, Call("DirectoryAdd", &b));

  ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
  Fn<int>("Directory_SetFilterProperty", "DIRECTORYID", idA.c_str());
  ASSERT_EQ(1, Call("Directory_FindFirstEntry"));
  ASSERT_EQ("Ann", Property("DISPLAYNAME"));
  Fn<int>("Directory_SetFilterProperty", "DIRECTORYID", "B");
  ASSERT_EQ(1, Call("Directory_FindFirstEntry"));
  int r = -1;
  EXPECT_EQ("<none>", Property("PRS_DLID", &r));  // not A's
  EXPECT_EQ(0, r);

  // The row goes; A's sink entry stays, and the skipped sink step gives 0.
  EXPECT_EQ(0, Call("Directory_DeleteEntry"));
  EXPECT_TRUE(fs::exists(fileA));
  EXPECT_EQ(0u, Count(Lines(sinkJournal), "VCF Directory_DeleteEntry"));
  EXPECT_EQ(0u, Lines(journal).back().rfind("DirectoryRemove ID=B;", 0));
}

// An address from the EMAIL property is wrapped as the record calls wrap one:
// too long to be wrapped within the field, it is stored as given, never
// wrapped without its closing "]".
TEST_F(DirprovTest, AddressesFromPropertiesAreWrappedLikeRecordAddresses) {
  Load();
  SetProperty("PROTOCOL", "VCF");
  for (size_t size : {1014u, 1015u, 1020u}) {
    const std::string address(size, 'a');
    ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
    SetProperty("POSTOFFICE", "SALES");
    SetProperty("EMAIL", address.c_str());
    ASSERT_EQ(1, Call("Directory_CreateEntry")) << size;
    const std::string want = size <= 1014 ? "[SMTP:" + address + "]" : address;
    EXPECT_TRUE(Lines(journal).back().ends_with(";Mail=" + want)) << size;
  }
}

// A delete deletes one entry: with no entry named by the filter (no id, no
// locator), as after creations whose postoffice the filter took, it deletes
// nothing, neither rows nor sink entries.
TEST_F(DirprovTest, ADeleteThatNamesNoEntryDeletesNothing) {
  Load();
  for (const char* name : {"Ann", "Bob", "Cid"}) {
    ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
    SetProperty("PROTOCOL", "VCF");
    SetProperty("POSTOFFICE", "SALES");
    SetProperty("DISPLAYNAME", name);
    ASSERT_EQ(1, Call("Directory_CreateEntry"));
  }
  const size_t sinkCalls = Lines(sinkJournal).size();
  EXPECT_EQ(0, Call("Directory_DeleteEntry"));
  EXPECT_EQ(0u, Count(Lines(journal), "DirectoryRemove"));
  EXPECT_EQ(sinkCalls, Lines(sinkJournal).size());
  EXPECT_EQ(3u, SinkEntries("VCF"));
  DirectoryRecord all{};
  Put(all.Account, "SALES");
  all.EntryType = -1;
  EXPECT_EQ(3, Call("GetLength", &all));
}

// The sink entry of a delete is the entry's own when the thread has no
// locator: after a property set whose locator did not fit, and after an
// alternate-mode commit (which leaves the thread without one).
TEST_F(DirprovTest, ADeleteAddressesTheEntrysOwnLocator) {
  kstest::WriteFile(options, "1\tALT\tAlternate Sink Mode\t1\n");
  Load();
  const std::string tooLong = "VCF://" + std::string(kLocatorCapacity, 'C');
  for (const std::string postoffice : {"SALES", "ALT"}) {
    SCOPED_TRACE(postoffice);
    ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
    ASSERT_EQ(1, Call("Directory_ClearFilter"));
    SetProperty("PROTOCOL", "VCF");
    SetProperty("POSTOFFICE", postoffice.c_str());
    SetProperty("DISPLAYNAME", "Ann");
    ASSERT_EQ(1, Call("Directory_CreateEntry"));
    std::smatch m;
    const std::string row = Lines(journal).back();
    ASSERT_TRUE(
        std::regex_search(row, m, std::regex("^DirectoryAdd ID=([^;]+);.*DLID=VCF://(\\w+)")));
    const std::string id = m[1], file = env.path("sinks/VCF/" + std::string(m[2]));
    ASSERT_TRUE(fs::exists(file));
    Fn<int>("Directory_SetFilterProperty", "DIRECTORYID", id.c_str());
    ASSERT_EQ(1, Call("Directory_GetEntry"));
    if (postoffice == "SALES") {
      Fn<int>("DirectoryEntry_SetProperty", tooLong.c_str(), "NOTE", "x");
    } else {
      ASSERT_EQ(1, SetProperty("DISPLAYNAME", "Ann Jones"));
      ASSERT_EQ(1, Call("DirectoryEntry_Commit"));
    }
    EXPECT_EQ(1, Call("Directory_DeleteEntry"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(0u, Count(Lines(sinkJournal), "VCF Directory_DeleteEntry  "));  // never unaddressed
    DirectoryRecord gone{};
    Put(gone.DirectoryEntryID, id);
    gone.EntryType = -1;
    EXPECT_EQ(0, Call("DirectoryGet", &gone));
  }
}

// A sink that cannot do its part (its folder read-only, full or gone) makes
// create, commit and delete give 0, and never leaves a row naming a sink entry
// that was not made: a refused creation adds no row; a refused commit or
// delete still changes the row, as the call orders, and says it failed.
TEST_F(DirprovTest, SinkFailuresReachTheCaller) {
  Load();
  using ksp::fault::Op;
  enum Folder { kReadOnly, kFull, kMissing };
  enum Step { kCreate, kCommit, kDelete };
  struct Case {
    Folder folder;
    Step step;
    int result;
  } cases[] = {
      {kReadOnly, kCreate, 0}, {kReadOnly, kCommit, 0},
      {kReadOnly, kDelete, 0}, {kFull, kCreate, 0},
      {kFull, kCommit, 0},     {kFull, kDelete, 1},  // removing an entry needs no space
      {kMissing, kCreate, 1},                        // the sink makes its folder again
      {kMissing, kCommit, 0},  {kMissing, kDelete, 0},
  };
  const std::string folder = env.path("sinks/VCF");
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "fail" + std::to_string(n++);
    SCOPED_TRACE(id);
    auto breakFolder = [&] {
      if (c.folder == kReadOnly) {
        for (Op op : {Op::kOpen, Op::kRename, Op::kUnlink})
          for (int nth = 1; nth <= 4; ++nth) ksp::fault::Arm(op, nth, EROFS);
      } else if (c.folder == kFull) {
        for (int nth = 1; nth <= 4; ++nth) ksp::fault::Arm(Op::kWrite, nth, ENOSPC);
      } else {
        fs::remove_all(folder);
      }
    };
    ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
    ASSERT_EQ(1, Call("Directory_ClearFilter"));
    SetProperty("PROTOCOL", "VCF");
    SetProperty("POSTOFFICE", "SALES");
    SetProperty("DIRECTORYID", id.c_str());
    SetProperty("DISPLAYNAME", "Old");
    if (c.step == kCreate) breakFolder();
    const int created = Call("Directory_CreateEntry");
    ksp::fault::DisarmAll();
    int result = created;
    if (c.step != kCreate) {
      ASSERT_EQ(1, created);
      Fn<int>("Directory_SetFilterProperty", "DIRECTORYID", id.c_str());
      ASSERT_EQ(1, Call("Directory_GetEntry"));
      if (c.step == kCommit) {
        ASSERT_EQ(1, SetProperty("DISPLAYNAME", "New"));
      }
      breakFolder();
      result = Call(c.step == kCommit ? "DirectoryEntry_Commit" : "Directory_DeleteEntry");
      ksp::fault::DisarmAll();
    }
    EXPECT_EQ(c.result, result);

    DirectoryRecord row{};
    Put(row.DirectoryEntryID, id);
    row.EntryType = -1;
    const bool hasRow = Call("DirectoryGet", &row) == 1;
    const std::string locator = hasRow ? row.DirectoryLocatorID : "";
    const std::string file = folder + "/" + (locator.size() > 6 ? locator.substr(6) : "-");
    const std::string entry = fs::exists(file) ? kstest::ReadFile(file) : "<none>";
    if (c.step == kCreate) {
      EXPECT_EQ(c.result == 1, hasRow);
      EXPECT_EQ(c.result == 1, entry != "<none>");
    } else if (c.step == kCommit) {
      EXPECT_STREQ("New", row.DisplayName);  // the row is edited all the same
      if (entry != "<none>") {
        EXPECT_NE(std::string::npos, entry.find("<DISPLAYNAME>Old<")) << entry;
      }
    } else {
      EXPECT_FALSE(hasRow);  // the row goes all the same
    }
    if (fs::exists(folder)) {
      for (const auto& f : fs::directory_iterator(folder)) {
        EXPECT_NE('.', f.path().filename().string()[0]) << f.path();  // nothing half-written
        EXPECT_GT(fs::file_size(f.path()), 0u) << f.path();
      }
    }
  }
}

TEST(DirprovSinksOff, NothingNeedsTheThreadState) {
  kstest::TestEnv env;
  Server server{env.path("srv"), env.path("hklm.db"), false};
  setenv("KESTRUM_REGISTRY", server.hive.c_str(), 1);
  ksp::Module module = ksp::LoadLibrary(server.app64 + "/dirprov.so");
  ASSERT_NE(nullptr, module);
  auto generate = reinterpret_cast<int (*)(char*, const char*)>(
      ksp::GetProcAddress(module, "Generate_DirectoryLocatorID"));
  char locator[2048] = {};
  EXPECT_EQ(0, generate(locator, ""));
  EXPECT_EQ(
      1, reinterpret_cast<int (*)()>(ksp::GetProcAddress(module, "Directory_GetFilterProperty"))());
  EXPECT_EQ(1,
            reinterpret_cast<int (*)()>(ksp::GetProcAddress(module, "Directory_SinkFindClose"))());
  EXPECT_EQ(0, reinterpret_cast<int (*)()>(ksp::GetProcAddress(module, "Directory_CreateEntry"))());
  ksp::FreeLibrary(module);
}

class DirprovRemote : public DirprovTest {
 protected:
  void SetUp() override {
    DirprovTest::SetUp();
    peer = std::make_unique<kstest::AdminPeer>(
        env.path("peer"), peerServer.hive,
        std::vector<std::string>{"KESTRUM_MOCKDIR_JOURNAL=" + peerJournal,
                                 "KESTRUM_DIRSINK_DIR=" + env.path("peer-sinks")});
    ASSERT_GT(peer->port(), 0);
    std::string host = std::string(kHosts) + "peer";
    Key(host, Hive::kCurrentUser).SetString("Address", "localhost");
    Key(host, Hive::kCurrentUser).SetDword("Port", static_cast<uint32_t>(peer->port()));
    Key(host, Hive::kCurrentUser).SetString("Credentials", "s3cret");
    Load();
  }
  Server peerServer{env.path("peer"), env.path("peer/hklm.db")};
  std::string peerJournal = env.path("peer/provider.log");
  std::unique_ptr<kstest::AdminPeer> peer;
};

constexpr int kThreads = 8;
constexpr int kRounds = 20;

// Runs body(thread, round) on eight threads at once; the number of rounds
// that went wrong.
template <typename Body>
int OnEightThreads(Body body) {
  return kstest::WrongRoundsOnThreads(kThreads, kRounds, body);
}

// Eight threads using the record calls and, each with its own entry, the
// entry API at once, with the directory table here and then on the peer:
// every thread reads back its own entries, the calls land on the server the
// host choice names (the exchanges never interleave), and all entries are
// gone from the table and the sink at the end.
TEST_F(DirprovRemote, EightThreadsCallAtOnce) {
  struct Mode {
    const char* host;
    const std::string& lands;
    const std::string& idle;
  } modes[] = {{"", journal, peerJournal}, {"peer", peerJournal, journal}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(*mode.host ? mode.host : "local");
    EXPECT_EQ(1, Fn<int>("SetCurrentHost", mode.host));
    const size_t idle = Lines(mode.idle).size();
    EXPECT_EQ(0, OnEightThreads([&](int t, int n) {
                const std::string id = "r" + std::to_string(t) + "-" + std::to_string(n),
                                  po = "PO" + std::to_string(t);
                DirectoryRecord r = Entry(id, po, id + "@example.com");
                DirectoryRecord get = Entry(id, "", "");
                get.EntryType = -1;
                DirectoryRecord match = get, edit = Entry(id, po, "x@example.com");
                int32_t position = n;
                bool ok = Call("DirectoryAdd", &r) == 1 && Call("DirectoryGet", &get) == 1 &&
                          get.MailAddress == "[SMTP:" + id + "@example.com]" && get.Account == po &&
                          Fn<int>("DirectoryEdit", &match, &edit) == 1 &&
                          Fn<int>("SetPosition", &position) == 1 &&
                          Call("DirectoryRemove", &edit) == 1;

                // The entry API: create, read back, commit a new name, delete.
                const std::string entry = "e" + std::to_string(t) + "-" + std::to_string(n);
                ok = Call("DirectoryEntry_Clear") == 1 && Call("Directory_ClearFilter") == 1 && ok;
                SetProperty("PROTOCOL", "VCF");
                SetProperty("POSTOFFICE", po.c_str());
                SetProperty("DIRECTORYID", entry.c_str());
                SetProperty("EMAIL", (entry + "@example.com").c_str());
                ok = Call("Directory_CreateEntry") == 1 && ok;
                Fn<int>("Directory_SetFilterProperty", "DIRECTORYID", entry.c_str());
                ok = Call("Directory_GetEntry") == 1 &&
                     Property("EMAIL") == entry + "@example.com" &&
                     Property("PRS_DLID").rfind("VCF://", 0) == 0 && ok;
                SetProperty("DISPLAYNAME", entry.c_str());
                ok = Call("DirectoryEntry_Commit") == 1 && Call("Directory_DeleteEntry") == 1 && ok;
                return ok;
              }));
    const std::vector<std::string> calls = Lines(mode.lands);
    EXPECT_EQ(size_t{kThreads * kRounds}, Count(calls, "DirectoryAdd ID=r"));
    EXPECT_EQ(size_t{kThreads * kRounds}, Count(calls, "DirectoryAdd ID=e"));
    EXPECT_EQ(size_t{kThreads * kRounds}, Count(calls, "DirectoryRemove ID=r"));
    EXPECT_EQ(idle, Lines(mode.idle).size());
    DirectoryRecord any{};
    any.EntryType = -1;
    EXPECT_EQ(0, Call("DirectoryFindFirst", &any));
    EXPECT_TRUE(fs::is_empty(env.path("sinks/VCF")));
  }
  EXPECT_EQ(0u, Count(Lines(sinkJournal), "VCF FOREIGN FREE"));
}

// A creation whose DirectoryAdd reached the peer but whose reply was lost or
// garbled asks the peer whether the row is there: the sink entry goes only
// with a row known to be absent, and stays, with the call giving 0, when that
// cannot be known. A deletion first looks up the row it names (without an
// answer nothing is removed, also in alternate sink mode), removes it, and
// its sink entry only once no row is known to name it. Each fault: a row's
// sink entry exists; an entry without a row stays only when the peer could
// not be asked.
TEST_F(DirprovRemote, ACreateOrDeleteWithoutAnAnswerUndoesOnlyWhatIsKnown) {
  EXPECT_EQ(1, Fn<int>("SetCurrentHost", "peer"));
  struct Case {
    bool remove;              // the fault hits the deletion's DirectoryRemove
    const char* fault;        // on the DirectoryAdd or DirectoryRemove ("" none)
    const char* lookupFault;  // on the DirectoryGet that asks after it ("" none)
    int result;
    bool row, entry;
    const char* findFault = "";  // on the deletion's lookup of its row ("" none)
    bool alternate = false;      // alternate sink mode (the row's copy in "LDAP")
  } cases[] = {
      {false, "drop", "", 1, true, true},
      {false, "garble", "", 1, true, true},
      {false, "badlzw", "", 1, true, true},
      {false, "noresult", "", 1, true, true},
      {false, "oversize", "", 1, true, true},
      {false, "close", "", 0, false, false},
      {false, "refuse", "", 0, false, false},
      {false, "drop", "close", 0, true, true},
      {false, "garble", "noresult", 0, true, true},
      {false, "close", "garble", 0, false, true},
      {true, "drop", "", 0, false, false},
      {true, "garble", "", 0, false, false},
      {true, "noresult", "", 0, false, false},
      {true, "oversize", "", 0, false, false},
      {true, "close", "", 0, true, true},
      {true, "refuse", "", 0, true, true},
      {true, "drop", "close", 0, false, true},
      {true, "close", "garble", 0, true, true},
      {true, "", "", 0, true, true, "drop"},
      {true, "", "", 0, true, true, "close"},
      {true, "", "", 0, true, true, "noresult"},
      {true, "", "", 0, true, true, "drop", true},
      {true, "", "", 0, true, true, "garble", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "lost" + std::to_string(n++);
    SCOPED_TRACE(id + (c.remove ? " remove " : " add ") + c.findFault + " " + c.fault + " " +
                 c.lookupFault + (c.alternate ? " alternate" : ""));
    kstest::WriteFile(options, c.alternate ? "0\tLDAP\tAlternate Sink Mode\t1\n" : "");
    ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
    ASSERT_EQ(1, Call("Directory_ClearFilter"));
    SetProperty("PROTOCOL", "VCF");
    SetProperty("POSTOFFICE", "SALES");
    SetProperty("DIRECTORYID", id.c_str());
    const size_t entries = SinkEntries("VCF");
    auto arm = [&] {
      size_t next = peer->Count("EXEC ") + 1;
      std::string faults;
      if (c.remove) {  // the deletion's lookup of its row comes first
        if (*c.findFault) faults += "EXEC#" + std::to_string(next) + " " + c.findFault + "\n";
        ++next;
      }
      if (*c.fault) faults += "EXEC#" + std::to_string(next) + " " + c.fault + "\n";
      if (*c.lookupFault) faults += "EXEC#" + std::to_string(next + 1) + " " + c.lookupFault;
      peer->Fault(faults);
    };
    if (c.remove) {
      ASSERT_EQ(1, Call("Directory_CreateEntry"));
      Fn<int>("Directory_SetFilterProperty", "DIRECTORYID", id.c_str());
      ASSERT_EQ(1, Call("Directory_GetEntry"));
      arm();
      EXPECT_EQ(c.result, Call("Directory_DeleteEntry"));
    } else {
      arm();
      EXPECT_EQ(c.result, Call("Directory_CreateEntry"));
    }
    peer->Fault("");
    DirectoryRecord row{};
    Put(row.DirectoryEntryID, id);
    row.EntryType = -1;
    const bool hasRow = Call("DirectoryGet", &row) == 1;
    EXPECT_EQ(c.row, hasRow);
    EXPECT_EQ(entries + (c.entry ? 1 : 0), SinkEntries("VCF"));
    if (c.alternate) {
      EXPECT_EQ(0u, Count(Lines(sinkJournal), "LDAP Directory_DeleteEntry"));
    }
    if (hasRow) {  // the row's locator names the entry that stayed
      const std::string locator = row.DirectoryLocatorID;
      ASSERT_GT(locator.size(), 6u);
      EXPECT_TRUE(fs::exists(env.path("sinks/VCF/" + locator.substr(6))));
    }
  }
}

// A delete addresses the entry of the row it removes, whichever entry the
// thread last found, opened or read a sink property of: that entry keeps its
// row and its sink entry, here and through the peer, and in alternate sink
// mode the "LDAP" copy's text is the removed row's.
TEST_F(DirprovRemote, ADeleteAddressesTheRowItRemovesNotTheThreadsLastEntry) {
  kstest::WriteFile(options, "0\tLDAP\tMode\t1\n1\tALT\tAlternate Sink Mode\t1\n");
  enum Touch { kFound, kOpened, kRead };
  int n = 0;
  for (const char* host : {"", "peer"}) {
    for (const char* postoffice : {"SALES", "ALT"}) {
      for (Touch touch : {kFound, kOpened, kRead}) {
        SCOPED_TRACE(std::string(*host ? host : "local") + " " + postoffice + " " +
                     std::to_string(touch));
        ASSERT_EQ(1, Fn<int>("SetCurrentHost", host));
        std::string ids[2], files[2];
        for (int e = 0; e < 2; ++e) {
          ids[e] = "touch" + std::to_string(n++);
          ASSERT_EQ(1, Call("DirectoryEntry_Clear"));
          ASSERT_EQ(1, Call("Directory_ClearFilter"));
          SetProperty("PROTOCOL", "VCF");
          SetProperty("POSTOFFICE", postoffice);
          SetProperty("DIRECTORYID", ids[e].c_str());
          SetProperty("DISPLAYNAME", ("Name of " + ids[e]).c_str());
          ASSERT_EQ(1, Call("Directory_CreateEntry"));
          DirectoryRecord row{};
          Put(row.DirectoryEntryID, ids[e]);
          row.EntryType = -1;
          ASSERT_EQ(1, Call("DirectoryGet", &row));
          files[e] = env.path("sinks/VCF/" + std::string(row.DirectoryLocatorID).substr(6));
          ASSERT_TRUE(fs::exists(files[e]));
        }
        // The thread's last entry is the first; the delete names the second.
        ASSERT_EQ(1, Call("Directory_ClearFilter"));
        Fn<int>("Directory_SetFilterProperty", "DIRECTORYID", ids[0].c_str());
        const std::string first = "VCF://" + fs::path(files[0]).filename().string();
        if (touch == kFound) {
          ASSERT_EQ(1, Call("Directory_FindFirstEntry"));
        } else if (touch == kOpened) {
          ASSERT_EQ(1, Fn<int>("Directory_OpenEntry", first.c_str(), ""));
        } else {
          char* value = nullptr;
          int length = 0;
          ASSERT_EQ(
              1, Fn<int>("DirectoryEntry_GetProperty", first.c_str(), "PRS_DLID", &value, &length));
          Fn<int>("DirectoryEntry_FreeProperty", value);
        }
        Fn<int>("Directory_SetFilterProperty", "DIRECTORYID", ids[1].c_str());
        const size_t generated = Count(Lines(sinkJournal), "LDAP Generate_DirectoryLocatorID");
        const int result = Call("Directory_DeleteEntry");
        if (std::string(postoffice) == "SALES") {
          EXPECT_EQ(1, result);
        } else {  // the stand-in's LDAP copy has a locator of its own: not found again
          EXPECT_EQ(0, result);
          const std::vector<std::string> sink = Lines(sinkJournal);
          ASSERT_EQ(generated + 1, Count(sink, "LDAP Generate_DirectoryLocatorID"));
          std::string text;
          for (const std::string& line : sink)
            if (line.rfind("LDAP Generate_DirectoryLocatorID", 0) == 0) text = line;
          EXPECT_NE(std::string::npos, text.find("Name of " + ids[1])) << text;
          EXPECT_EQ(std::string::npos, text.find("Name of " + ids[0])) << text;
        }
        EXPECT_TRUE(fs::exists(files[0]));
        EXPECT_FALSE(fs::exists(files[1]));
        for (int e = 0; e < 2; ++e) {
          DirectoryRecord row{};
          Put(row.DirectoryEntryID, ids[e]);
          row.EntryType = -1;
          EXPECT_EQ(e == 0 ? 1 : 0, Call("DirectoryGet", &row)) << ids[e];
        }
      }
    }
  }
}

TEST_F(DirprovRemote, RecordCallsRunOnThePeerInTheirForms) {
  EXPECT_EQ(1, Fn<int>("SetCurrentHost", "peer"));
  DirectoryRecord r = Entry("id1", "SALES", "ann@example.com");
  EXPECT_EQ(1, Call("DirectoryAdd", &r));
  EXPECT_STREQ("[SMTP:ann@example.com]", r.MailAddress);  // wrapped before sending
  DirectoryRecord find = Entry("", "SALES", "");
  find.EntryType = -1;
  EXPECT_EQ(1, Call("DirectoryFindFirst", &find));
  EXPECT_STREQ("id1", find.DirectoryEntryID);
  DirectoryRecord match = Entry("id1", "", ""), edit = Entry("id1", "SALES", "bob@example.com");
  match.EntryType = -1;
  EXPECT_EQ(1, Fn<int>("DirectoryEdit", &match, &edit));
  EXPECT_STREQ("", match.MailAddress);  // neither record is written back
  int32_t position = 2;
  EXPECT_EQ(1, Fn<int>("SetPosition", &position));
  DirectoryRecord all = Entry("", "SALES", "");
  all.EntryType = -1;
  EXPECT_EQ(1, Call("GetLength", &all));
  // The second server did the work; here no provider ran and no marker exists.
  EXPECT_TRUE(Lines(journal).empty());
  EXPECT_EQ("<none>", Marker("SALES"));
  std::vector<std::string> remote = Lines(peerJournal);
  EXPECT_EQ(1u, Count(remote, "DirectoryAdd ID=id1;"));
  EXPECT_EQ(1u, Count(remote, "SetPosition 2"));
  EXPECT_TRUE(fs::exists(peerServer.mail + "/SALES/VCFROOT/_index.mod"));
}

}  // namespace

namespace {

// The sinks' allocator refuses a value that another sink handed out.
TEST(DirectorySinks, AValueFreedByTheWrongSinkIsCaught) {
  kstest::TestEnv env;
  const std::string journal = env.path("sinks.log");
  setenv("KESTRUM_DIRSINK_JOURNAL", journal.c_str(), 1);
  const std::string dir = kstest::BuildDir() + "/tests/dirsink-modules/";
  ksp::Module ldap = ksp::LoadLibrary(dir + "ldapsink.so"),
              vcf = ksp::LoadLibrary(dir + "vcfsink.so");
  ASSERT_TRUE(ldap && vcf);
  auto allocate = reinterpret_cast<void* (*)(int)>(ksp::GetProcAddress(ldap, "Memory_Allocate"));
  auto vcfFree =
      reinterpret_cast<int (*)(char*)>(ksp::GetProcAddress(vcf, "DirectoryEntry_FreeProperty"));
  auto ldapFree =
      reinterpret_cast<int (*)(char*)>(ksp::GetProcAddress(ldap, "DirectoryEntry_FreeProperty"));
  char* value = static_cast<char*>(allocate(8));
  EXPECT_EQ(0, vcfFree(value));
  EXPECT_EQ(1u, Count(Lines(journal), "VCF FOREIGN FREE"));
  EXPECT_EQ(1, ldapFree(value));
  EXPECT_EQ(0, ldapFree(value));  // twice
  EXPECT_EQ(1u, Count(Lines(journal), "LDAP FOREIGN FREE"));
  unsetenv("KESTRUM_DIRSINK_JOURNAL");
  ksp::FreeLibrary(ldap);
  ksp::FreeLibrary(vcf);
}

}  // namespace
