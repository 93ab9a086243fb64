// The tables that belong to a removed filter or group, raced by a writer
// process at work on them: the writer (kshost) has taken the table's block and
// opened it, and is held at its copy step by failed attempts at the block's
// lock (the fault seam). The remove, in this process, goes through and returns
// 1; the held writer then refuses its change, and a filter or group added
// again under the same name starts with empty tables.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "filtertdprov_testapi.h"
#include "ks_test_env.h"
#include "ks_test_registry.h"
#include "ksp/fault.h"
#include "ksp/time.h"
#include "potdprov_testapi.h"
#include "table_writers.h"

namespace {

namespace fs = std::filesystem;

struct Race {
  const char* name;
  const char* module;      // the writer's module
  const char* writerCall;  // the writer's add, as kshost calls it
  const char* childTable;  // the raced table, relative to the configuration folder
};

const Race kRaces[] = {
    {"TaskAdd vs FilterRemove", "filtertdprov",
     "TaskAdd TaskRecord{TaskID=F1;Column1=2;Column2=new;Postoffice=SALES}",
     "POSTOFFICES/SALES/RULES/ACTIONS/F1.TAB"},
    {"CriteriaAdd vs FilterRemove", "filtertdprov",
     "CriteriaAdd CriteriaRecord{CriteriaID=C1;Column1=2;Column2=new;Postoffice=SALES}",
     "POSTOFFICES/SALES/RULES/CRITERIA/C1.TAB"},
    {"GroupMemberAdd vs GroupRemove", "potdprov",
     "GroupMemberAdd GroupMemberRecord{Postoffice=SALES;Mailbox=TEAM;Address=new@x}",
     "POSTOFFICES/SALES/GROUPS/TEAM.TAB"},
};

bool WaitFor(const std::string& path) {
  for (int i = 0; i < 2000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(RemovedTables, ARemovedRecordsTablesStayRemovedWhateverWriterWasAtWorkOnThem) {
  for (const Race& race : kRaces) {
    SCOPED_TRACE(race.name);
    kstest::TestEnv env;
    const std::string config = env.path("config");
    fs::create_directories(config + "/POSTOFFICES/SALES");
    kstest::reg::SetConfigurationDirectory(config);
    ASSERT_EQ(kstest::reg::SetString(kstest::reg::kProductRoot, "Application Directory",
                                     kstest::BuildDir() + "/lib"),
              0u);
    // A stale block is broken after a wait of two seconds; the held writer
    // keeps trying the lock for as long as it fails.
    kstest::reg::SetProviderSetting("Write Wait Timeout", 1);
    kstest::reg::SetProviderSetting("Write Deadlock Timeout", 0);
    kstest::reg::SetProviderSetting("Apply Timeout", 30);

    const bool filters = std::string(race.module) == "filtertdprov";
    filtertdprov_test::Api filter{};
    potdprov_test::Api po{};
    ASSERT_TRUE(filter.Load(filtertdprov_test::ModulePath(kstest::BuildDir())));
    ASSERT_TRUE(po.Load(potdprov_test::ModulePath(kstest::BuildDir())));
    auto f1 = filtertdprov_test::Filter({"SALES", ""}, "F1", 1, "C1");
    auto oldTask = filtertdprov_test::Task({"SALES", ""}, "F1", 1, "old");
    auto oldCriteria = filtertdprov_test::Criteria({"SALES", ""}, "C1", 1, "old");
    auto team = potdprov_test::Gr("SALES", "team@x", "", "TEAM");
    auto oldMember = potdprov_test::Gm("SALES", "TEAM", "old@x");
    if (filters) {
      ASSERT_EQ(filter.filter.Add(&f1), 1);
      ASSERT_EQ(filter.task.Add(&oldTask), 1);
      ASSERT_EQ(filter.criteria.Add(&oldCriteria), 1);
    } else {
      ASSERT_EQ(po.GroupAdd(&team), 1);
      ASSERT_EQ(po.GroupMemberAdd(&oldMember), 1);
    }

    const std::string script = env.path("writer.ks");
    kstest::WriteFile(script, std::string("load ") + race.module + "\ncall " + race.module + " " +
                                  race.writerCall + "\n");
    std::string faults;
    for (int n = 1; n <= 8; ++n)
      faults += (n > 1 ? "," : "") + ("lock:" + std::to_string(n) + ":11");
    ::setenv("KESTRUM_FAULT", faults.c_str(), 1);
    const pid_t writer =
        kstest::StartWriter({kstest::BuildDir() + "/bin/kshost", script}, env.path("writer.out"));
    ::unsetenv("KESTRUM_FAULT");
    ASSERT_GT(writer, 0);
    const std::string child = config + "/" + race.childTable;
    const std::string childBlock = child.substr(0, child.size() - 3) + "BLK";
    ASSERT_TRUE(WaitFor(childBlock));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the table is open now

    auto removeF1 = filtertdprov_test::Filter({"SALES", ""}, "F1", -1);
    auto removeTeam = potdprov_test::Gr("SALES", "", "", "TEAM");
    EXPECT_EQ(filters ? filter.filter.Remove(&removeF1) : po.GroupRemove(&removeTeam), 1);
    EXPECT_FALSE(fs::exists(child));

    const int status = kstest::Wait(writer);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    const std::string out = kstest::ReadFile(env.path("writer.out"));
    EXPECT_NE(out.find(" -> 0"), std::string::npos) << out;  // the held writer refused
    EXPECT_FALSE(fs::exists(child));

    // Added again by the same name: nothing of the removed one comes back.
    if (filters) {
      EXPECT_EQ(filter.filter.Add(&f1), 1);
      auto task = filtertdprov_test::Task({"SALES", ""}, "F1", -1);
      auto criteria = filtertdprov_test::Criteria({"SALES", ""}, "C1", -1);
      EXPECT_EQ(filter.task.Get(&task), 0);
      EXPECT_EQ(filter.criteria.Get(&criteria), 0);
    } else {
      EXPECT_EQ(po.GroupAdd(&team), 1);
      auto member = potdprov_test::Gm("SALES", "TEAM", "old@x");
      EXPECT_EQ(po.GroupMemberGet(&member), 0);
    }
    filter.Free();
    po.Free();
  }
}

}  // namespace

namespace {

// A child table of a removed filter or group, and its adds.
struct Child {
  const char* name;
  bool filters;
  const char* table;  // relative to the configuration folder
};
const Child kChildren[] = {
    {"group member", false, "POSTOFFICES/SALES/GROUPS/TEAM"},
    {"task", true, "POSTOFFICES/SALES/RULES/ACTIONS/F1"},
    {"criteria", true, "POSTOFFICES/SALES/RULES/CRITERIA/C1"},
};

// How the removal left its dependent behind: its delete failed (the fault
// seam), or besides that the remover died holding its blocks.
enum class Left { kDeferred, kKilled };

struct Providers {
  filtertdprov_test::Api filter{};
  potdprov_test::Api po{};
  bool Load() {
    return filter.Load(filtertdprov_test::ModulePath(kstest::BuildDir())) &&
           po.Load(potdprov_test::ModulePath(kstest::BuildDir()));
  }
  ~Providers() {
    filter.Free();
    po.Free();
  }
  int Add(const Child& c, const std::string& value) {
    const filtertdprov_test::Where sales{"SALES", ""};
    if (!c.filters) {
      auto m = potdprov_test::Gm("SALES", "TEAM", value);
      return po.GroupMemberAdd(&m);
    }
    if (std::string(c.name) == "task") {
      auto t = filtertdprov_test::Task(sales, "F1", 2, value);
      return filter.task.Add(&t);
    }
    auto r = filtertdprov_test::Criteria(sales, "C1", 2, value);
    return filter.criteria.Add(&r);
  }
  int AddParent(const Child& c) {
    auto f1 = filtertdprov_test::Filter({"SALES", ""}, "F1", 1, "C1");
    auto team = potdprov_test::Gr("SALES", "team@x", "", "TEAM");
    return c.filters ? filter.filter.Add(&f1) : po.GroupAdd(&team);
  }
  int RemoveParent(const Child& c) {
    auto f1 = filtertdprov_test::Filter({"SALES", ""}, "F1", -1);
    auto team = potdprov_test::Gr("SALES", "", "", "TEAM");
    return c.filters ? filter.filter.Remove(&f1) : po.GroupRemove(&team);
  }
  // Another write of the parent table.
  int WriteParent(const Child& c) {
    auto other = filtertdprov_test::Filter({"SALES", ""}, "F9", 1, "C9");
    auto group = potdprov_test::Gr("SALES", "other@x", "", "OTHER");
    return c.filters ? filter.filter.Add(&other) : po.GroupAdd(&group);
  }
};

// A dependent table left behind by a removal is gone for every writer and
// reader from the moment the removal returns, and its clean-up at the next
// write of the parent deletes only the removed lines: an add acknowledged after
// the removal is still there, one acknowledged before is not.
TEST(RemovedTables, AnAddAcknowledgedAfterTheRemovalOutlivesItsCleanUp) {
  for (const Left left : {Left::kDeferred, Left::kKilled}) {
    for (const Child& c : kChildren) {
      SCOPED_TRACE(std::string(c.name) + (left == Left::kKilled ? ", killed" : ", deferred"));
      kstest::TestEnv env;
      const std::string config = env.path("config");
      kstest::reg::SetConfigurationDirectory(config);
      for (const char* name : {"Write Wait Timeout", "Write Deadlock Timeout", "UnBlock Timeout",
                               "Apply Timeout", "Read Wait Timeout"}) {
        kstest::reg::SetProviderSetting(name, 0);
      }
      // Every wait of the protocol passes on the test clock.
      ksp::testclock::SetVirtualSleep(true);
      Providers p;
      ASSERT_TRUE(p.Load());
      const std::string child = config + "/" + c.table + ".TAB";
      const std::string parent =
          config + (c.filters ? "/POSTOFFICES/SALES/RULES/FILTER" : "/POSTOFFICES/SALES/GROUP");
      // The n-th unlink of the removal is the dependent's: found by trying.
      bool deferred = false;
      for (int n = 1; n <= 12 && !deferred; ++n) {
        fs::remove_all(config);
        fs::create_directories(config + "/POSTOFFICES/SALES");
        ASSERT_EQ(p.AddParent(c), 1);
        ASSERT_EQ(p.Add(c, "before"), 1);
        ksp::fault::Arm(ksp::fault::Op::kUnlink, n, 5);
        const int removed = p.RemoveParent(c);
        ksp::fault::DisarmAll();
        deferred = removed == 1 && fs::exists(parent + ".DEL") && fs::exists(child);
      }
      ASSERT_TRUE(deferred);
      if (left == Left::kKilled) {
        // The remover died holding both blocks.
        for (const std::string& blk :
             {parent + ".BLK", child.substr(0, child.size() - 3) + "BLK"}) {
          kstest::WriteFile(blk, "pid 999999 owner 0\r\n");
          fs::last_write_time(blk, fs::file_time_type::clock::now() - std::chrono::seconds(30));
        }
      }
      // The removed lines are gone for readers at once.
      const std::string before = kstest::ReadFile(child);
      ASSERT_NE(before.find("before"), std::string::npos);
      if (!c.filters) {
        auto m = potdprov_test::Gm("SALES", "TEAM", "before");
        EXPECT_EQ(p.po.GroupMemberGet(&m), 0);
      }
      ASSERT_EQ(p.Add(c, "after"), 1);
      std::string now = kstest::ReadFile(child);
      EXPECT_EQ(now.find("before"), std::string::npos) << now;
      EXPECT_NE(now.find("after"), std::string::npos) << now;
      if (!c.filters) {
        auto m = potdprov_test::Gm("SALES", "TEAM", "after");
        EXPECT_EQ(p.po.GroupMemberGet(&m), 1);
      }
      // The next write of the parent finishes the removal, and the add stays.
      ASSERT_EQ(p.WriteParent(c), 1);
      EXPECT_FALSE(fs::exists(parent + ".DEL"));
      now = kstest::ReadFile(child);
      EXPECT_NE(now.find("after"), std::string::npos) << now;
      EXPECT_EQ(now.find("before"), std::string::npos) << now;
      ksp::testclock::Reset();
    }
  }
}

}  // namespace
