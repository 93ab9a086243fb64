// Filter tables among the other modules and under contention: in the folders
// the postoffice front-end makes, shared by writer processes and threads, and
// with every file-system call of a change failed in turn.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "filtertdprov_testapi.h"
#include "ks_test_env.h"
#include "ksp/fault.h"
#include "poprov_fixture.h"
#include "table_writers.h"

namespace {

namespace fs = std::filesystem;
using namespace filtertdprov_test;

std::string Module() { return ModulePath(kstest::BuildDir()); }

// Starts filter_writer on postoffice po with its standard output in outFile.
pid_t StartWriter(const std::string& po, const std::string& prefix, int count, int threads,
                  const std::string& outFile) {
  return kstest::StartWriter({kstest::BuildDir() + "/tests/filter_writer", Module(), po, prefix,
                              std::to_string(count), std::to_string(threads)},
                             outFile);
}

// The ids of a filter table, checking that every line is whole (six columns,
// the criteria id equal to the id) and that no id is there twice.
std::vector<std::string> FilterIds(const std::string& bytes) {
  return kstest::CheckTable(bytes, 6);
}

class FilterTablesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.path("config");
    fs::create_directories(dir_ + "/POSTOFFICES/SALES/RULES");
    SetConfigurationDirectory(dir_);
  }
  std::string TablePath() const { return dir_ + "/POSTOFFICES/SALES/RULES/FILTER.TAB"; }

  kstest::TestEnv env_;
  std::string dir_;
};

// Writer processes with two threads each add filters while threads of this
// process add more and move one filter up and down the table.
TEST_F(FilterTablesTest, ProcessesAndThreadsChangingOneTableLoseNothing) {
  SetProviderSetting("Write Wait Timeout", 60);  // nobody gives up
  Api api{};
  ASSERT_TRUE(api.Load(Module()));
  auto pin = Filter({"SALES", ""}, "PIN", 0, "PIN");
  ASSERT_EQ(api.filter.Add(&pin), 1);

  constexpr int kProcesses = 3, kThreads = 2, kAdds = 3;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pids.push_back(StartWriter("sales", "p" + std::to_string(p), kAdds, kThreads,
                               env_.path("out" + std::to_string(p))));
    ASSERT_GT(pids.back(), 0);
  }
  std::atomic<int> failures{0};
  std::thread mover([&] {
    for (int i = 0; i < 6; ++i) {
      auto match = Filter({"Sales", ""}, "pin", -1), rec = Filter({}, "PIN", i, "PIN");
      rec.FilterPosition = (i % 2 == 0) ? 1 : 1000;
      if (api.filter.Edit(&match, &rec) != 1) ++failures;
    }
  });
  std::thread adder([&] {
    for (int i = 0; i < kAdds; ++i) {
      const std::string name = "local-" + std::to_string(i);
      auto rec = Filter({"SALES", ""}, name, i, name);
      if (api.filter.Add(&rec) != 1) ++failures;
    }
  });
  mover.join();
  adder.join();
  for (pid_t pid : pids) {
    const int status = kstest::Wait(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(failures.load(), 0);

  std::set<std::string> expected = {"PIN"};
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kAdds; ++i)
        expected.insert("p" + std::to_string(p) + "-" + std::to_string(t) + "-" +
                        std::to_string(i));
  for (int i = 0; i < kAdds; ++i) expected.insert("local-" + std::to_string(i));
  const auto ids = FilterIds(kstest::ReadFile(TablePath()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
  EXPECT_FALSE(fs::exists(dir_ + "/POSTOFFICES/SALES/RULES/FILTER.BLK"));
  api.Free();
}

// Every file-system call of a change failed in turn: the call returns 1 with
// the new table or 0 with the old one, no block is left behind, and a remove
// that did not happen takes no task table along.
class FilterFaultLoopTest : public FilterTablesTest,
                            public testing::WithParamInterface<const char*> {};

TEST_P(FilterFaultLoopTest, EveryFailedCallLeavesTheOldOrTheNewTable) {
  SetProviderSetting("Write Wait Timeout", 0);
  SetProviderSetting("UnBlock Timeout", 1);
  SetProviderSetting("Apply Timeout", 0);
  Api api{};
  ASSERT_TRUE(api.Load(Module()));
  const std::string op = GetParam();
  const std::string rules = dir_ + "/POSTOFFICES/SALES/RULES/";
  const std::string before = "A\t1\tCA\t\t\t\r\nB\t2\tCB\t\t\t\r\nC\t3\tCC\t\t\t";
  std::string after;
  if (op == "add") after = before + "\r\nD\t4\tCD\t\t\t";
  if (op == "move") after = "B2\t5\tCB\t\t\t\r\nA\t1\tCA\t\t\t\r\nC\t3\tCC\t\t\t";
  if (op == "remove") after = "A\t1\tCA\t\t\t\r\nC\t3\tCC\t\t\t";
  auto run = [&]() -> int {
    if (op == "add") {
      auto rec = Filter({"SALES", ""}, "D", 4, "CD");
      return api.filter.Add(&rec);
    }
    if (op == "move") {
      auto match = Filter({"SALES", ""}, "B", -1), rec = Filter({}, "B2", 5, "CB");
      rec.FilterPosition = 1;
      return api.filter.Edit(&match, &rec);
    }
    auto match = Filter({"SALES", ""}, "B", -1);
    return api.filter.Remove(&match);
  };

  using ksp::fault::Op;
  const struct {
    Op op;
    const char* name;
    int calls;
    int errnum;
  } kinds[] = {
      {Op::kOpen, "open", 6, EIO},      {Op::kOpen, "open", 6, ENOENT},
      {Op::kRead, "read", 4, EIO},      {Op::kWrite, "write", 4, ENOSPC},
      {Op::kFsync, "fsync", 2, EIO},    {Op::kClose, "close", 6, EIO},
      {Op::kRename, "rename", 2, EIO},  {Op::kUnlink, "unlink", 4, EIO},
      {Op::kStat, "stat", 16, EIO},     {Op::kOpendir, "opendir", 4, EIO},
      {Op::kMkdir, "mkdir", 2, EACCES},
  };
  for (const auto& kind : kinds) {
    for (int n = 1; n <= kind.calls; ++n) {
      for (const char* ext : {"TAB", "SAV", "OLD", "TMP", "BLK"})
        fs::remove(rules + "FILTER." + ext);
      kstest::WriteFile(TablePath(), before);
      fs::create_directories(rules + "ACTIONS");
      kstest::WriteFile(rules + "ACTIONS/B.TAB", "1\tkeep");
      ksp::fault::Arm(kind.op, n, kind.errnum);
      const int result = run();
      ksp::fault::DisarmAll();
      const std::string where = std::string(kind.name) + " #" + std::to_string(n) + " errno " +
                                std::to_string(kind.errnum);
      EXPECT_TRUE(result == 0 || result == 1) << where;
      EXPECT_EQ(kstest::ReadFile(TablePath()), result == 1 ? after : before) << where;
      EXPECT_FALSE(fs::exists(rules + "FILTER.BLK")) << where;
      if (result == 0) {
        EXPECT_TRUE(fs::exists(rules + "ACTIONS/B.TAB")) << where;
      }
    }
  }
  api.Free();
}

INSTANTIATE_TEST_SUITE_P(Changes, FilterFaultLoopTest, testing::Values("add", "move", "remove"));

// The postoffice front-end makes POSTOFFICES\<account> and its MAILBOXES
// folder; the filter tables of that postoffice and its mailboxes land in them,
// whatever letter case the calls use. A mailbox's own folder is made by the
// first call in its scope, spelled as that call spells it.
TEST(FilterTablesWithPoprov, TablesLandInThePostofficeFolders) {
  kstest::TestEnv env;
  poprovtest::Server server(env.path("srv"), env.path("hklm.db"));
  server.UseProvider("Tab", "potdprov.dll");
  poprovtest::Poprov poprov;
  ASSERT_TRUE(poprov.Load(server));
  auto po = poprovtest::Postoffice("Sales", "Sales");
  ASSERT_EQ(poprov.Call("PostofficeAdd", &po), 1);
  auto mb = poprovtest::Mailbox("Sales", "Bob");
  ASSERT_EQ(poprov.Call("MailboxAdd", &mb), 1);

  Api api{};
  ASSERT_TRUE(api.Load(Module()));
  auto poFilter = Filter({"SALES", ""}, "F1", 1, "C1");
  auto mbFilter = Filter({"sales", "BOB"}, "F2", 2, "C2");
  auto crit = Criteria({"sales", "bob"}, "C2", 1, "From", "x@y");
  auto task = Task({"SaLeS", ""}, "F1", 1, "Move", "Junk");
  auto action = Action({"SALES", "BOB"}, "", 1, "a");
  EXPECT_EQ(api.filter.Add(&poFilter), 1);
  EXPECT_EQ(api.filter.Add(&mbFilter), 1);
  EXPECT_EQ(api.criteria.Add(&crit), 1);
  EXPECT_EQ(api.task.Add(&task), 1);
  EXPECT_EQ(api.action.Add(&action), 1);
  api.Free();

  std::vector<std::string> tables;
  for (const auto& entry : poprovtest::Tree(server.config)) {
    if (entry.find(".TAB") != std::string::npos) tables.push_back(entry);
  }
  EXPECT_EQ(tables, (std::vector<std::string>{
                        "POSTOFFICE.TAB",
                        "POSTOFFICES/Sales/MAILBOX.TAB",
                        "POSTOFFICES/Sales/MAILBOXES/BOB/RULES/CRITERIA/C2.TAB",
                        "POSTOFFICES/Sales/MAILBOXES/BOB/RULES/FILTER-ACTION.TAB",
                        "POSTOFFICES/Sales/MAILBOXES/BOB/RULES/FILTER.TAB",
                        "POSTOFFICES/Sales/RULES/ACTIONS/F1.TAB",
                        "POSTOFFICES/Sales/RULES/FILTER.TAB",
                    }));
  // Removing the postoffice through the front-end takes its filters along.
  auto match = poprovtest::Postoffice("Sales", "SALES");
  ASSERT_EQ(poprov.Call("PostofficeRemove", &match), 1);
  EXPECT_FALSE(fs::exists(server.config + "/POSTOFFICES/Sales"));
}

}  // namespace
