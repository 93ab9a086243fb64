// The tables that belong to a removed filter or group (a group's members, a
// filter's tasks and criteria), raced by writers and removers in processes of
// their own (kshost) held at one step of their cycle by the fault seam or
// stopped there by SIGSTOP, left behind by a failed delete or a killed
// remover, and raced at random under kills and stops: an add acknowledged
// before a removal is gone with it, one acknowledged after it stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <vector>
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

// A configuration folder with the postoffice SALES and the providers of the
// build, "Apply Timeout" 30 and the two lock waits given.
void PrepareConfiguration(const std::string& config, uint32_t writeWait, uint32_t deadlock) {
  fs::create_directories(config + "/POSTOFFICES/SALES");
  kstest::reg::SetConfigurationDirectory(config);
  ASSERT_EQ(kstest::reg::SetString(kstest::reg::kProductRoot, "Application Directory",
                                   kstest::BuildDir() + "/lib"),
            0u);
  kstest::reg::SetProviderSetting("Apply Timeout", 30);
  kstest::reg::SetProviderSetting("Write Wait Timeout", writeWait);
  kstest::reg::SetProviderSetting("Write Deadlock Timeout", deadlock);
}

TEST(RemovedTables, ARemovedRecordsTablesStayRemovedWhateverWriterWasAtWorkOnThem) {
  for (const Race& race : kRaces) {
    SCOPED_TRACE(race.name);
    kstest::TestEnv env;
    const std::string config = env.path("config");
    // A stale block is broken after a wait of one second; the held writer
    // keeps trying the lock for as long as it fails.
    ASSERT_NO_FATAL_FAILURE(PrepareConfiguration(config, 0, 0));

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

// The parent's removal as kshost calls it.
std::string RemoverScript(const Child& c) {
  return c.filters ? "load filtertdprov\ncall filtertdprov FilterRemove "
                     "FilterRecord{Column1=F1;Column2=-1;Postoffice=SALES}\n"
                   : "load potdprov\ncall potdprov GroupRemove "
                     "GroupRecord{Postoffice=SALES;GroupName=TEAM}\n";
}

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
  // Whether the child table reads, through its provider, a line of value.
  bool Has(const Child& c, const std::string& value) {
    const filtertdprov_test::Where sales{"SALES", ""};
    if (!c.filters) {
      auto m = potdprov_test::Gm("SALES", "TEAM", value);
      return po.GroupMemberGet(&m) == 1;
    }
    if (std::string(c.name) == "task") {
      auto t = filtertdprov_test::Task(sales, "F1", 2, value);
      return filter.task.Get(&t) == 1;
    }
    auto r = filtertdprov_test::Criteria(sales, "C1", 2, value);
    return filter.criteria.Get(&r) == 1;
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
  // Another write of the parent table: a filter or group of that name added.
  int WriteParent(const Child& c, const std::string& name = "OTHER") {
    auto other = filtertdprov_test::Filter({"SALES", ""}, name, 1, "C9");
    auto group = potdprov_test::Gr("SALES", name + "@x", "", name);
    return c.filters ? filter.filter.Add(&other) : po.GroupAdd(&group);
  }
};

std::string ParentOf(const std::string& config, const Child& c) {
  return config + (c.filters ? "/POSTOFFICES/SALES/RULES/FILTER" : "/POSTOFFICES/SALES/GROUP");
}

// Sets the parent up afresh with the child line "before" and removes the
// parent with the child's delete failing (the fault seam), so that the
// removal record stays and names the child. *unlinkAt is the removal's unlink
// that is the child's: found by trying when 0, then kept.
bool LeaveDeferred(Providers& p, const Child& c, const std::string& config, int* unlinkAt) {
  const std::string child = config + "/" + c.table + ".TAB";
  for (int n = *unlinkAt != 0 ? *unlinkAt : 1; n <= 12; ++n) {
    fs::remove_all(config);
    fs::create_directories(config + "/POSTOFFICES/SALES");
    if (p.AddParent(c) != 1 || p.Add(c, "before") != 1) return false;
    ksp::fault::Arm(ksp::fault::Op::kUnlink, n, 5);
    const int removed = p.RemoveParent(c);
    ksp::fault::DisarmAll();
    if (removed == 1 && fs::exists(ParentOf(config, c) + ".DEL") && fs::exists(child)) {
      *unlinkAt = n;
      return true;
    }
    if (*unlinkAt != 0) return false;
  }
  return false;
}

// The protocol's waits shortened to nothing, passing on the test clock.
void NoWaits(const std::string& config) {
  kstest::reg::SetConfigurationDirectory(config);
  for (const char* name : {"Write Wait Timeout", "Write Deadlock Timeout", "UnBlock Timeout",
                           "Apply Timeout", "Read Wait Timeout"}) {
    kstest::reg::SetProviderSetting(name, 0);
  }
  ksp::testclock::SetVirtualSleep(true);
}

// One child table's world: a fresh configuration without waits, the paths of
// the child table and of its parent's table, and both providers (not loaded).
struct Scene {
  explicit Scene(const Child& c)
      : config(env.path("config")),
        child(config + "/" + c.table + ".TAB"),
        parent(ParentOf(config, c)) {
    NoWaits(config);
  }
  kstest::TestEnv env;
  const std::string config;
  const std::string child;
  const std::string parent;
  Providers p;
};

// A dependent table left behind by a removal is gone for every writer and
// reader from the moment the removal returns, and its clean-up at the next
// write of the parent deletes only the removed lines: an add acknowledged after
// the removal is still there, one acknowledged before is not.
TEST(RemovedTables, AnAddAcknowledgedAfterTheRemovalOutlivesItsCleanUp) {
  for (const Left left : {Left::kDeferred, Left::kKilled}) {
    for (const Child& c : kChildren) {
      SCOPED_TRACE(std::string(c.name) + (left == Left::kKilled ? ", killed" : ", deferred"));
      Scene s(c);
      ASSERT_TRUE(s.p.Load());
      auto& [env, config, child, parent, p] = s;
      int unlinkAt = 0;
      ASSERT_TRUE(LeaveDeferred(p, c, config, &unlinkAt));
      // The removed table's backups, as a writer of it left them.
      const std::string base = child.substr(0, child.size() - 4);
      for (const char* ext : {".SAV", ".OLD"}) kstest::WriteFile(base + ext, "before");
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
      // The new table inherits none of the removed one's backups.
      for (const char* ext : {".SAV", ".OLD"}) EXPECT_FALSE(fs::exists(base + ext)) << ext;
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

// A stat that fails (EIO) at any existence probe of a removal, of a read or
// an add of a table a pending removal names, or of that removal's clean-up,
// is never taken for "not there": each call does what it reports or nothing
// (a refusal reported), and no removed line is read or comes back.
TEST(RemovedTables, AFailedProbeIsNeverTakenForAMissingFile) {
  enum class Step { kRemove, kRead, kAdd, kCleanUp };
  const std::pair<Step, const char*> steps[] = {{Step::kRemove, "remove"},
                                                {Step::kRead, "pending record read"},
                                                {Step::kAdd, "pending record add"},
                                                {Step::kCleanUp, "clean-up"}};
  for (const Child& c : kChildren) {
    Scene s(c);
    ASSERT_TRUE(s.p.Load());
    auto& [env, config, child, parent, p] = s;
    const std::string parentLine = c.filters ? "F1" : "TEAM";
    int unlinkAt = 0;
    for (const auto& [step, stepName] : steps) {
      bool fired = true;
      int n = 1;
      for (; fired; ++n) {
        SCOPED_TRACE(std::string(c.name) + ", " + stepName + ", stat " + std::to_string(n));
        if (step == Step::kRemove) {
          fs::remove_all(config);
          fs::create_directories(config + "/POSTOFFICES/SALES");
          ASSERT_EQ(p.AddParent(c), 1);
          ASSERT_EQ(p.Add(c, "before"), 1);
        } else {
          ASSERT_TRUE(LeaveDeferred(p, c, config, &unlinkAt));
        }
        const size_t eventsBefore = env.events().size();
        ksp::fault::Arm(ksp::fault::Op::kStat, n, EIO);
        int rc = 0;
        switch (step) {
          case Step::kRemove:
            rc = p.RemoveParent(c);
            break;
          case Step::kRead:
            rc = p.Has(c, "before") ? 1 : 0;
            break;
          case Step::kAdd:
            rc = p.Add(c, "after");
            break;
          case Step::kCleanUp:
            rc = p.WriteParent(c);
            break;
        }
        fired = ksp::fault::PendingCount(ksp::fault::Op::kStat) == 0;
        ksp::fault::DisarmAll();
        const bool reported = env.events().size() > eventsBefore;
        if (step == Step::kRead) {
          EXPECT_EQ(rc, 0);
        } else if (rc == 0) {
          EXPECT_TRUE(reported);
        }
        const bool parentThere =
            kstest::ReadFile(parent + ".TAB").find(parentLine) != std::string::npos;
        if (step == Step::kRemove) {
          EXPECT_EQ(parentThere, rc == 0);
          EXPECT_EQ(p.Has(c, "before"), rc == 0);
        } else {
          EXPECT_FALSE(parentThere);
          EXPECT_FALSE(p.Has(c, "before"));
        }
        if (step == Step::kAdd && rc == 1) {
          EXPECT_TRUE(p.Has(c, "after"));
        }
        // The next write of the parent, without faults, finishes any removal:
        // nothing removed is left, and the add stays.
        ASSERT_EQ(p.WriteParent(c, "FINAL"), 1);
        EXPECT_FALSE(fs::exists(parent + ".DEL"));
        const std::string now = fs::exists(child) ? kstest::ReadFile(child) : "";
        EXPECT_EQ(now.find("before") == std::string::npos, step != Step::kRemove || rc == 1) << now;
        if (step == Step::kAdd && rc == 1) {
          EXPECT_NE(now.find("after"), std::string::npos);
        }
        ASSERT_LT(n, 200);
      }
      std::printf("%s, %s: a failed stat at each of %d probes\n", c.name, stepName, n - 2);
    }
    ksp::testclock::Reset();
  }
}

// A removed dependent's backups go with it: a new group or filter of that
// name starts without a backup to restore the removed lines from.
TEST(RemovedTables, ARemovedTablesBackupsGoWithIt) {
  for (const Child& c : kChildren) {
    SCOPED_TRACE(c.name);
    kstest::TestEnv env;
    const std::string config = env.path("config");
    NoWaits(config);
    fs::create_directories(config + "/POSTOFFICES/SALES");
    Providers p;
    ASSERT_TRUE(p.Load());
    ASSERT_EQ(p.AddParent(c), 1);
    ASSERT_EQ(p.Add(c, "before"), 1);
    ASSERT_EQ(p.Add(c, "second"), 1);  // the first table is backed up now
    const std::string base = config + "/" + c.table;
    kstest::WriteFile(base + ".OLD", "before");
    ASSERT_NE(kstest::ReadFile(base + ".SAV").find("before"), std::string::npos);
    ASSERT_EQ(p.RemoveParent(c), 1);
    for (const char* ext : {".TAB", ".SAV", ".OLD", ".TMP", ".BLK"})
      EXPECT_FALSE(fs::exists(base + ext)) << ext;
    ASSERT_EQ(p.AddParent(c), 1);
    EXPECT_FALSE(p.Has(c, "before"));
  }
  ksp::testclock::Reset();
}

// A remover stopped (SIGSTOP) once it has blocked the dependent table and
// before it applies its change (a failed lock of its own block holds it there
// a second first):
// - the dependent has no file yet, or not even its folder (the remover makes
//   it): it is blocked all the same, so a first add begun meanwhile waits for
//   the removal and is acknowledged after it, and stays;
// - the dependent's block is taken for stale and broken while the remover is
//   stopped, and an add goes through: the remover, resumed, has lost that
//   block and changes nothing, so the add acknowledged before any removal
//   stays too.
TEST(RemovedTables, ARemoverStoppedBeforeItsMoveNeitherLosesNorLetsThroughAnAdd) {
  enum class Mode { kNoFiles, kNoFolder, kLostBlock };
  for (const Mode mode : {Mode::kNoFiles, Mode::kNoFolder, Mode::kLostBlock}) {
    const bool lostBlock = mode == Mode::kLostBlock;
    for (const Child& c : kChildren) {
      SCOPED_TRACE(std::string(c.name) + (lostBlock                ? ", lost block"
                                          : mode == Mode::kNoFiles ? ", no files"
                                                                   : ", no folder"));
      kstest::TestEnv env;
      const std::string config = env.path("config");
      ASSERT_NO_FATAL_FAILURE(
          PrepareConfiguration(config, lostBlock ? 0 : 30, lostBlock ? 0 : 600));
      Providers p;
      ASSERT_TRUE(p.Load());
      ASSERT_EQ(p.AddParent(c), 1);
      const std::string child = config + "/" + c.table + ".TAB";
      const std::string folder = child.substr(0, child.rfind('/'));
      if (mode == Mode::kNoFolder) {
        fs::remove_all(folder);
      } else {
        fs::create_directories(folder);
      }
      if (lostBlock) {
        ASSERT_EQ(p.Add(c, "before"), 1);
      }
      const std::string parent =
          config + (c.filters ? "/POSTOFFICES/SALES/RULES/FILTER" : "/POSTOFFICES/SALES/GROUP");
      const std::string parentLine = c.filters ? "F1" : "TEAM";

      const std::string script = env.path("remover.ks");
      kstest::WriteFile(script, RemoverScript(c));
      // Its first lock is its copy's; the next (at the move) fails.
      ::setenv("KESTRUM_FAULT", "lock:2:11", 1);
      const pid_t remover =
          kstest::StartWriter({kstest::BuildDir() + "/bin/kshost", script}, env.path("out"));
      ::unsetenv("KESTRUM_FAULT");
      ASSERT_GT(remover, 0);
      ASSERT_TRUE(WaitFor(child.substr(0, child.size() - 3) + "BLK"));
      ::kill(remover, SIGSTOP);

      std::string parentNow;
      if (lostBlock) {
        ASSERT_EQ(p.Add(c, "during"), 1);
        parentNow = kstest::ReadFile(parent + ".TAB");
        ::kill(remover, SIGCONT);
      } else {
        std::thread adder([&] {
          EXPECT_EQ(p.Add(c, "during"), 1);
          parentNow = kstest::ReadFile(parent + ".TAB");
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the add waits
        ::kill(remover, SIGCONT);
        adder.join();
      }
      ASSERT_TRUE(WIFEXITED(kstest::Wait(remover)));
      const std::string out = kstest::ReadFile(env.path("out"));
      if (lostBlock) {
        // Acknowledged before the removal, which then refused.
        EXPECT_NE(parentNow.find(parentLine), std::string::npos) << parentNow;
        EXPECT_NE(out.find(" -> 0"), std::string::npos) << out;
        EXPECT_NE(kstest::ReadFile(parent + ".TAB").find(parentLine), std::string::npos);
      } else {
        // Acknowledged after the removal was in place.
        EXPECT_EQ(parentNow.find(parentLine), std::string::npos) << parentNow;
        EXPECT_NE(out.find(" -> 1"), std::string::npos) << out;
      }
      ASSERT_EQ(p.WriteParent(c), 1);
      const std::string now = kstest::ReadFile(child);
      EXPECT_NE(now.find("during"), std::string::npos) << now;
      if (lostBlock) {
        EXPECT_NE(now.find("before"), std::string::npos) << now;
      }
      for (const std::string& left :
           {parent + ".DEL", parent + ".BLK", child.substr(0, child.size() - 3) + "BLK"}) {
        EXPECT_FALSE(fs::exists(left)) << left;
      }
    }
  }
}

// A remover stopped (SIGSTOP) inside its removal, its record written and its
// move not yet made (a failed move holds it there a second first), for longer
// than any block lasts: it holds the locks of its blocks, so no writer takes
// them for stale. A member add meanwhile is refused; resumed, the removal goes
// through, and an add after it outlives the next write of the group table.
TEST(RemovedTables, ARemoverStoppedInsideItsRemovalKeepsItsBlocks) {
  const Child& c = kChildren[0];
  kstest::TestEnv env;
  const std::string config = env.path("config");
  ASSERT_NO_FATAL_FAILURE(PrepareConfiguration(config, 0, 0));
  Providers p;
  ASSERT_TRUE(p.Load());
  ASSERT_EQ(p.AddParent(c), 1);
  ASSERT_EQ(p.Add(c, "before"), 1);
  const std::string parent = config + "/POSTOFFICES/SALES/GROUP";
  const std::string child = config + "/" + c.table;

  const std::string script = env.path("remover.ks");
  kstest::WriteFile(script, RemoverScript(c));
  // Its renames: the backup, the record, then the move, which fails once.
  ::setenv("KESTRUM_FAULT", "rename:3:16", 1);
  const pid_t remover =
      kstest::StartWriter({kstest::BuildDir() + "/bin/kshost", script}, env.path("out"));
  ::unsetenv("KESTRUM_FAULT");
  ASSERT_GT(remover, 0);
  ASSERT_TRUE(WaitFor(parent + ".DEL"));
  ::kill(remover, SIGSTOP);
  EXPECT_EQ(p.Add(c, "during"), 0);
  EXPECT_NE(kstest::ReadFile(child + ".TAB").find("before"), std::string::npos);
  ::kill(remover, SIGCONT);
  ASSERT_TRUE(WIFEXITED(kstest::Wait(remover)));
  const std::string out = kstest::ReadFile(env.path("out"));
  EXPECT_NE(out.find(" -> 1"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(child + ".TAB"));

  ASSERT_EQ(p.Add(c, "after"), 1);
  ASSERT_EQ(p.WriteParent(c), 1);
  const std::string now = kstest::ReadFile(child + ".TAB");
  EXPECT_NE(now.find("after"), std::string::npos) << now;
  EXPECT_EQ(now.find("before"), std::string::npos) << now;
  EXPECT_EQ(now.find("during"), std::string::npos) << now;
  for (const std::string& left : {parent + ".DEL", parent + ".BLK", child + ".BLK"}) {
    EXPECT_FALSE(fs::exists(left)) << left;
  }
}

// The log of a chaos run: one line per event, "B pid k t" when a removal of
// the parent of kind k (g: group, f: filter) begins, "E pid k rc t" when it
// returned, "A k name t" when an add to the child of kind k was acknowledged,
// "K pid t" when the driver killed a process; t in steady nanoseconds, one
// clock for every process of the machine.
class ChaosLog {
 public:
  explicit ChaosLog(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)) {}
  ~ChaosLog() { ::close(fd_); }
  void Put(const std::string& line) {
    const std::string text = line + " " + std::to_string(Now()) + "\n";
    ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  int fd_;
};

// The two kinds the chaos run races: group TEAM with its members, filter F1
// with its tasks.
const Child& ChaosKind(int i) { return kChildren[i % 2]; }
std::string KindTag(const Child& c) { return c.filters ? "f" : "g"; }

// Removes the group TEAM and the filter F1 by turns, adding each first when it
// is not there (only this process changes their lines).
[[noreturn]] void Remover(Providers& p, const std::string& log) {
  ChaosLog out(log);
  const std::string pid = std::to_string(getpid());
  for (int i = 0;; ++i) {
    const Child& c = ChaosKind(i);
    p.AddParent(c);
    out.Put("B " + pid + " " + KindTag(c));
    const int rc = p.RemoveParent(c);
    out.Put("E " + pid + " " + KindTag(c) + " " + std::to_string(rc));
  }
}

// Adds members of its own names to TEAM and tasks to F1 by turns, logging
// each acknowledged add.
[[noreturn]] void Adder(Providers& p, const std::string& log) {
  ChaosLog out(log);
  const std::string pid = std::to_string(getpid());
  for (int i = 0;; ++i) {
    const Child& c = ChaosKind(i / 2);
    const std::string name = "m" + pid + "-" + std::to_string(i) + "@x";
    if (p.Add(c, name) == 1) out.Put("A " + KindTag(c) + " " + name);
    // A pause, so that the remover's turns come between the adds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Removes racing member and task adds, with writers killed and stopped at
// random: an add acknowledged before a removal of its parent that returned 1
// began is gone at the end, and one acknowledged after every removal of its
// parent had returned (or its remover was killed) is there.
TEST(RemovedTables, AcknowledgedAddsKeepTheirOrderAgainstRemovalsUnderKillsAndStops) {
  kstest::TestEnv env;
  const std::string config = env.path("config");
  fs::create_directories(config + "/POSTOFFICES/SALES");
  kstest::reg::SetConfigurationDirectory(config);
  for (const char* name :
       {"Write Deadlock Timeout", "Apply Timeout", "Read Wait Timeout", "UnBlock Timeout"}) {
    kstest::reg::SetProviderSetting(name, 1);
  }
  kstest::reg::SetProviderSetting("Write Wait Timeout", 3);
  Providers p;
  ASSERT_TRUE(p.Load());
  const std::string log = env.path("chaos.log");
  ChaosLog driver(log);

  enum Role { kRemover, kAdder };
  auto start = [&](Role role) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (role == kRemover) Remover(p, log);
      Adder(p, log);
    }
    return pid;
  };
  std::vector<std::pair<pid_t, Role>> writers = {
      {start(kRemover), kRemover}, {start(kAdder), kAdder}, {start(kAdder), kAdder}};
  unsigned seed = 46;
  // Five seconds of kills and stops; on a loaded machine, where the removals
  // of that time may all have timed out or been killed (a killed writer holds
  // its table for seconds), on until a removal of each kind returned 1 and
  // each kind had a few adds acknowledged (at most 30 seconds), so that there
  // is an order to check.
  auto eachApplied = [&] {
    std::istringstream lines(kstest::ReadFile(log));
    std::set<std::string> applied;
    std::map<std::string, int> added;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::string kind, who, tag, rc;
      in >> kind >> who;
      if (kind == "A") ++added[who];
      if (kind == "E" && in >> tag >> rc && rc == "1") applied.insert(tag);
    }
    return applied.size() == 2 && added["g"] >= 5 && added["f"] >= 5;
  };
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < begin + std::chrono::seconds(5) ||
         (std::chrono::steady_clock::now() < begin + std::chrono::seconds(30) && !eachApplied())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto& [pid, role] = writers[rand_r(&seed) % writers.size()];
    if (rand_r(&seed) % 2 == 0) {
      ::kill(pid, SIGSTOP);
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rand_r(&seed) % 1500));
      ::kill(pid, SIGCONT);
    } else {
      ::kill(pid, SIGKILL);
      driver.Put("K " + std::to_string(pid));
      kstest::Wait(pid);
      pid = start(role);
    }
  }
  for (auto& [pid, role] : writers) {
    ::kill(pid, SIGKILL);
    driver.Put("K " + std::to_string(pid));
    kstest::Wait(pid);
  }
  // Every writer is dead: their blocks are broken at once, and the next write
  // of each parent table finishes whatever a killed remover left.
  kstest::reg::SetProviderSetting("Write Deadlock Timeout", 0);
  kstest::reg::SetProviderSetting("Write Wait Timeout", 0);
  for (int k = 0; k < 2; ++k) ASSERT_EQ(p.WriteParent(ChaosKind(k)), 1);

  struct Window {
    std::string kind;
    int64_t begin;
    int64_t end = INT64_MAX;
    bool applied = false;  // returned 1
  };
  std::map<std::string, Window> open;  // by remover pid
  std::vector<Window> removals;
  struct Acknowledged {
    std::string kind, name;
    int64_t t;
  };
  std::vector<Acknowledged> adds;
  std::istringstream lines(kstest::ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::string kind, who, tag;
    int64_t t = 0;
    in >> kind >> who;
    if (kind == "B") {
      in >> tag >> t;
      open[who] = Window{tag, t};
    } else if (kind == "E" || kind == "K") {
      int rc = 0;
      if (kind == "E") in >> tag >> rc;
      in >> t;
      auto it = open.find(who);
      if (it == open.end()) continue;
      it->second.end = t;
      it->second.applied = kind == "E" && rc == 1;
      removals.push_back(it->second);
      open.erase(it);
    } else if (kind == "A") {
      std::string name;
      in >> name >> t;
      adds.push_back({who, name, t});
    }
  }
  ASSERT_TRUE(open.empty());
  for (int k = 0; k < 2; ++k) {
    const Child& c = ChaosKind(k);
    SCOPED_TRACE(c.name);
    int applied = 0, added = 0, checked = 0;
    for (const Window& w : removals) applied += w.kind == KindTag(c) && w.applied;
    EXPECT_GT(applied, 0);
    const std::string children = kstest::ReadFile(config + "/" + c.table + ".TAB");
    for (const Acknowledged& a : adds) {
      if (a.kind != KindTag(c)) continue;
      ++added;
      bool mustGo = false, mustStay = true;
      for (const Window& w : removals) {
        if (w.kind != a.kind) continue;
        mustGo |= w.applied && w.begin > a.t;
        mustStay &= w.end < a.t;
      }
      const bool there = children.find(a.name) != std::string::npos;
      if (mustGo) {
        EXPECT_FALSE(there) << a.name << " was acknowledged before a removal";
      }
      if (mustStay) {
        EXPECT_TRUE(there) << a.name << " was acknowledged after every removal";
      }
      checked += mustGo || mustStay;
    }
    EXPECT_GE(added, 5);
    EXPECT_GT(checked, 0);
    std::printf("%s: %d removals applied, %d adds acknowledged, %d of them ordered\n", c.name,
                applied, added, checked);
  }
}

}  // namespace
