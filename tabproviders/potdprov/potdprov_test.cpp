// potdprov loaded the real way, against real table files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "ks_test_env.h"
#include "ksp/time.h"
#include "potdprov_testapi.h"

namespace {

namespace fs = std::filesystem;
using namespace potdprov_test;
using kstest::ReadFile;
using kstest::WriteFile;

class PotdprovTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.path("config");
    fs::create_directories(dir_ + "/POSTOFFICES/SALES");
    SetConfigurationDirectory(dir_);
    for (const char* name :
         {"Write Wait Timeout", "Read Wait Timeout", "UnBlock Timeout", "Apply Timeout"}) {
      SetProviderSetting(name, 0);
    }
    ksp::testclock::SetVirtualSleep(true);  // the waits pass on the test clock
    ASSERT_TRUE(api_.Load(ModulePath(kstest::BuildDir())));
  }
  void TearDown() override {
    api_.Free();
    ksp::testclock::Reset();
  }

  std::string Table(const std::string& rel) const { return ReadFile(dir_ + "/" + rel); }
  // Everything in the configuration directory, for "nothing was touched".
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(env_.root())) {
      if (e.path().filename() != "events.log" &&
          e.path().filename().string().find("hklm") == std::string::npos) {
        out.push_back(e.path().string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  kstest::TestEnv env_;
  std::string dir_;
  Api api_{};
};

TEST_F(PotdprovTest, PostofficeTableBytesAfterAddsEditsAndRemoves) {
  auto a = Po("Alpha", 1, "ALPHA"), b = Po("Beta", 0, "BETA"), c = Po("Gamma", 7, "GAMMA");
  EXPECT_EQ(api_.PostofficeAdd(&a), 1);  // creates the table
  EXPECT_EQ(Table("POSTOFFICE.TAB"), "Alpha\t1\tALPHA");
  EXPECT_EQ(api_.PostofficeAdd(&b), 1);
  EXPECT_EQ(api_.PostofficeAdd(&c), 1);
  auto dup = Po("alpha", 9, "alpha");
  EXPECT_EQ(api_.PostofficeAdd(&dup), 0);
  auto match = Po("", 0, "BETA"), edited = Po("Beta2", 5, "BETA2");
  EXPECT_EQ(api_.PostofficeEdit(&match, &edited), 1);
  auto gone = Po("ALPHA", 0, "");
  EXPECT_EQ(api_.PostofficeRemove(&gone), 1);
  EXPECT_EQ(Table("POSTOFFICE.TAB"), "Beta2\t5\tBETA2\r\nGamma\t7\tGAMMA");
  EXPECT_FALSE(fs::exists(dir_ + "/POSTOFFICE.BLK"));
  EXPECT_FALSE(fs::exists(dir_ + "/POSTOFFICE.TMP"));
  EXPECT_TRUE(fs::exists(dir_ + "/POSTOFFICE.SAV"));
}

// A table carried over or edited by hand is read as written and normalised on
// the next rewrite: CR LF, short lines, a line without a TAB (which inherits
// nothing), a non-numeric Status, an over-long line kept whole, empty lines dropped.
TEST_F(PotdprovTest, RewriteNormalisesLinesAndKeepsLongOnesWhole) {
  const std::string longName(1500, 'n');
  WriteFile(dir_ + "/POSTOFFICE.TAB", "A\tx\tACC\r\nShort\t2\r\nNoTab\r\n\r\n" + longName +
                                          "\t3\tLONG\textra\r\nLast\t4\tLAST\r\n");
  auto add = Po("New", 6, "NEW");
  EXPECT_EQ(api_.PostofficeAdd(&add), 1);
  EXPECT_EQ(Table("POSTOFFICE.TAB"), "A\tx\tACC\r\nShort\t2\t2\r\nNoTab\t\t\r\n" + longName +
                                         "\t3\tLONG\r\nLast\t4\tLAST\r\nNew\t6\tNEW");
  auto get = Po("", 0, "ACC");
  EXPECT_EQ(api_.PostofficeGet(&get), 1);
  EXPECT_STREQ(get.Name, "A");
  EXPECT_EQ(get.Status, 0);  // atoi of "x"
}

TEST_F(PotdprovTest, PostofficeCalls) {
  WriteFile(dir_ + "/POSTOFFICE.TAB", "A\t1\tACC\r\nB\t2\tBCC\r\nC\t3\tCCC\r\nD\t4\tDCC");
  // Both Name and Account must match for a duplicate.
  auto sameName = Po("A", 0, "OTHER");
  EXPECT_EQ(api_.PostofficeAdd(&sameName), 1);
  auto blank = Po("", 0, "");
  EXPECT_EQ(api_.PostofficeAdd(&blank), 0);

  auto first = Po("", 0, "");
  EXPECT_EQ(api_.PostofficeGet(&first), 1);
  EXPECT_STREQ(first.Name, "A");
  EXPECT_STREQ(first.Account, "ACC");

  // A remove that matches nothing returns 0 but still rewrites the table.
  fs::remove(dir_ + "/POSTOFFICE.SAV");
  auto none = Po("Nobody", 0, "");
  EXPECT_EQ(api_.PostofficeRemove(&none), 0);
  EXPECT_TRUE(fs::exists(dir_ + "/POSTOFFICE.SAV"));

  EXPECT_EQ(api_.PostofficeGetLength(&blank), 0);
  auto named = Po("whatever", 0, "");
  EXPECT_EQ(api_.PostofficeGetLength(&named), 5);

  int32_t two = 2;
  EXPECT_EQ(api_.PostofficeSetPosition(&two), 1);
  auto rec = Po("", 0, "");
  EXPECT_EQ(api_.PostofficeFindNext(&rec), 1);
  EXPECT_STREQ(rec.Name, "C");
  // The found line is the next criteria: nothing else matches C/CCC.
  EXPECT_EQ(api_.PostofficeFindNext(&rec), 0);
  rec = Po("", 0, "");
  EXPECT_EQ(api_.PostofficeFindNext(&rec), 0);  // the position stays at the end
  EXPECT_EQ(api_.PostofficeFindFirst(&rec), 1);
  EXPECT_STREQ(rec.Name, "A");

  // Removing by Name removes the postoffice's empty folder.
  fs::create_directories(dir_ + "/POSTOFFICES/B");
  auto b = Po("B", 0, "");
  EXPECT_EQ(api_.PostofficeRemove(&b), 1);
  EXPECT_FALSE(fs::exists(dir_ + "/POSTOFFICES/B"));
}

TEST_F(PotdprovTest, MissingPostofficeTable) {
  auto rec = Po("A", 0, "");
  EXPECT_EQ(api_.PostofficeGet(&rec), 0);
  EXPECT_EQ(api_.PostofficeFindFirst(&rec), 0);
  EXPECT_EQ(api_.PostofficeRemove(&rec), 0);
  auto edit = Po("B", 0, "");
  EXPECT_EQ(api_.PostofficeEdit(&rec, &edit), 0);
  EXPECT_EQ(api_.PostofficeGetLength(&rec), -1);
  EXPECT_FALSE(fs::exists(dir_ + "/POSTOFFICE.TAB"));
  // FindNext reports why it could not open the table, naming the path.
  const auto events = env_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("An error occurred when accessing the resource: \\\""),
            std::string::npos);
  EXPECT_NE(events[0].find("POSTOFFICE.TAB\\\" as user \\\""), std::string::npos);
  EXPECT_NE(events[0].find("Kestrum Postoffice Service error: 2"), std::string::npos);
}

TEST_F(PotdprovTest, MailboxCalls) {
  auto missing = Mb("SALES", "bob", 5, 5, 5, "x");
  missing.Size = 77;
  EXPECT_EQ(api_.MailboxGet(&missing), 0);  // no table: the default mailbox
  EXPECT_EQ(missing.Status, 1);
  EXPECT_EQ(missing.SizeLimit, 8096);
  EXPECT_EQ(missing.RedirectStatus, 0);
  EXPECT_STREQ(missing.RedirectAddress, "");
  EXPECT_EQ(missing.Size, 0);

  auto bob = Mb("SALES", "bob", 1, 100, 1, "fwd@x"), amy = Mb("SALES", "amy", 0, 0, 0, "");
  auto cat = Mb("SALES", "cat", 0, 0, 1, "fwd@x");
  EXPECT_EQ(api_.MailboxAdd(&bob), 1);
  EXPECT_EQ(api_.MailboxAdd(&amy), 1);
  EXPECT_EQ(api_.MailboxAdd(&cat), 1);
  auto other = Mb("sales", "BOB");
  EXPECT_EQ(api_.MailboxAdd(&other), 0);  // a duplicate in another case
  EXPECT_EQ(Table("POSTOFFICES/SALES/MAILBOX.TAB"),
            "bob\t1\t100\t1\tfwd@x\r\namy\t0\t0\t0\t\r\ncat\t0\t0\t1\tfwd@x");

  auto get = Mb("SALES", "Bob");
  EXPECT_EQ(api_.MailboxGet(&get), 1);
  EXPECT_EQ(get.SizeLimit, 100);
  EXPECT_STREQ(get.RedirectAddress, "fwd@x");
  EXPECT_EQ(get.Size, -1);
  EXPECT_STREQ(get.Mailbox, "Bob");

  struct Pos {
    int32_t n;
    int result;
    const char* mailbox;
  } positions[] = {{1, 1, "bob"}, {3, 1, "cat"}, {0, 0, ""}, {4, 0, ""}, {-1, 0, ""}};
  for (auto p : positions) {
    auto rec = Mb("SALES", "");
    EXPECT_EQ(api_.MailboxGetByPosition(&rec, &p.n), p.result) << p.n;
    EXPECT_STREQ(rec.Mailbox, p.mailbox) << p.n;
  }

  // The enumeration returns every line, whatever the record holds; Size stays.
  auto rec = Mb("SALES", "nobody");
  rec.Size = 42;
  std::vector<std::string> names;
  for (int r = api_.MailboxFindFirst(&rec); r == 1; r = api_.MailboxFindNext(&rec))
    names.push_back(rec.Mailbox);
  EXPECT_EQ(names, (std::vector<std::string>{"bob", "amy", "cat"}));
  EXPECT_EQ(rec.Size, 42);

  // Remove with a RedirectAddress criterion drops only lines with that address.
  auto byRedirect = Mb("SALES", "", 0, 0, 0, "FWD@X");
  EXPECT_EQ(api_.MailboxRemove(&byRedirect), 1);
  EXPECT_EQ(Table("POSTOFFICES/SALES/MAILBOX.TAB"), "amy\t0\t0\t0\t");
  auto none = Mb("SALES", "zed");
  EXPECT_EQ(api_.MailboxRemove(&none), 1);

  auto match = Mb("SALES", "AMY"), edited = Mb("IGNORED", "amy2", 1, 2, 3, "r");
  EXPECT_EQ(api_.MailboxEdit(&match, &edited), 1);
  EXPECT_EQ(Table("POSTOFFICES/SALES/MAILBOX.TAB"), "amy2\t1\t2\t3\tr");

  auto len = Mb("", "");
  EXPECT_EQ(api_.MailboxGetLength(&len), 0);
  len = Mb("SALES", "");
  EXPECT_EQ(api_.MailboxGetLength(&len), 1);
  len = Mb("NOPO", "");
  EXPECT_EQ(api_.MailboxGetLength(&len), -1);
}

TEST_F(PotdprovTest, GroupsAndMembers) {
  auto sales = Gr("SALES", "sales@x", "sales.grp", "Sales", 1),
       team = Gr("SALES", "team@x", "t", "Team");
  EXPECT_EQ(api_.GroupAdd(&sales), 1);
  EXPECT_EQ(api_.GroupAdd(&team), 1);
  EXPECT_TRUE(fs::is_directory(dir_ + "/POSTOFFICES/SALES/GROUPS"));
  EXPECT_EQ(Table("POSTOFFICES/SALES/GROUP.TAB"),
            "sales@x\tsales.grp\tSales\t1\r\nteam@x\tt\tTeam\t0");

  auto m1 = Gm("SALES", "Sales", "a@x"), m2 = Gm("SALES", "SALES", "b@x"),
       m3 = Gm("SALES", "Team", "c@x");
  EXPECT_EQ(api_.GroupMemberAdd(&m1), 1);
  EXPECT_EQ(api_.GroupMemberAdd(&m2), 1);  // the same table, named in another case
  EXPECT_EQ(api_.GroupMemberAdd(&m3), 1);
  EXPECT_EQ(Table("POSTOFFICES/SALES/GROUPS/Sales.TAB"), "a@x\r\nb@x");

  auto probe = Gm("SALES", "Sales", "A@X");
  EXPECT_EQ(api_.GroupMemberGet(&probe), 1);
  EXPECT_STREQ(probe.Address, "A@X");  // the record is left as it was
  probe = Gm("SALES", "Sales", "");
  EXPECT_EQ(api_.GroupMemberGet(&probe), 0);

  auto get = Gr("SALES", "", "", "team");
  EXPECT_EQ(api_.GroupGet(&get), 1);
  EXPECT_STREQ(get.RecipientAddress, "team@x");
  EXPECT_STREQ(get.GroupName, "Team");

  std::vector<std::string> members;
  auto it = Gm("SALES", "Sales", "");
  for (int r = api_.GroupMemberFindFirst(&it); r == 1; r = api_.GroupMemberFindNext(&it))
    members.push_back(it.Address);
  EXPECT_EQ(members, (std::vector<std::string>{"a@x", "b@x"}));

  // An empty Address in the match record replaces every member.
  auto all = Gm("SALES", "Sales", ""), only = Gm("", "", "z@x");
  EXPECT_EQ(api_.GroupMemberEdit(&all, &only), 1);
  EXPECT_EQ(Table("POSTOFFICES/SALES/GROUPS/Sales.TAB"), "z@x\r\nz@x");

  // Removed by RecipientAddress alone, a group keeps its member table; by name it goes.
  auto byAddress = Gr("SALES", "team@x", "", "");
  EXPECT_EQ(api_.GroupRemove(&byAddress), 1);
  EXPECT_TRUE(fs::exists(dir_ + "/POSTOFFICES/SALES/GROUPS/Team.TAB"));
  auto byName = Gr("SALES", "", "", "SALES");
  EXPECT_EQ(api_.GroupRemove(&byName), 1);
  EXPECT_FALSE(fs::exists(dir_ + "/POSTOFFICES/SALES/GROUPS/Sales.TAB"));
  EXPECT_EQ(Table("POSTOFFICES/SALES/GROUP.TAB"), "");
}

// A stored column too long for the buffer it is read into reads as empty,
// replacing what the caller's field held; a caller's field without a NUL is
// written up to its width only, so that it reads back whole.
TEST_F(PotdprovTest, ColumnsTooLongForTheirBufferReadAsEmpty) {
  WriteFile(dir_ + "/POSTOFFICES/SALES/GROUP.TAB", "a@x\tfile\t" + std::string(1024, 'n') + "\t1");
  auto group = Gr("SALES", "", "", "caller's text");
  ASSERT_EQ(api_.GroupFindFirst(&group), 1);
  EXPECT_STREQ(group.RecipientAddress, "a@x");
  EXPECT_STREQ(group.GroupName, "");

  auto full = Mb("SALES", "bob", 1, 2, 1);
  std::memset(full.RedirectAddress, 'r', sizeof full.RedirectAddress);  // no NUL
  ASSERT_EQ(api_.MailboxAdd(&full), 1);
  EXPECT_EQ(Table("POSTOFFICES/SALES/MAILBOX.TAB"), "bob\t1\t2\t1\t" + std::string(511, 'r'));
  auto get = Mb("SALES", "bob");
  ASSERT_EQ(api_.MailboxGet(&get), 1);
  EXPECT_EQ(std::string(get.RedirectAddress), std::string(511, 'r'));
}

// Fields that would become paths or forge columns are refused, and nothing is touched.
TEST_F(PotdprovTest, RefusesFieldsThatEscapeTheirPlaceOrForgeLines) {
  auto ok = Mb("SALES", "ok");
  ASSERT_EQ(api_.MailboxAdd(&ok), 1);
  const auto before = Files();
  const std::string mailboxTable = Table("POSTOFFICES/SALES/MAILBOX.TAB");

  for (const char* bad : {"..", ".", "../SALES", "a/b", "a\\b", "x\ty", "", "c:", "CON", "nul.txt",
                          "COM1", "x.", "x ", " ", "..."}) {
    auto po = Po("Name", 0, bad);
    EXPECT_EQ(api_.PostofficeAdd(&po), 0) << bad;  // an empty Account names no line alone
    fs::remove(dir_ + "/POSTOFFICE.TAB");
    fs::remove(dir_ + "/POSTOFFICE.SAV");
    auto mb = Mb(bad, "m");
    EXPECT_EQ(api_.MailboxAdd(&mb), 0) << bad;
    EXPECT_EQ(api_.MailboxGet(&mb), 0) << bad;
    EXPECT_EQ(mb.Status, 0) << bad;  // no default mailbox for a refused postoffice
    auto gm = Gm("SALES", bad, "a@x");
    EXPECT_EQ(api_.GroupMemberAdd(&gm), 0) << bad;
    auto gr = Gr("SALES", "r@x", "f", bad);
    EXPECT_EQ(api_.GroupRemove(&gr), 0) << bad;
  }
  for (const char* forged : {"evil\tcolumn", "evil\nline", "evil\r"}) {
    auto mb = Mb("SALES", forged);
    EXPECT_EQ(api_.MailboxAdd(&mb), 0);
    auto redirect = Mb("SALES", "m", 0, 0, 0, forged);
    EXPECT_EQ(api_.MailboxAdd(&redirect), 0);
    auto match = Mb("SALES", "ok");
    EXPECT_EQ(api_.MailboxEdit(&match, &redirect), 0);
    auto member = Gm("SALES", "Sales", forged);
    EXPECT_EQ(api_.GroupMemberAdd(&member), 0);
  }
  EXPECT_EQ(Files(), before);
  EXPECT_EQ(Table("POSTOFFICES/SALES/MAILBOX.TAB"), mailboxTable);
}

// A postoffice's Name is its display name: stored and matched whatever it
// holds but TAB, CR and LF. Only an empty folder named like it is tidied up on
// removal, and a Name that cannot be a folder name skips that with an event.
TEST_F(PotdprovTest, DisplayNamesAreStoredWhateverFolderNamesTheyMakeUp) {
  WriteFile(dir_ + "/POSTOFFICE.TAB", "Sales: EU\t1\tSALESEU");
  auto slash = Po("Sales & Marketing / EMEA", 1, "SALESMKT"), colon = Po("Acme: HQ", 1, "ACME");
  EXPECT_EQ(api_.PostofficeAdd(&slash), 1);
  EXPECT_EQ(api_.PostofficeAdd(&colon), 1);
  auto match = Po("Acme: HQ", 0, ""), renamed = Po("R&D / Design Dept", 2, "ACME");
  EXPECT_EQ(api_.PostofficeEdit(&match, &renamed), 1);
  auto get = Po("r&d / design dept", 0, "");
  EXPECT_EQ(api_.PostofficeGet(&get), 1);
  EXPECT_STREQ(get.Account, "ACME");
  for (const char* forged : {"a\tb", "a\nb", "a\rb"}) {
    auto bad = Po(forged, 1, "X");
    EXPECT_EQ(api_.PostofficeAdd(&bad), 0);
  }
  auto carried = Po("Sales: EU", 0, "");
  EXPECT_EQ(api_.PostofficeRemove(&carried), 1);
  EXPECT_EQ(Table("POSTOFFICE.TAB"),
            "Sales & Marketing / EMEA\t1\tSALESMKT\r\nR&D / Design Dept\t2\tACME");
  const auto events = env_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("The folder of the postoffice \\\"Sales: EU\\\" was not removed"),
            std::string::npos)
      << events[0];
}

// Every position call numbers the lines alike: from 1, empty lines included.
// GetByPosition of an empty line gives nothing, FindNext passes over it.
TEST_F(PotdprovTest, PositionCallsShareOneNumberingOverEmptyLines) {
  const std::vector<std::vector<std::string>> tables = {
      {"bob", "ann", "", "cid"},
      {"", "bob", "", "", "ann"},
      {"bob", "", "", "ann", "cid"},
  };
  for (const auto& lines : tables) {
    std::string file;
    for (size_t i = 0; i < lines.size(); ++i) {
      file += (i ? "\r\n" : "") + lines[i] + (lines[i].empty() ? "" : "\t1\t10\t0\t");
    }
    WriteFile(dir_ + "/POSTOFFICES/SALES/MAILBOX.TAB", file);
    std::string postoffices;
    for (size_t i = 0; i < lines.size(); ++i) {
      postoffices += (i ? "\r\n" : "") + lines[i] + (lines[i].empty() ? "" : "\t1\tACC");
    }
    WriteFile(dir_ + "/POSTOFFICE.TAB", postoffices);
    const int32_t count = static_cast<int32_t>(lines.size());
    auto len = Mb("SALES", "");
    EXPECT_EQ(api_.MailboxGetLength(&len), count) << file;
    for (int32_t n = 0; n <= count + 1; ++n) {
      const std::string at = n >= 1 && n <= count ? lines[n - 1] : "";
      auto rec = Mb("SALES", "");
      int32_t pos = n;
      EXPECT_EQ(api_.MailboxGetByPosition(&rec, &pos), at.empty() ? 0 : 1) << file << " @" << n;
      if (!at.empty()) {
        EXPECT_EQ(std::string(rec.Mailbox), at) << file << " @" << n;
      }

      std::string next;
      for (int32_t k = n + 1; k <= count && next.empty(); ++k) next = lines[k - 1];
      rec = Mb("SALES", "");
      pos = n;
      api_.MailboxSetPosition(&pos);
      EXPECT_EQ(api_.MailboxFindNext(&rec), next.empty() ? 0 : 1) << file << " after " << n;
      if (!next.empty()) {
        EXPECT_EQ(std::string(rec.Mailbox), next) << file << " after " << n;
      }
      // The postoffice table numbers its lines the same way.
      auto po = Po("", 0, "");
      pos = n;
      api_.PostofficeSetPosition(&pos);
      EXPECT_EQ(api_.PostofficeFindNext(&po), next.empty() ? 0 : 1) << file << " after " << n;
      if (!next.empty()) {
        EXPECT_EQ(std::string(po.Name), next) << file << " after " << n;
      }
    }
    auto named = Po("any", 0, "");
    EXPECT_EQ(api_.PostofficeGetLength(&named), count) << file;
  }
}

TEST_F(PotdprovTest, FindPositionsArePerThreadAndPerKind) {
  WriteFile(dir_ + "/POSTOFFICES/SALES/MAILBOX.TAB",
            "a\t0\t0\t0\t\r\nb\t0\t0\t0\t\r\nc\t0\t0\t0\t");
  auto rec = Mb("SALES", "");
  ASSERT_EQ(api_.MailboxFindFirst(&rec), 1);
  ASSERT_EQ(api_.MailboxFindNext(&rec), 1);
  EXPECT_STREQ(rec.Mailbox, "b");
  std::thread([&] {
    auto other = Mb("SALES", "");
    EXPECT_EQ(api_.MailboxFindNext(&other), 1);  // a new thread starts before the first line
    EXPECT_STREQ(other.Mailbox, "a");
  }).join();
  auto po = Po("", 0, "");
  api_.PostofficeFindFirst(&po);  // another kind's position is its own
  ASSERT_EQ(api_.MailboxFindNext(&rec), 1);
  EXPECT_STREQ(rec.Mailbox, "c");
}

TEST_F(PotdprovTest, ATableThatCannotBeReadIsLeftAlone) {
  fs::create_directories(dir_ + "/POSTOFFICE.TAB");  // a folder where the table should be
  auto rec = Po("A", 1, "A");
  EXPECT_EQ(api_.PostofficeAdd(&rec), 0);
  EXPECT_EQ(api_.PostofficeGet(&rec), 0);
  EXPECT_TRUE(fs::is_directory(dir_ + "/POSTOFFICE.TAB"));
  EXPECT_FALSE(fs::exists(dir_ + "/POSTOFFICE.BLK"));
  EXPECT_FALSE(fs::exists(dir_ + "/POSTOFFICE.TMP"));
}

TEST(PotdprovConfiguration, AnEmptyConfigurationDirectoryFailsEveryCall) {
  kstest::TestEnv env;
  SetConfigurationDirectory("");
  Api api{};
  ASSERT_TRUE(api.Load(ModulePath(kstest::BuildDir())));
  auto po = Po("A", 0, "A");
  EXPECT_EQ(api.PostofficeAdd(&po), 0);
  EXPECT_EQ(api.PostofficeGet(&po), 0);
  EXPECT_EQ(api.PostofficeGetLength(&po), -1);
  auto mb = Mb("SALES", "m");
  EXPECT_EQ(api.MailboxAdd(&mb), 0);
  api.Free();
  EXPECT_EQ(env.events().size(), 1u);  // reported once
  EXPECT_FALSE(fs::exists("/POSTOFFICE.TAB"));
}

}  // namespace
