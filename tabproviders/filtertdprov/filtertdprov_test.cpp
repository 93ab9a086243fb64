// filtertdprov loaded the real way, against real table files in folders laid
// out as the postoffice front-end makes them (upper-case POSTOFFICES and
// MAILBOXES, while this module names "Postoffices" and "Mailboxes").
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <regex>
#include <thread>

#include "filtertdprov_testapi.h"
#include "ks_test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace filtertdprov_test;
using kstest::ReadFile;
using kstest::WriteFile;

const Where kServer{"", ""};
const Where kSales{"sales", ""};
const Where kBob{"SALES", "BOB"};

class FiltertdprovTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.path("config");
    fs::create_directories(dir_ + "/POSTOFFICES/SALES/MAILBOXES/bob");
    fs::create_directories(dir_ + "/POSTOFFICES/SALES/RULES");
    SetConfigurationDirectory(dir_);
    for (const char* name :
         {"Write Wait Timeout", "Read Wait Timeout", "UnBlock Timeout", "Apply Timeout"}) {
      SetProviderSetting(name, 0);
    }
    ASSERT_TRUE(api_.Load(ModulePath(kstest::BuildDir())));
  }
  void TearDown() override { api_.Free(); }

  std::string Table(const std::string& rel) const { return ReadFile(dir_ + "/" + rel); }
  void Seed(const std::string& rel, const std::string& bytes) const {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    WriteFile(dir_ + "/" + rel, bytes);
  }
  bool Exists(const std::string& rel) const { return fs::exists(dir_ + "/" + rel); }
  // Every path below the configuration directory, for "nothing was touched".
  std::vector<std::string> Tree() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      out.push_back(fs::relative(e.path(), dir_).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  bool Reported(const std::string& text) const {
    for (const auto& line : env_.events())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  kstest::TestEnv env_;
  std::string dir_;
  Api api_{};
};

TEST_F(FiltertdprovTest, FilterTablesLandInTheScopeFoldersWhateverTheLetterCase) {
  auto server = Filter({"", "ignored"}, "F1", 1, "C1", "d", "e", "f");
  EXPECT_EQ(api_.filter.Add(&server), 1);
  EXPECT_EQ(Table("FILTERS/FILTER.TAB"), "F1\t1\tC1\td\te\tf");
  EXPECT_TRUE(Reported("\"KS-PR-FILTER\""));
  EXPECT_TRUE(Reported("KS-PR-FILTER error: "));
  EXPECT_TRUE(Reported("KS-IF-100 creating new filter file "));

  auto po = Filter(kSales, "F2", 2, "C2");
  auto po2 = Filter({"Sales", ""}, "F3", 3, "C3");
  auto mb = Filter(kBob, "F4", 4, "C4");
  EXPECT_EQ(api_.filter.Add(&po), 1);
  EXPECT_EQ(api_.filter.Add(&po2), 1);
  EXPECT_EQ(api_.filter.Add(&mb), 1);
  EXPECT_EQ(Table("POSTOFFICES/SALES/RULES/FILTER.TAB"), "F2\t2\tC2\t\t\t\r\nF3\t3\tC3\t\t\t");
  EXPECT_EQ(Table("POSTOFFICES/SALES/MAILBOXES/bob/RULES/FILTER.TAB"), "F4\t4\tC4\t\t\t");
  // The other families share the scope folders and make their own subfolders.
  auto crit = Criteria(kBob, "C4", 1, "From", "x@y", "", "", 7);
  auto task = Task(kSales, "F2", 1, "Move", "Junk");
  auto act = Action(kSales, "", 1, "a");
  EXPECT_EQ(api_.criteria.Add(&crit), 1);
  EXPECT_EQ(api_.task.Add(&task), 1);
  EXPECT_EQ(api_.action.Add(&act), 1);
  EXPECT_TRUE(Exists("POSTOFFICES/SALES/MAILBOXES/bob/RULES/CRITERIA/C4.TAB"));
  EXPECT_TRUE(Exists("POSTOFFICES/SALES/RULES/ACTIONS/F2.TAB"));
  EXPECT_TRUE(Exists("POSTOFFICES/SALES/RULES/FILTER-ACTION.TAB"));
  // No second spelling of a folder, and nothing left of the write cycles.
  for (const auto& path : Tree()) {
    EXPECT_EQ(path.find("Postoffices"), std::string::npos) << path;
    EXPECT_EQ(path.find("Mailboxes"), std::string::npos) << path;
    EXPECT_EQ(path.find(".BLK"), std::string::npos) << path;
    EXPECT_EQ(path.find(".TMP"), std::string::npos) << path;
  }
}

TEST_F(FiltertdprovTest, ScopeFoldersEachFamilyMakes) {
  // The filter table makes a postoffice's folder and its Mailboxes folder; the
  // other families need them to exist.
  auto crit = Criteria({"NEWPO", "m"}, "C", 1);
  EXPECT_EQ(api_.criteria.Add(&crit), 0);
  EXPECT_FALSE(Exists("Postoffices"));
  auto filter = Filter({"NEWPO", ""}, "F");
  EXPECT_EQ(api_.filter.Add(&filter), 1);
  EXPECT_TRUE(Exists("POSTOFFICES/NEWPO/RULES/FILTER.TAB"));
  filter = Filter({"NEWPO", "m"}, "F");
  EXPECT_EQ(api_.filter.Add(&filter), 1);
  EXPECT_TRUE(Exists("POSTOFFICES/NEWPO/Mailboxes/m/RULES/FILTER.TAB"));
  // An action, criteria or task call in a mailbox scope makes the mailbox's
  // folders once the Mailboxes folder exists; reading calls too.
  auto task = Task({"SALES", "amy"}, "T1");
  EXPECT_EQ(api_.task.Get(&task), 0);
  EXPECT_TRUE(fs::is_directory(dir_ + "/POSTOFFICES/SALES/MAILBOXES/amy/RULES"));
  EXPECT_FALSE(Exists("POSTOFFICES/SALES/MAILBOXES/amy/RULES/ACTIONS"));  // only Add makes it
}

TEST_F(FiltertdprovTest, FilterGetCopiesEveryMatchInTurn) {
  Seed("FILTERS/FILTER.TAB",
       "A\t1\tCA\td\te\tfirst\r\n"
       "B\t2\tCB\td\te\tsecond\r\n"
       "A\t1\tCA\td\te\tlater\r\n"
       "C\t3\tCC\td\tlong5\tthird");
  struct Case {
    const char* name;
    FilterRecord probe;
    int result;
    const char* column1;
    const char* column6;
  } cases[] = {
      // The first line, then the later one equal to it in columns 1 to 5.
      {"all", Filter(kServer, "", -1), 1, "A", "later"},
      {"by id", Filter(kServer, "b", -1), 1, "B", "second"},
      {"by number", Filter(kServer, "", 3), 1, "C", "third"},
      // Column 6 is not compared by Get.
      {"column 6 ignored", Filter(kServer, "C", -1, "", "", "", "nothing like it"), 1, "C",
       "third"},
      {"none", Filter(kServer, "Z", -1), 0, "Z", ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(api_.filter.Get(&c.probe), c.result) << c.name;
    EXPECT_STREQ(c.probe.Column1, c.column1) << c.name;
    if (c.result == 1) {
      EXPECT_STREQ(c.probe.Column6, c.column6) << c.name;
    }
  }
  auto missing = Filter(kSales, "", -1);
  EXPECT_EQ(api_.filter.Get(&missing), 0);  // no table in that scope
}

// A filter table of one-letter ids with one-digit numbers: "A1 B2" gives the
// lines "A TAB 1 TAB TAB TAB TAB" and "B TAB 2 ...".
std::string Rows(const std::string& rows) {
  std::istringstream in(rows);
  std::string out;
  for (std::string row; in >> row;) {
    if (!out.empty()) out += "\r\n";
    out += row.substr(0, 1) + "\t" + row.substr(1) + "\t\t\t\t";
  }
  return out;
}

TEST_F(FiltertdprovTest, FilterEditChangesInPlaceOrMovesToAPosition) {
  struct Case {
    const char* name;
    const char* match;
    int32_t position;
    const char* table;
  } cases[] = {
      {"in place", "C", 0, "A1 B2 X9 D4"},
      {"to the top", "C", 1, "X9 A1 B2 D4"},
      {"its own place", "C", 3, "A1 B2 X9 D4"},
      {"to the end", "A", 4, "B2 C3 D4 X9"},
      {"past the end", "B", 40, "A1 C3 D4 X9"},
      {"matching nothing inserts", "Q", 2, "A1 X9 B2 C3 D4"},
      {"every match goes", "", 2, "X9"},
  };
  for (const auto& c : cases) {
    Seed("FILTERS/FILTER.TAB", Rows("A1 B2 C3 D4"));
    auto match = Filter(kServer, c.match, -1);
    auto rec = Filter({"OTHER", ""}, "X", 9);  // the scope comes from the match record
    rec.FilterPosition = c.position;
    EXPECT_EQ(api_.filter.Edit(&match, &rec), 1) << c.name;
    EXPECT_EQ(Table("FILTERS/FILTER.TAB"), Rows(c.table)) << c.name;
  }
  EXPECT_FALSE(Exists("Postoffices/OTHER"));
  EXPECT_FALSE(Exists("POSTOFFICES/OTHER"));
  // Edit needs an existing table.
  auto match = Filter(kSales, "A", -1), rec = Filter(kSales, "B", 1);
  EXPECT_EQ(api_.filter.Edit(&match, &rec), 0);
  rec.FilterPosition = 1;
  EXPECT_EQ(api_.filter.Edit(&match, &rec), 0);
  EXPECT_FALSE(Exists("POSTOFFICES/SALES/RULES/FILTER.TAB"));
}

TEST_F(FiltertdprovTest, FilterRemoveTakesItsTablesAlong) {
  const std::string rules = "POSTOFFICES/SALES/RULES/";
  Seed(rules + "FILTER.TAB", "F1\t1\tC1\t\t\t\r\nF2\t2\tC2\t\t\t\r\nF3\t3\tC1\t\t\t");
  for (const char* t :
       {"ACTIONS/F1", "ACTIONS/F2", "ACTIONS/F3", "ACTIONS/GONE", "CRITERIA/C1", "CRITERIA/C2"}) {
    Seed(rules + t + ".TAB", "x");
    Seed(rules + t + ".BAK", "x");
  }
  // F2 goes with its task and criteria tables.
  auto f2 = Filter(kSales, "f2", -1);
  EXPECT_EQ(api_.filter.Remove(&f2), 1);
  EXPECT_FALSE(Exists(rules + "ACTIONS/F2.TAB"));
  EXPECT_FALSE(Exists(rules + "ACTIONS/F2.BAK"));
  EXPECT_FALSE(Exists(rules + "CRITERIA/C2.TAB"));
  EXPECT_FALSE(Exists(rules + "CRITERIA/C2.BAK"));
  // A match on the id that fails on another column removes nothing, and the
  // task table of the filter that stays is kept.
  auto f1 = Filter(kSales, "F1", 99);
  EXPECT_EQ(api_.filter.Remove(&f1), 0);
  EXPECT_TRUE(Exists(rules + "ACTIONS/F1.TAB"));
  // A task table that no filter names any more goes even when nothing matched.
  auto gone = Filter(kSales, "GONE", -1);
  EXPECT_EQ(api_.filter.Remove(&gone), 0);
  EXPECT_FALSE(Exists(rules + "ACTIONS/GONE.TAB"));
  // F1 and F3 share criteria C1: it stays until the last of them goes.
  f1 = Filter(kSales, "F1", -1);
  EXPECT_EQ(api_.filter.Remove(&f1), 1);
  EXPECT_FALSE(Exists(rules + "ACTIONS/F1.TAB"));
  EXPECT_TRUE(Exists(rules + "CRITERIA/C1.TAB"));
  auto f3 = Filter(kSales, "", 3);
  EXPECT_EQ(api_.filter.Remove(&f3), 1);
  EXPECT_FALSE(Exists(rules + "CRITERIA/C1.TAB"));
  EXPECT_FALSE(Exists(rules + "ACTIONS/F3.TAB"));
  EXPECT_EQ(Table(rules + "FILTER.TAB"), "");
  EXPECT_FALSE(Reported("KS-PR-FILTER-X"));

  fs::create_directories(dir_ + "/FILTERS");
  auto none = Filter(kServer, "F1", -1);
  EXPECT_EQ(api_.filter.Remove(&none), 0);
  EXPECT_TRUE(Reported("\"KS-PR-FILTER-X\""));
  EXPECT_TRUE(Reported("Unable to locate Filter.tab during delete operation "));
}

// Ids name files, and file names fold beyond ASCII: filters "\xC9" and "\xE9"
// (different ids to the table texts) share one task table and one criteria
// table, which stay while either filter remains.
TEST_F(FiltertdprovTest, FilterRemoveKeepsTablesARemainingFilterNamesAsFiles) {
  const std::string rules = "POSTOFFICES/SALES/RULES/";
  Seed(rules + "FILTER.TAB", "\xC9\t1\tK\xC9\t\t\t\r\n\xE9\t2\tk\xE9\t\t\t");
  Seed(rules + "ACTIONS/\xC9.TAB", "x");
  Seed(rules + "CRITERIA/K\xC9.TAB", "x");
  auto upper = Filter(kSales, "\xC9", -1);
  EXPECT_EQ(api_.filter.Remove(&upper), 1);
  EXPECT_EQ(Table(rules + "FILTER.TAB"), "\xE9\t2\tk\xE9\t\t\t");
  EXPECT_TRUE(Exists(rules + "ACTIONS/\xC9.TAB"));
  EXPECT_TRUE(Exists(rules + "CRITERIA/K\xC9.TAB"));
  auto lower = Filter(kSales, "\xE9", -1);
  EXPECT_EQ(api_.filter.Remove(&lower), 1);
  EXPECT_FALSE(Exists(rules + "ACTIONS/\xC9.TAB"));
  EXPECT_FALSE(Exists(rules + "CRITERIA/K\xC9.TAB"));
}

TEST_F(FiltertdprovTest, ActionAddMakesIdsAndFindsDuplicatesWithoutThem) {
  auto first = Action(kServer, "caller id", 1, "a", "b", "c", "d");
  EXPECT_EQ(api_.action.Add(&first), 1);
  const std::regex id("^[0-9A-F]{32}\\.KSD$");
  EXPECT_TRUE(std::regex_match(first.Column1, id)) << first.Column1;
  EXPECT_EQ(Table("FILTERS/FILTER-ACTION.TAB"), std::string(first.Column1) + "\t1\ta\tb\tc\td");
  EXPECT_FALSE(Exists("FILTERS/FILTER-ACTION.BLK"));

  auto second = Action(kServer, "", 1, "a", "b", "c", "other");
  EXPECT_EQ(api_.action.Add(&second), 1);
  EXPECT_TRUE(std::regex_match(second.Column1, id));
  EXPECT_STRNE(second.Column1, first.Column1);

  // Empty Column1: a duplicate of a line equal in columns 2 to 6.
  auto dup = Action(kServer, "", 1, "A", "B", "C", "D");
  EXPECT_EQ(api_.action.Add(&dup), 0);
  EXPECT_STREQ(dup.Column1, "");
  // A Column1 that no line holds is never a duplicate.
  auto fresh = Action(kServer, "not there", 1, "a", "b", "c", "d");
  EXPECT_EQ(api_.action.Add(&fresh), 1);

  // Walk the table with the criteria reset before each step.
  std::vector<std::string> walked;
  auto rec = Action(kServer, "", -1);
  for (int r = api_.action.FindFirst(&rec); r == 1; r = api_.action.FindNext(&rec)) {
    walked.push_back(rec.Column6);
    rec = Action(kServer, "", -1);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"d", "other", "d"}));

  auto match = Action(kServer, first.Column1, -1), edited = Action(kServer, "renamed", 5, "z");
  EXPECT_EQ(api_.action.Edit(&match, &edited), 1);
  auto get = Action(kServer, "RENAMED", -1);
  EXPECT_EQ(api_.action.Get(&get), 1);
  EXPECT_EQ(get.Column2, 5);
  auto gone = Action(kServer, "", 1);
  EXPECT_EQ(api_.action.Remove(&gone), 1);
  EXPECT_EQ(api_.action.Remove(&gone), 0);
  EXPECT_EQ(Table("FILTERS/FILTER-ACTION.TAB"), "renamed\t5\tz\t\t\t");
}

TEST_F(FiltertdprovTest, CriteriaKeepColumnSixButNeverCompareIt) {
  auto c = Criteria(kSales, "crit1", 2, "Subject", "free money", "contains", "x", 5);
  EXPECT_EQ(api_.criteria.Add(&c), 1);
  EXPECT_EQ(Table("POSTOFFICES/SALES/RULES/CRITERIA/crit1.TAB"),
            "2\tSubject\tfree money\tcontains\tx\t5");
  auto sameButSix = Criteria(kSales, "CRIT1", 2, "Subject", "free money", "contains", "x", 6);
  EXPECT_EQ(api_.criteria.Add(&sameButSix), 0);
  auto get = Criteria(kSales, "crit1", -1);
  EXPECT_EQ(api_.criteria.Get(&get), 1);
  EXPECT_EQ(get.Column6, 5);
  EXPECT_STREQ(get.Column3, "free money");

  // A line without a TAB gives Column6 1, also when a rewrite normalises it.
  Seed("POSTOFFICES/SALES/RULES/CRITERIA/crit2.TAB", "7\r\n3\tTo\tme\tis\t\t0");
  auto plain = Criteria(kSales, "crit2", 7);
  EXPECT_EQ(api_.criteria.Get(&plain), 1);
  EXPECT_EQ(plain.Column6, 1);
  auto match = Criteria(kSales, "crit2", 3),
       edited = Criteria(kSales, "", 4, "To", "you", "is", "", 0);
  EXPECT_EQ(api_.criteria.Edit(&match, &edited), 1);
  EXPECT_EQ(Table("POSTOFFICES/SALES/RULES/CRITERIA/crit2.TAB"),
            "7\t\t\t\t\t1\r\n4\tTo\tyou\tis\t\t0");
  auto walk = Criteria(kSales, "crit2", -1);
  EXPECT_EQ(api_.criteria.FindFirst(&walk), 1);
  walk = Criteria(kSales, "crit2", -1);
  EXPECT_EQ(api_.criteria.FindNext(&walk), 1);
  EXPECT_STREQ(walk.Column3, "you");
  auto rm = Criteria(kSales, "crit2", 7);
  EXPECT_EQ(api_.criteria.Remove(&rm), 1);
}

TEST_F(FiltertdprovTest, TaskGetComparesFourColumns) {
  Seed("FILTERS/ACTIONS/F1.TAB", "1\tMove\tJunk\tnow\tfirst\r\n2\tCopy\tKeep\tlater\tsecond");
  auto t = Task(kServer, "F1", -1, "", "", "", "second");
  EXPECT_EQ(api_.task.Get(&t), 1);
  EXPECT_STREQ(t.Column5, "first");  // Column5 is not compared: the first line wins
  EXPECT_EQ(t.Column1, 1);
  auto dup = Task(kServer, "F1", 2, "copy", "keep", "LATER", "SECOND");
  EXPECT_EQ(api_.task.Add(&dup), 0);
  auto add = Task(kServer, "F1", 2, "copy", "keep", "LATER", "third");
  EXPECT_EQ(api_.task.Add(&add), 1);
  auto match = Task(kServer, "F1", 1), edited = Task(kServer, "", 9, "Delete");
  EXPECT_EQ(api_.task.Edit(&match, &edited), 1);
  EXPECT_EQ(Table("FILTERS/ACTIONS/F1.TAB"),
            "9\tDelete\t\t\t\r\n2\tCopy\tKeep\tlater\tsecond\r\n2\tcopy\tkeep\tLATER\tthird");
  auto rm = Task(kServer, "F1", 2);
  EXPECT_EQ(api_.task.Remove(&rm), 1);
  EXPECT_EQ(Table("FILTERS/ACTIONS/F1.TAB"), "9\tDelete\t\t\t");
}

TEST_F(FiltertdprovTest, FindPositionsArePerThreadAndPerKind) {
  Seed("FILTERS/FILTER.TAB", "A\t1\t\t\t\t\r\n\r\nB\t2\t\t\t\t\r\nC\t3\t\t\t\t");
  Seed("POSTOFFICES/SALES/RULES/FILTER.TAB",
       "P\t1\t\t\t\t\r\nQ\t2\t\t\t\t\r\nR\t3\t\t\t\t\r\nS\t4\t\t\t\t");
  auto rec = Filter(kServer, "", -1);
  ASSERT_EQ(api_.filter.FindFirst(&rec), 1);
  rec = Filter(kServer, "", -1);
  ASSERT_EQ(api_.filter.FindNext(&rec), 1);
  EXPECT_STREQ(rec.Column1, "B");  // the empty line counts but is never found
  std::thread([&] {
    auto other = Filter(kServer, "", -1);
    EXPECT_EQ(api_.filter.FindNext(&other), 1);  // a new thread starts at the top
    EXPECT_STREQ(other.Column1, "A");
  }).join();
  auto action = Action(kServer, "", -1);
  api_.action.FindFirst(&action);  // another kind keeps its own position
  // The position is per kind, not per scope: line 4 of the other table.
  rec = Filter(kSales, "", -1);
  ASSERT_EQ(api_.filter.FindNext(&rec), 1);
  EXPECT_STREQ(rec.Column1, "S");
  rec = Filter(kSales, "", -1);
  EXPECT_EQ(api_.filter.FindNext(&rec), 0);
  // The found record is the next criteria.
  ASSERT_EQ(api_.filter.FindFirst(&rec), 1);
  EXPECT_STREQ(rec.Column1, "P");
  EXPECT_EQ(api_.filter.FindNext(&rec), 0);
}

// Fields that would become paths or forge columns are refused, and nothing is touched.
TEST_F(FiltertdprovTest, RefusesFieldsThatEscapeTheirPlaceOrForgeLines) {
  auto keep = Filter(kSales, "F1", 1, "C1");
  ASSERT_EQ(api_.filter.Add(&keep), 1);
  const auto before = Tree();
  const std::string table = Table("POSTOFFICES/SALES/RULES/FILTER.TAB");

  for (const char* bad : {"..", ".", "../x", "a/b", "a\\b", "c:", "x*", "CON", "nul.tab", "x."}) {
    auto po = Filter({bad, ""}, "F");
    EXPECT_EQ(api_.filter.Add(&po), 0) << bad;
    auto mb = Filter({"SALES", bad}, "F");
    EXPECT_EQ(api_.filter.Add(&mb), 0) << bad;
    auto id = Filter(kSales, bad, 1, "C");
    EXPECT_EQ(api_.filter.Add(&id), 0) << bad;
    auto crit = Filter(kSales, "F", 1, bad);
    EXPECT_EQ(api_.filter.Add(&crit), 0) << bad;
    auto c = Criteria(kSales, bad, 1);
    EXPECT_EQ(api_.criteria.Add(&c), 0) << bad;
    EXPECT_EQ(api_.criteria.Get(&c), 0) << bad;
    auto t = Task(kBob, bad, 1);
    EXPECT_EQ(api_.task.Add(&t), 0) << bad;
    auto rm = Filter({bad, ""}, "F1", -1);
    EXPECT_EQ(api_.filter.Remove(&rm), 0) << bad;
  }
  auto emptyId = Criteria(kSales, "", 1);
  EXPECT_EQ(api_.criteria.Add(&emptyId), 0);
  for (const char* forged : {"evil\tcolumn", "evil\nline", "evil\r"}) {
    auto f = Filter(kSales, "F9", 1, "C9", forged);
    EXPECT_EQ(api_.filter.Add(&f), 0);
    auto match = Filter(kSales, "F1", -1);
    EXPECT_EQ(api_.filter.Edit(&match, &f), 0);
    f.FilterPosition = 1;
    EXPECT_EQ(api_.filter.Edit(&match, &f), 0);
    auto a = Action(kSales, "", 1, "", "", "", forged);
    EXPECT_EQ(api_.action.Add(&a), 0);
    auto c = Criteria(kSales, "C1", 1, "", "", forged);
    EXPECT_EQ(api_.criteria.Add(&c), 0);
    auto t = Task(kSales, "F1", 1, forged);
    EXPECT_EQ(api_.task.Add(&t), 0);
  }
  EXPECT_EQ(Tree(), before);
  EXPECT_EQ(Table("POSTOFFICES/SALES/RULES/FILTER.TAB"), table);
}

// A table that exists but cannot be read is never replaced by a new one.
TEST_F(FiltertdprovTest, ATableThatCannotBeOpenedIsLeftAlone) {
  fs::create_directories(dir_ + "/FILTERS/FILTER.TAB");
  auto f = Filter(kServer, "F", 1);
  EXPECT_EQ(api_.filter.Add(&f), 0);
  EXPECT_TRUE(fs::is_directory(dir_ + "/FILTERS/FILTER.TAB"));
  auto a = Action(kServer, "", 1);
  Seed("FILTERS/FILTER-ACTION.TAB", "ID\t1\t\t\t\t");
  fs::permissions(dir_ + "/FILTERS/FILTER-ACTION.TAB", fs::perms::none);
  if (::geteuid() != 0) {
    EXPECT_EQ(api_.action.Add(&a), 0);
    fs::permissions(dir_ + "/FILTERS/FILTER-ACTION.TAB",
                    fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Table("FILTERS/FILTER-ACTION.TAB"), "ID\t1\t\t\t\t");
  }
  EXPECT_FALSE(Exists("FILTERS/FILTER.BLK"));
  EXPECT_FALSE(Exists("FILTERS/FILTER-ACTION.BLK"));
}

// Long columns survive rewrites whole; a record field takes what fits.
TEST_F(FiltertdprovTest, LongLinesStayWhole) {
  const std::string six(1023, 's');
  auto f = Filter(kServer, "F", 1, "C", "d", "e", six);
  ASSERT_EQ(api_.filter.Add(&f), 1);
  auto g = Filter(kServer, "G", 2);
  ASSERT_EQ(api_.filter.Add(&g), 1);
  EXPECT_EQ(Table("FILTERS/FILTER.TAB"), "F\t1\tC\td\te\t" + six + "\r\nG\t2\t\t\t\t");
  auto get = Filter(kServer, "F", -1);
  ASSERT_EQ(api_.filter.Get(&get), 1);
  EXPECT_EQ(std::string(get.Column6), six);
  // A stored column longer than its field is cut to fit.
  Seed("FILTERS/ACTIONS/F.TAB", "1\t" + std::string(300, 'x') + "\t\t\t");
  auto t = Task(kServer, "F", -1);
  ASSERT_EQ(api_.task.Get(&t), 1);
  EXPECT_EQ(std::string(t.Column2), std::string(127, 'x'));
}

// A stored column too long for the buffer it is read into reads as empty,
// replacing what the caller's field held; a caller's field without a NUL is
// written up to its width only, so that it reads back whole.
TEST_F(FiltertdprovTest, ColumnsTooLongForTheirBufferReadAsEmpty) {
  Seed("FILTERS/FILTER.TAB", "F\t1\tC\td\te\t" + std::string(1024, 's'));
  auto get = Filter(kServer, "F", -1, "", "", "", "caller's text");
  ASSERT_EQ(api_.filter.Get(&get), 1);
  EXPECT_STREQ(get.Column6, "");
  Seed("FILTERS/ACTIONS/F.TAB", "1\tb\tc\td\t" + std::string(1024, 'e'));
  auto task = Task(kServer, "F", -1, "", "", "", "caller's text");
  ASSERT_EQ(api_.task.Get(&task), 1);
  EXPECT_STREQ(task.Column4, "d");
  EXPECT_STREQ(task.Column5, "");

  fs::remove(dir_ + "/FILTERS/FILTER.TAB");
  auto full = Filter(kServer, "G", 2);
  std::memset(full.Column6, 'f', sizeof full.Column6);  // no NUL
  ASSERT_EQ(api_.filter.Add(&full), 1);
  EXPECT_EQ(Table("FILTERS/FILTER.TAB"), "G\t2\t\t\t\t" + std::string(1023, 'f'));
  auto back = Filter(kServer, "G", -1);
  ASSERT_EQ(api_.filter.Get(&back), 1);
  EXPECT_EQ(std::string(back.Column6), std::string(1023, 'f'));
}

TEST_F(FiltertdprovTest, AHeldTableIsReported) {
  Seed("FILTERS/FILTER.TAB", "");
  Seed("FILTERS/FILTER.BLK", "");
  auto f = Filter(kServer, "F", 1);
  EXPECT_EQ(api_.filter.Add(&f), 0);
  EXPECT_TRUE(Reported("KS-EF-100 Could not access block file FILTERS\\\\FILTER\\n"));
  EXPECT_EQ(api_.filter.Remove(&f), 0);
  EXPECT_TRUE(Reported("Unable to block during filter delete operation FILTERS\\\\FILTER\\n"));
  EXPECT_TRUE(Reported("Timed out waiting to block for FILTERS\\\\FILTER."));
  EXPECT_TRUE(Exists("FILTERS/FILTER.BLK"));  // a young block is not broken
}

TEST(FiltertdprovConfiguration, AnEmptyConfigurationDirectoryFailsEveryCall) {
  kstest::TestEnv env;
  SetConfigurationDirectory("");
  Api api{};
  ASSERT_TRUE(api.Load(ModulePath(kstest::BuildDir())));
  auto f = Filter(kServer, "F", 1);
  EXPECT_EQ(api.filter.Add(&f), 0);
  EXPECT_EQ(api.filter.Get(&f), 0);
  auto a = Action(kSales, "", 1);
  EXPECT_EQ(api.action.Add(&a), 0);
  api.Free();
  EXPECT_EQ(env.events().size(), 1u);  // reported once
  EXPECT_FALSE(fs::exists("/FILTERS"));
}

}  // namespace
