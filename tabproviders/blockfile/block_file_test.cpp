// The block-file protocol against real files, with the timings shortened
// through the registry.
#include "kstab/block_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "ks/module.h"
#include "ks_test_env.h"
#include "ks_test_registry.h"
#include "ksp/fault.h"
#include "ksp/time.h"
#include "ksp/files.h"
#include "ksp/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace ks::tab;

constexpr ksp::FileTime kSecond = 10'000'000;
constexpr ksp::FileTime kDay = 86'400 * kSecond;

struct Event {
  int type;
  int id;
  std::string text;
};
std::mutex g_eventsMu;
std::vector<Event> g_events;

void Capture(int type, const char* source, const char*, int id, const char* text) {
  std::lock_guard<std::mutex> lock(g_eventsMu);
  EXPECT_STREQ(source, "Kestrum");
  g_events.push_back({type, id, text});
}

std::vector<Event> TakeEvents() {
  std::lock_guard<std::mutex> lock(g_eventsMu);
  return std::exchange(g_events, {});
}

void SetSetting(const char* name, uint32_t value) {
  ASSERT_EQ(kstest::reg::SetProviderSetting(name, value), 0u);
}

class BlockFileTest : public testing::Test {
 protected:
  void SetUp() override {
    TakeEvents();
    dir_ = env_.path("config");
    dep_ = dir_ + "/GROUPS";
    fs::create_directories(dir_);
    store_.SetConfigurationDirectory(dir_);
    store_.SetReporter(&Capture);
    // One wait of a second at most wherever the protocol waits, and that
    // second passes on the test clock rather than in real time.
    for (const char* name :
         {"Write Wait Timeout", "Read Wait Timeout", "UnBlock Timeout", "Apply Timeout"}) {
      SetSetting(name, 0);
    }
    ksp::testclock::SetVirtualSleep(true);
  }
  void TearDown() override {
    ksp::fault::DisarmAll();
    ksp::testclock::Reset();
  }

 public:
  std::string File(const char* ext) const { return dir_ + "/T." + ext; }
  std::string Group(const char* ext) const { return dir_ + "/GROUP." + ext; }
  void Age(const char* ext, ksp::FileTime age) {
    ASSERT_TRUE(ksp::fs::SetLastWriteTime(File(ext), ksp::FileTimeNow() - age));
  }

  kstest::TestEnv env_;
  std::string dir_;
  std::string dep_;  // the folder of GROUP's dependent tables
  TableStore store_;
};

TEST(FileAge, FollowsTheCalendarRule) {
  const ksp::FileTime now = ksp::FileTimeNow();
  struct Case {
    ksp::FileTime age;
    uint32_t days;
  } cases[] = {
      {kSecond, 1},  // under a day is one day
      {6 * kDay + 3600 * kSecond, 7},
      {5 * kDay + 23 * 3600 * kSecond, 6},
      {30 * kDay, 31},  // months count 30 days
      {31 * kDay, 31},
      {365 * kDay, 366},
  };
  for (const auto& c : cases) EXPECT_EQ(FileAgeDays(now - c.age, now), c.days) << c.age / kSecond;
  EXPECT_EQ(FileAgeSeconds(now - 90 * kSecond, now), 90u);
  EXPECT_EQ(FileAgeSeconds(now - (2 * kDay + 5 * kSecond), now), 2 * 86400u + 5);
  EXPECT_EQ(FileAgeSeconds(now + kSecond, now), 0u);  // written in the future
  EXPECT_EQ(FileAgeDays(now + kDay, now), 0u);
  EXPECT_EQ(GetFileAgeDays("/nonexistent/file"), 0u);
}

TEST_F(BlockFileTest, WritersTakeTurnsAndReleaseOnlyTheirOwnBlock) {
  BlockToken mine;
  ASSERT_EQ(BlockTable(store_, "T", &mine), 1);
  EXPECT_TRUE(fs::exists(File("BLK")));
  EXPECT_EQ(IsTableBlocked(store_, "T"), 1);

  // A second writer waits its one second and gives up: the block is young.
  BlockToken other;
  EXPECT_EQ(BlockTable(store_, "T", &other), 0);
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Timed out waiting to block for T.");
  EXPECT_EQ(events[0].type, 1);
  EXPECT_EQ(events[0].id, 10000);

  // Another writer's token does not release the block.
  EXPECT_EQ(UnblockOwnTable(store_, "T", BlockToken{"pid 1 owner X\r\n"}), 0);
  EXPECT_TRUE(fs::exists(File("BLK")));
  EXPECT_EQ(UnblockOwnTable(store_, "T", mine), 1);
  EXPECT_FALSE(fs::exists(File("BLK")));

  // Without a block there is nothing to remove: 0 at once, no report.
  EXPECT_EQ(UnblockTable(store_, "T"), 0);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(BlockFileTest, AWriterBreaksOnlyABlockOlderThanTheDeadlockTime) {
  SetSetting("Write Deadlock Timeout", 70);
  kstest::WriteFile(File("BLK"), "");
  Age("BLK", 60 * kSecond);
  BlockToken token;
  EXPECT_EQ(BlockTable(store_, "T", &token), 0);
  TakeEvents();

  Age("BLK", 71 * kSecond);
  EXPECT_EQ(BlockTable(store_, "T", &token), 1);
  EXPECT_EQ(kstest::ReadFile(File("BLK")), token.text);
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Timed out waiting to block for T.");
}

TEST_F(BlockFileTest, AReaderBreaksABlockThatOutlastsItsWait) {
  kstest::WriteFile(File("BLK"), "");
  WaitForTableUnblock(store_, "T");
  EXPECT_FALSE(fs::exists(File("BLK")));
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(BlockFileTest, AMissingFolderFailsWithoutWaiting) {
  BlockToken token;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(BlockTable(store_, "NOFOLDER\\T", &token), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Timed out waiting to block for NOFOLDER\\T.");
}

// A table name the file system refuses (a file name over its length, a
// forbidden character) can hold no block and never will: writers fail and
// readers read at once, however long the waits are set (the test clock counts
// every wait as a second).
TEST_F(BlockFileTest, ANameNoFileCanHaveIsNeitherWaitedForNorBlocked) {
  for (const char* name : {"Write Wait Timeout", "Read Wait Timeout", "UnBlock Timeout"}) {
    SetSetting(name, 80);
  }
  for (const std::string& table : {"GROUPS\\" + std::string(300, 'x'), std::string("T|X")}) {
    const ksp::FileTime start = ksp::FileTimeNow();
    BlockToken token;
    EXPECT_EQ(BlockTable(store_, table, &token), 0) << table;
    EXPECT_EQ(IsTableBlocked(store_, table), 0) << table;
    WaitForTableUnblock(store_, table);
    EXPECT_EQ(UnblockTable(store_, table), 0) << table;
    EXPECT_LT(ksp::FileTimeNow() - start, 10 * kSecond) << table;
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), 1u) << table;
    EXPECT_EQ(events[0].text.rfind("Timed out waiting to block for " + table.substr(0, 16), 0), 0u);
  }
}

TEST_F(BlockFileTest, ABrokenBlockRefusesTheChange) {
  kstest::WriteFile(File("TAB"), "old");
  kstest::WriteFile(File("SAV"), "backup");
  BlockToken token;
  ASSERT_EQ(BlockTable(store_, "T", &token), 1);
  kstest::WriteFile(File("TMP"), "new");

  // Broken, then taken by another writer.
  ASSERT_EQ(UnblockTable(store_, "T"), 1);
  BlockToken other;
  ASSERT_EQ(BlockTable(store_, "T", &other), 1);

  EXPECT_EQ(ApplyTableChanges(store_, "T", token), 0);
  EXPECT_EQ(kstest::ReadFile(File("TAB")), "old");
  EXPECT_EQ(kstest::ReadFile(File("TMP")), "new");
  EXPECT_EQ(kstest::ReadFile(File("OLD")), "backup");
  EXPECT_EQ(kstest::ReadFile(File("BLK")), other.text);  // the other writer's block stays
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "About to apply changes for T but no block file exists");
  EXPECT_EQ(events[0].id, 0x40000001);

  // The same when no block file exists at all.
  ASSERT_EQ(UnblockOwnTable(store_, "T", other), 1);
  EXPECT_EQ(ApplyTableChanges(store_, "T", token), 0);
  EXPECT_EQ(TakeEvents().size(), 1u);
}

// The whole write cycle of a writer whose block is broken while it copies:
// another writer takes the table and starts its own copy; the first writer's
// change is refused and it touches neither the other's block nor its copy.
TEST_F(BlockFileTest, AWriterWhoseBlockIsBrokenWhileCopyingChangesNothing) {
  kstest::WriteFile(File("TAB"), "a\r\nb");
  kstest::WriteFile(File("SAV"), "a");
  struct Edit : TableEdit {
    BlockFileTest* test;
    BlockToken other;
    explicit Edit(BlockFileTest* t) : test(t) {}
    void Line(std::string_view line, TableWriter& out) override {
      if (other.text.empty()) {
        EXPECT_EQ(UnblockTable(test->store_, "T"), 1);  // a reader that waited too long
        EXPECT_EQ(BlockTable(test->store_, "T", &other), 1);
        fs::remove(test->File("TMP"));
        kstest::WriteFile(test->File("TMP"), "theirs");
      }
      out.BeginLine();
      out.Put(line);
      out.Put("-mine");
    }
  } edit(this);
  EXPECT_EQ(RunWriteCycle(store_, "T", edit).status, WriteStatus::kFailed);
  EXPECT_EQ(kstest::ReadFile(File("TAB")), "a\r\nb");
  EXPECT_EQ(kstest::ReadFile(File("TMP")), "theirs");
  EXPECT_EQ(kstest::ReadFile(File("BLK")), edit.other.text);
  EXPECT_EQ(kstest::ReadFile(File("OLD")), "a");
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "About to apply changes for T but no block file exists");
}

// A gate one thread waits at until another opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Adds one line; may stop once it holds the block, and once its copy is written.
struct HeldAdd : TableEdit {
  std::string line;
  Gate* blocked = nullptr;  // opened when the block is held, then waits at resume
  Gate* copied = nullptr;   // opened when the copy is written, then waits at resume
  Gate* resume = nullptr;
  explicit HeldAdd(std::string l) : line(std::move(l)) {}
  void BlockTaken() override {
    if (blocked) {
      blocked->Open();
      resume->Wait();
    }
  }
  void Line(std::string_view l, TableWriter& out) override {
    out.BeginLine();
    out.Put(l);
  }
  void End(TableWriter& out) override {
    out.BeginLine();
    out.Put(line);
    if (copied) {
      copied->Open();
      resume->Wait();
    }
  }
};

// Writer A stalls once it holds the block; a reader breaks the block and
// writer B takes the table and writes its copy; then A goes on, then B. A
// stale writer changes, deletes and publishes nothing: B's change is the one
// in the table, and B says so.
TEST_F(BlockFileTest, AStaleWriterNeverTouchesTheOwnersCopy) {
  kstest::WriteFile(File("TAB"), "x");
  Gate aBlocked, aResume, bCopied, bResume;
  HeldAdd a("from-a"), b("from-b");
  a.blocked = &aBlocked;
  a.resume = &aResume;
  b.copied = &bCopied;
  b.resume = &bResume;
  WriteOutcome ra{}, rb{};
  std::thread writerA([&] { ra = RunWriteCycle(store_, "T", a); });
  aBlocked.Wait();
  ASSERT_EQ(UnblockTable(store_, "T"), 1);  // a reader that waited too long
  std::thread writerB([&] { rb = RunWriteCycle(store_, "T", b); });
  bCopied.Wait();
  aResume.Open();
  writerA.join();
  bResume.Open();
  writerB.join();
  EXPECT_EQ(rb.status, WriteStatus::kApplied);
  EXPECT_EQ(ra.status, WriteStatus::kFailed);
  EXPECT_EQ(kstest::ReadFile(File("TAB")), "x\r\nfrom-b");
  EXPECT_FALSE(fs::exists(File("BLK")));
  EXPECT_FALSE(fs::exists(File("TMP")));
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "About to apply changes for T but no block file exists");
}

// A stale block file the breaker cannot open (another account's, mode 0600)
// is broken all the same, by its folder entry: by a reader after its wait, by
// a writer only when older than the deadlock time.
TEST_F(BlockFileTest, ABlockThatCannotBeOpenedIsBrokenByItsFolderEntry) {
  SetSetting("Write Deadlock Timeout", 70);
  kstest::WriteFile(File("BLK"), "pid 1 owner X\r\n");
  ksp::fault::Arm(ksp::fault::Op::kOpen, 1, EACCES);  // the breaker's open of the block
  WaitForTableUnblock(store_, "T");
  EXPECT_FALSE(fs::exists(File("BLK")));

  struct Case {
    ksp::FileTime age;
    int taken;
  } cases[] = {{71 * kSecond, 1}, {60 * kSecond, 0}};
  for (const Case& c : cases) {
    kstest::WriteFile(File("BLK"), "pid 1 owner X\r\n");
    Age("BLK", c.age);
    // The first open is the writer's own attempt to create the block, the
    // second the breaker's open of the stale one.
    ksp::fault::Arm(ksp::fault::Op::kOpen, 2, EACCES);
    BlockToken token;
    EXPECT_EQ(BlockTable(store_, "T", &token), c.taken) << c.age / kSecond;
    ksp::fault::DisarmAll();
    if (c.taken) {
      EXPECT_EQ(kstest::ReadFile(File("BLK")), token.text);
      EXPECT_EQ(UnblockOwnTable(store_, "T", token), 1);
    } else {
      EXPECT_EQ(kstest::ReadFile(File("BLK")), "pid 1 owner X\r\n");
    }
    fs::remove(File("BLK"));
  }
}

TEST_F(BlockFileTest, TheBackupFollowsSizeAndAge) {
  SetSetting("Backup Rollover Frequency", 7);
  struct Case {
    const char* sav;
    ksp::FileTime savAge;
    bool refreshed;
  } cases[] = {
      {"", 0, true},                                       // the table grew beyond its backup
      {"longer backup", 6 * kDay + 3600 * kSecond, true},  // 7 days old by the rule
      {"longer backup", 5 * kDay + 23 * 3600 * kSecond, false},
  };
  for (const auto& c : cases) {
    kstest::WriteFile(File("TAB"), "table");
    kstest::WriteFile(File("SAV"), c.sav);
    Age("TAB", 10 * kDay);
    Age("SAV", c.savAge);
    kstest::WriteFile(File("TMP"), "next");
    BlockToken token;
    ASSERT_EQ(BlockTable(store_, "T", &token), 1);
    EXPECT_EQ(ApplyTableChanges(store_, "T", token), 1);
    EXPECT_EQ(kstest::ReadFile(File("TAB")), "next");
    EXPECT_EQ(kstest::ReadFile(File("SAV")), c.refreshed ? "table" : c.sav) << c.savAge / kSecond;
    EXPECT_FALSE(fs::exists(File("BLK")));
    EXPECT_FALSE(fs::exists(File("TMP")));
  }
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(BlockFileTest, AFailedMoveIsRetriedOrGivenUp) {
  kstest::WriteFile(File("TAB"), "old");
  BlockToken token;
  // No .TMP: error 2 ends the attempts at once.
  ASSERT_EQ(BlockTable(store_, "T", &token), 1);
  EXPECT_EQ(ApplyTableChanges(store_, "T", token), 0);
  EXPECT_FALSE(fs::exists(File("BLK")));
  auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "Timed out waiting to apply changes for T.");

  // Another error is retried after a second.
  kstest::WriteFile(File("TMP"), "new");
  ASSERT_EQ(BlockTable(store_, "T", &token), 1);
  ksp::fault::Arm(ksp::fault::Op::kRename, 1, EACCES);
  EXPECT_EQ(ApplyTableChanges(store_, "T", token), 1);
  EXPECT_EQ(kstest::ReadFile(File("TAB")), "new");
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(BlockFileTest, AnUnusableDirectoryIsRefusedAndReportedOnce) {
  struct Edit : TableEdit {
    void Line(std::string_view, TableWriter&) override {}
    bool CreateWhenMissing(TableWriter& out) override {
      out.BeginLine();
      out.Put("x");
      return true;
    }
  } edit;
  for (const char* dir : {"", "relative/dir"}) {
    TableStore store(dir, &Capture);
    EXPECT_EQ(RunWriteCycle(store, "T", edit).status, WriteStatus::kFailed);
    EXPECT_EQ(RunWriteCycle(store, "T", edit).status, WriteStatus::kFailed);
    EXPECT_EQ(TakeEvents().size(), 1u) << dir;
  }
  EXPECT_FALSE(fs::exists("/T.TAB"));
}

// A hive that cannot be read (here the registry names a damaged file) is not
// the default: no configuration directory is taken, a writer and a reader
// break no block however old it is, and the timings' failure is reported once.
TEST_F(BlockFileTest, AHiveThatCannotBeReadBreaksNoBlockAndNamesNoFolder) {
  kstest::WriteFile(File("BLK"), "pid 1 owner X\r\n");
  Age("BLK", kDay);
  const std::string hive = std::getenv("KESTRUM_REGISTRY");
  kstest::WriteFile(env_.path("damaged.db"), "");
  setenv("KESTRUM_REGISTRY", env_.path("damaged.db").c_str(), 1);
  BlockToken token;
  EXPECT_EQ(BlockTable(store_, "T", &token), 0);
  WaitForTableUnblock(store_, "T");
  EXPECT_EQ(kstest::ReadFile(File("BLK")), "pid 1 owner X\r\n");
  TakeEvents();
  TableStore unread;
  unread.SetReporter(&Capture);
  unread.ReadConfigurationDirectory();
  EXPECT_FALSE(unread.Usable());
  EXPECT_FALSE(unread.Usable());
  setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].text.find("The configuration directory could not be read"),
            std::string::npos);
  size_t reported = 0;
  for (const auto& e : env_.events())
    reported += e.find("The table files' setting") != std::string::npos;
  EXPECT_EQ(reported, 1u);
}

// Table names that differ in case share the on-disk spelling, letters beyond
// ASCII folded as file names are.
TEST_F(BlockFileTest, SiblingsFollowTheSpellingOnDisk) {
  kstest::WriteFile(dir_ + "/Sales.TAB", "");
  kstest::WriteFile(dir_ + "/CAF\xC9.TAB", "");
  EXPECT_EQ(ResolveTableName(store_, "SALES"), "Sales");
  EXPECT_EQ(ResolveTableName(store_, "caf\xE9"), "CAF\xC9");
  EXPECT_EQ(ResolveTableName(store_, "Other"), "Other");
}

// The lock on the block file, held by a process stopped inside a step under
// it (here another open file of this process, as a stopped writer would hold
// it): nobody waits for it. A reader reads, a writer that finds the block stale
// gives up after its waits, a breaker leaves the block alone, and the owner
// itself gives up applying after "Apply Timeout"; the table stays as it was.
TEST_F(BlockFileTest, ALockHeldByAStoppedProcessHoldsNobody) {
  SetSetting("Write Deadlock Timeout", 0);
  kstest::WriteFile(File("TAB"), "old");
  BlockToken owner;
  ASSERT_EQ(BlockTable(store_, "T", &owner), 1);
  Age("BLK", 100 * kSecond);
  ksp::fs::File held =
      ksp::fs::CreateFile(File("BLK"), ksp::fs::kGenericRead, ksp::fs::kOpenExisting);
  ASSERT_TRUE(held.Lock());

  struct Read : LineVisitor {
    std::string text;
    bool Line(std::string_view line, int) override {
      text.append(line);
      return true;
    }
  } read;
  EXPECT_EQ(ReadTable(store_, "T", read).status, ReadStatus::kRead);
  EXPECT_EQ(read.text, "old");
  EXPECT_EQ(UnblockTable(store_, "T"), 0);
  BlockToken other;
  EXPECT_EQ(BlockTable(store_, "T", &other), 0);
  EXPECT_EQ(kstest::ReadFile(File("BLK")), owner.text);  // never broken

  kstest::WriteFile(File("TMP"), "new");
  EXPECT_EQ(ApplyTableChanges(store_, "T", owner), 0);
  EXPECT_EQ(kstest::ReadFile(File("TAB")), "old");
  bool applyTimedOut = false;
  for (const auto& e : TakeEvents())
    applyTimedOut |= e.text == "Timed out waiting to apply changes for T.";
  EXPECT_TRUE(applyTimedOut);

  // Once the lock is free again, the owner's block is its own to release.
  held.Close();
  EXPECT_EQ(UnblockOwnTable(store_, "T", owner), 1);
}

// What must follow a change (deleting the tables of removed records) runs
// after the new table is in place and before the block goes; never when the
// change was not applied.
TEST_F(BlockFileTest, TheEditFinishesItsChangeWhileTheBlockIsHeld) {
  struct Edit : TableEdit {
    BlockFileTest* test;
    bool breakBlock = false;
    int applied = 0;
    explicit Edit(BlockFileTest* t) : test(t) {}
    void Line(std::string_view line, TableWriter& out) override {
      if (breakBlock) {
        EXPECT_EQ(UnblockTable(test->store_, "T"), 1);
      }
      out.BeginLine();
      out.Put(line);
      out.Put("+");
    }
    bool CreateWhenMissing(TableWriter& out) override {
      out.BeginLine();
      out.Put("first");
      return true;
    }
    void Applied() override {
      ++applied;
      EXPECT_TRUE(fs::exists(test->File("BLK")));
      EXPECT_FALSE(fs::exists(test->File("TMP")));
    }
  } edit(this);
  EXPECT_EQ(RunWriteCycle(store_, "T", edit).status, WriteStatus::kApplied);  // a new table
  EXPECT_EQ(RunWriteCycle(store_, "T", edit).status, WriteStatus::kApplied);
  EXPECT_EQ(kstest::ReadFile(File("TAB")), "first+");
  EXPECT_EQ(edit.applied, 2);
  EXPECT_FALSE(fs::exists(File("BLK")));

  edit.breakBlock = true;
  EXPECT_EQ(RunWriteCycle(store_, "T", edit).status, WriteStatus::kFailed);
  EXPECT_EQ(edit.applied, 2);
}

// The backup is replaced only by a complete copy: a refresh that fails (a
// full disk) keeps the previous backup and leaves no partial copy, and the
// change itself still goes through. A copy keeps the table's last-write time.
TEST_F(BlockFileTest, AFailedBackupRefreshKeepsThePreviousBackup) {
  kstest::WriteFile(File("TAB"), "the table");
  kstest::WriteFile(File("SAV"), "old");
  Age("TAB", 3 * kDay);
  ksp::FileTime tabTime = 0;
  ASSERT_TRUE(ksp::fs::GetLastWriteTime(File("TAB"), &tabTime));
  for (const bool fail : {true, false}) {
    kstest::WriteFile(File("TMP"), "next");
    BlockToken token;
    ASSERT_EQ(BlockTable(store_, "T", &token), 1);
    if (fail) ksp::fault::Arm(ksp::fault::Op::kWrite, 1, ENOSPC);  // the copy's write
    EXPECT_EQ(ApplyTableChanges(store_, "T", token), 1);
    EXPECT_EQ(kstest::ReadFile(File("TAB")), "next");
    EXPECT_EQ(kstest::ReadFile(File("SAV")), fail ? "old" : "the table");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"T.SAV", "T.TAB"}));
    kstest::WriteFile(File("TAB"), "the table");
    ASSERT_TRUE(ksp::fs::SetLastWriteTime(File("TAB"), tabTime));
  }
  ksp::FileTime savTime = 0;
  ASSERT_TRUE(ksp::fs::GetLastWriteTime(File("SAV"), &savTime));
  EXPECT_EQ(savTime, tabTime);
  EXPECT_TRUE(TakeEvents().empty());
}

// A line beyond the reading limit makes the table unreadable and unchangeable,
// said once, and the table is left as it is.
TEST_F(BlockFileTest, ALineBeyondTheLimitIsReportedOnce) {
  const std::string bytes = "a\r\n" + std::string(kMaxLineLength + 1, 'x') + "\r\nb";
  kstest::WriteFile(File("TAB"), bytes);
  struct Count : LineVisitor {
    bool Line(std::string_view, int) override { return true; }
  } count;
  struct Keep : TableEdit {
    void Line(std::string_view line, TableWriter& out) override {
      out.BeginLine();
      out.Put(line);
    }
  } keep;
  EXPECT_EQ(ReadTable(store_, "T", count).status, ReadStatus::kFailed);
  EXPECT_EQ(RunWriteCycle(store_, "T", keep).status, WriteStatus::kFailed);
  EXPECT_EQ(ReadTable(store_, "t", count).status, ReadStatus::kFailed);
  const auto events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text,
            "The table T holds a line longer than 1048576 characters and can neither be read nor "
            "changed.");
  EXPECT_EQ(events[0].type, 1);
  EXPECT_EQ(kstest::ReadFile(File("TAB")), bytes);
  EXPECT_FALSE(fs::exists(File("BLK")));
  EXPECT_FALSE(fs::exists(File("TMP")));
}

// Staleness by age, and by a date ahead of the clock (a clock stepped back
// after the block was taken): a block dated further ahead than the deadlock
// time is as stale as one older than it. The breaker judges the block file
// it has locked, so a block taken a moment ago is left alone whatever led to
// the break; a writer breaks a stale one after its waits, also one dated ahead.
TEST_F(BlockFileTest, AWriterBreaksABlockStaleByAgeOrDatedFarAhead) {
  SetSetting("Write Deadlock Timeout", 70);
  const ksp::FileTime now = ksp::FileTimeNow();
  EXPECT_FALSE(BlockIsStale(now - 70 * kSecond, now, 70));
  EXPECT_TRUE(BlockIsStale(now - 71 * kSecond, now, 70));
  EXPECT_FALSE(BlockIsStale(now + 70 * kSecond, now, 70));
  EXPECT_TRUE(BlockIsStale(now + 71 * kSecond, now, 70));
  // Away from the limits: the writer's own waits move the clock on.
  struct Case {
    int64_t ageSeconds;  // negative: dated ahead of now
    bool stale;
  } cases[] = {{75, true}, {60, false}, {0, false}, {-60, false}, {-75, true}, {-86400, true}};
  for (const Case& c : cases) {
    const auto where = std::to_string(c.ageSeconds);
    const ksp::FileTime lastWrite =
        ksp::FileTimeNow() - static_cast<ksp::FileTime>(c.ageSeconds * 10'000'000);

    kstest::WriteFile(File("BLK"), "pid 1 owner X\r\n");
    ASSERT_TRUE(ksp::fs::SetLastWriteTime(File("BLK"), lastWrite));
    EXPECT_EQ(BreakStaleBlock(store_, "T", 70), c.stale ? 1 : 0) << where;
    EXPECT_EQ(fs::exists(File("BLK")), !c.stale) << where;

    kstest::WriteFile(File("BLK"), "pid 1 owner X\r\n");
    ASSERT_TRUE(ksp::fs::SetLastWriteTime(File("BLK"), lastWrite));
    BlockToken token;
    EXPECT_EQ(BlockTable(store_, "T", &token), c.stale ? 1 : 0) << where;
    if (c.stale) {
      EXPECT_EQ(UnblockOwnTable(store_, "T", token), 1) << where;
    } else {
      EXPECT_EQ(kstest::ReadFile(File("BLK")), "pid 1 owner X\r\n") << where;
    }
    fs::remove(File("BLK"));
    TakeEvents();
  }
}

// A pid that ran and has ended.
uint32_t EndedProcessId() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return static_cast<uint32_t>(pid);
}

// Copies left beside the backup, the kept backup or the removal record by a
// writer that died while making them are removed by the next block holder;
// those of a running process, and files that only look alike, stay.
TEST_F(BlockFileTest, CopiesOfDeadWritersAreRemovedByTheBlockHolder) {
  const std::string dead = std::to_string(EndedProcessId());
  const std::string alive = std::to_string(getpid());
  const struct {
    std::string name;
    bool stays;
  } files[] = {
      {"T.SAV." + dead + "-0.tmp", false}, {"T.OLD." + dead + "-7.tmp", false},
      {"T.DEL." + dead + "-2.tmp", false}, {"T.SAV." + alive + "-1.tmp", true},
      {"T.SAV." + dead + ".tmp", true},    {"T.TAB." + dead + "-0.tmp", true},
      {"U.SAV." + dead + "-0.tmp", true},  {"T.SAV." + dead + "-0.tmp.x", true},
  };
  for (const auto& f : files) kstest::WriteFile(dir_ + "/" + f.name, "partial");
  kstest::WriteFile(File("TAB"), "old");
  kstest::WriteFile(File("TMP"), "new");
  BlockToken token;
  ASSERT_EQ(BlockTable(store_, "T", &token), 1);
  EXPECT_EQ(ApplyTableChanges(store_, "T", token), 1);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir_ + "/" + f.name), f.stays) << f.name;
  EXPECT_EQ(kstest::ReadFile(File("SAV")), "old");
}

// Removes the line "D" of table GROUP, and with it the dependent table
// GROUPS\DEP.
struct RemoveWithDependent : TableEdit {
  bool dieWhenApplied = false;
  void Line(std::string_view line, TableWriter& out) override {
    if (line == "D") return;
    out.BeginLine();
    out.Put(line);
  }
  std::vector<DependentTable> RemovedTables() override { return {{"GROUPS\\DEP", {"TAB", "BAK"}}}; }
  void Applied() override {
    if (dieWhenApplied) raise(SIGKILL);  // killed between the move and the clean-up
  }
};

// Adds the line "D" to table GROUP.
struct AddD : TableEdit {
  void Line(std::string_view line, TableWriter& out) override {
    out.BeginLine();
    out.Put(line);
  }
  void End(TableWriter& out) override {
    out.BeginLine();
    out.Put("D");
  }
};

// A dependent table goes with the change under its own block: a writer of it
// stopped at its copy step (its block stale by now) can no longer publish the
// old table, and a block whose lock a stopped process holds, which can be
// neither waited for nor broken, leaves everything as it was.
TEST_F(BlockFileTest, ADependentTableGoesUnderItsOwnBlockOrNothingChanges) {
  fs::create_directories(dep_);
  SetSetting("Write Deadlock Timeout", 0);
  for (const bool lockHeld : {false, true}) {
    kstest::WriteFile(Group("TAB"), "A\r\nD");
    kstest::WriteFile(dep_ + "/DEP.TAB", "old member");
    kstest::WriteFile(dep_ + "/DEP.BAK", "old backup");
    Gate copied, resume;
    HeldAdd dependentWriter("new member");
    dependentWriter.copied = &copied;
    dependentWriter.resume = &resume;
    WriteOutcome writer{};
    std::thread t([&] { writer = RunWriteCycle(store_, "GROUPS\\DEP", dependentWriter); });
    copied.Wait();
    ksp::fs::File held;
    if (lockHeld) {
      held = ksp::fs::CreateFile(dep_ + "/DEP.BLK", ksp::fs::kGenericRead, ksp::fs::kOpenExisting);
      ASSERT_TRUE(held.Lock());
    }
    RemoveWithDependent remove;
    const WriteOutcome removed = RunWriteCycle(store_, "GROUP", remove);
    held.Close();
    resume.Open();
    t.join();
    const auto where = lockHeld ? "lock held" : "writer stopped";
    if (lockHeld) {
      EXPECT_EQ(removed.status, WriteStatus::kFailed) << where;
      EXPECT_EQ(kstest::ReadFile(Group("TAB")), "A\r\nD") << where;
      EXPECT_EQ(writer.status, WriteStatus::kApplied) << where;
      EXPECT_EQ(kstest::ReadFile(dep_ + "/DEP.TAB"), "old member\r\nnew member") << where;
    } else {
      EXPECT_EQ(removed.status, WriteStatus::kApplied) << where;
      EXPECT_EQ(kstest::ReadFile(Group("TAB")), "A") << where;
      EXPECT_EQ(writer.status, WriteStatus::kFailed) << where;
      EXPECT_FALSE(fs::exists(dep_ + "/DEP.TAB")) << where;
      EXPECT_FALSE(fs::exists(dep_ + "/DEP.BAK")) << where;
    }
    for (const char* name : {"GROUP.BLK", "GROUPS/DEP.BLK", "GROUP.DEL"})
      EXPECT_FALSE(fs::exists(dir_ + "/" + name)) << where << " " << name;
    for (const char* name : {"DEP.TAB", "DEP.BAK", "DEP.TMP"}) fs::remove(dep_ + "/" + name);
    TakeEvents();
  }
}

// A writer killed between moving its change into place and removing the
// dependent tables leaves the removal record; the next writer of the table
// finishes the removal before its own change, so the record added again does
// not take over the old dependent table. A record left by a writer that died
// before its move (it names another table than the one in place) goes alone.
TEST_F(BlockFileTest, ARemovalCutShortByAKillIsFinishedByTheNextWriter) {
  fs::create_directories(dep_);
  SetSetting("Write Deadlock Timeout", 0);
  for (const bool moved : {true, false}) {
    kstest::WriteFile(Group("TAB"), "A\r\nD");
    kstest::WriteFile(dep_ + "/DEP.TAB", "old member");
    const auto where = moved ? "killed after the move" : "died before the move";
    if (moved) {
      const pid_t pid = fork();
      if (pid == 0) {
        RemoveWithDependent remove;
        remove.dieWhenApplied = true;
        RunWriteCycle(store_, "GROUP", remove);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(kstest::ReadFile(Group("TAB")), "A");
      EXPECT_TRUE(fs::exists(Group("DEL")));
      EXPECT_TRUE(fs::exists(dep_ + "/DEP.BLK"));  // held by the dead writer
    } else {
      kstest::WriteFile(Group("DEL"), "table 1 1\r\nTAB\tGROUPS\\DEP\t-");
    }
    AddD add;
    EXPECT_EQ(RunWriteCycle(store_, "GROUP", add).status, WriteStatus::kApplied) << where;
    EXPECT_EQ(kstest::ReadFile(Group("TAB")), moved ? "A\r\nD" : "A\r\nD\r\nD") << where;
    EXPECT_EQ(fs::exists(dep_ + "/DEP.TAB"), !moved) << where;
    for (const char* name : {"GROUP.DEL", "GROUP.BLK", "GROUPS/DEP.BLK"})
      EXPECT_FALSE(fs::exists(dir_ + "/" + name)) << where << " " << name;
    TakeEvents();
  }
}

// The removal takes the dependent's leftovers along: a writer's copy (.TMP,
// with the removed lines and whatever a killed writer added), its backups
// (.SAV, .OLD: a table made again by that name must not inherit them) and the
// backup copies of writers that no longer run; a live writer's copy stays.
TEST_F(BlockFileTest, ARemovalTakesTheDependentsLeftCopiesAlong) {
  fs::create_directories(dep_);
  const std::string dead = std::to_string(EndedProcessId());
  const std::string alive = std::to_string(getpid());
  kstest::WriteFile(Group("TAB"), "A\r\nD");
  for (const char* name : {"DEP.TAB", "DEP.TMP", "DEP.SAV", "DEP.OLD"})
    kstest::WriteFile(dep_ + "/" + name, "old");
  kstest::WriteFile(dep_ + "/DEP.SAV." + dead + "-0.tmp", "partial");
  kstest::WriteFile(dep_ + "/DEP.SAV." + alive + "-1.tmp", "partial");
  RemoveWithDependent remove;
  ASSERT_EQ(RunWriteCycle(store_, "GROUP", remove).status, WriteStatus::kApplied);
  for (const char* name : {"DEP.TAB", "DEP.TMP", "DEP.SAV", "DEP.OLD"})
    EXPECT_FALSE(fs::exists(dep_ + "/" + name)) << name;
  EXPECT_FALSE(fs::exists(dep_ + "/DEP.SAV." + dead + "-0.tmp"));
  EXPECT_TRUE(fs::exists(dep_ + "/DEP.SAV." + alive + "-1.tmp"));
}

// A removal record that cannot be taken stops every change of its table and
// every change and read of a table it may name, and each refusal is reported
// with the record's path.
TEST_F(BlockFileTest, AStuckRemovalRecordRefusesAndSaysWhereItIs) {
  fs::create_directories(dep_);
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* says;
  } rows[] = {
      {"folder", [](const std::string& p) { fs::create_directories(p); }, "a folder"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"damaged", [](const std::string& p) { kstest::WriteFile(p, "table x"); }, "damaged"},
      {"outside the owner's folders",
       [](const std::string& p) { kstest::WriteFile(p, "table 1 2\r\nTAB\tPOSTOFFICE\t1 2 3"); },
       "outside the folders"},
      // A link to a record that would be taken as it stands (it names the
      // table in place and the dependent as it is) is never followed.
      {"link to a valid record",
       [this](const std::string& p) {
         ksp::fs::FileStatus group, dep;
         ASSERT_TRUE(ksp::fs::GetFileStatus(Group("TAB"), &group));
         ASSERT_TRUE(ksp::fs::GetFileStatus(dep_ + "/DEP.TAB", &dep));
         const std::string outside = env_.path("outside.del");
         kstest::WriteFile(outside, "table " + std::to_string(group.id.device) + " " +
                                        std::to_string(group.id.inode) + "\r\nTAB\tGROUPS\\DEP\t" +
                                        std::to_string(dep.id.device) + " " +
                                        std::to_string(dep.id.inode) + " " +
                                        std::to_string(dep.lastWriteTime));
         ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0);
       },
       "a symbolic link"},
      {"dangling link",
       [this](const std::string& p) {
         ASSERT_EQ(symlink(env_.path("nowhere").c_str(), p.c_str()), 0);
       },
       "a symbolic link"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kstest::WriteFile(Group("TAB"), "A");
    kstest::WriteFile(dep_ + "/DEP.TAB", "member");
    row.make(Group("DEL"));
    TakeEvents();
    AddD add;
    EXPECT_EQ(RunWriteCycle(store_, "GROUP", add).status, WriteStatus::kFailed);
    AddD child;
    EXPECT_EQ(RunWriteCycle(store_, "GROUPS\\DEP", child).status, WriteStatus::kFailed);
    struct Count : LineVisitor {
      bool Line(std::string_view, int) override { return true; }
    } count;
    EXPECT_EQ(ReadTable(store_, "GROUPS\\DEP", count).status, ReadStatus::kFailed);
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), 3u);
    for (const Event& e : events) {
      EXPECT_NE(e.text.find("GROUP.DEL"), std::string::npos) << e.text;
      EXPECT_NE(e.text.find(row.says), std::string::npos) << e.text;
    }
    EXPECT_NE(events[1].text.find("GROUPS\\DEP"), std::string::npos) << events[1].text;
    EXPECT_EQ(kstest::ReadFile(Group("TAB")), "A");
    EXPECT_EQ(kstest::ReadFile(dep_ + "/DEP.TAB"), "member");
    fs::remove(Group("DEL"));
    fs::remove_all(Group("DEL"));
    for (const char* name : {"GROUP.BLK", "GROUPS/DEP.BLK"})
      EXPECT_FALSE(fs::exists(dir_ + "/" + name));
  }
}

// A probe of a removal record that fails (a failed open or stat, where there
// is no record at all) refuses the change or the read and says that the
// record could not be checked, with the error and a path of one separator;
// it never asks to remove a file that is not there. A change either applies
// or leaves the table as it was.
TEST_F(BlockFileTest, ARecordThatCouldNotBeCheckedIsReportedAsSuch) {
  fs::create_directories(dep_);
  for (const auto op : {ksp::fault::Op::kOpen, ksp::fault::Op::kStat}) {
    for (const char* table : {"GROUP", "GROUPS\\DEP"}) {
      bool fired = true;
      for (int n = 1; fired; ++n) {
        SCOPED_TRACE(std::string(table) + (op == ksp::fault::Op::kOpen ? " open " : " stat ") +
                     std::to_string(n));
        kstest::WriteFile(Group("TAB"), "A");
        kstest::WriteFile(dep_ + "/DEP.TAB", "A");
        TakeEvents();
        ksp::fault::Arm(op, n, EIO);
        AddD add;
        const WriteOutcome outcome = RunWriteCycle(store_, table, add);
        fired = ksp::fault::PendingCount(op) == 0;
        ksp::fault::DisarmAll();
        const std::string file = std::string(table) == "GROUP" ? Group("TAB") : dep_ + "/DEP.TAB";
        EXPECT_EQ(kstest::ReadFile(file), outcome.status == WriteStatus::kApplied ? "A\r\nD" : "A");
        for (const Event& e : TakeEvents()) {
          const size_t at = e.text.find("The removal record ");
          if (at == std::string::npos) continue;
          EXPECT_NE(e.text.find("could not be checked (error "), std::string::npos) << e.text;
          EXPECT_EQ(e.text.find("until it is removed"), std::string::npos) << e.text;
          const std::string path = e.text.substr(at + 19, e.text.find(' ', at + 19) - at - 19);
          EXPECT_EQ(path.find('\\'), std::string::npos) << e.text;
          EXPECT_EQ(path.substr(0, dir_.size()), dir_) << e.text;
        }
        ASSERT_LT(n, 100);
      }
    }
  }
  EXPECT_FALSE(fs::exists(Group("DEL")));
}

TEST(RemovalRecord, OnlyAWholeWellFormedRecordOfTheOwnersOwnTablesIsTaken) {
  RemovalRecord r;
  ASSERT_TRUE(
      ParseRemovalRecord("table 2049 77\r\nTAB,BAK\tPOSTOFFICES\\A\\GROUPS\\T\t5 6 "
                         "7\r\nTAB\tPOSTOFFICES\\A\\GROUPS\\U\t-",
                         "POSTOFFICES\\A\\GROUP", &r));
  EXPECT_EQ(r.table.device, 2049u);
  EXPECT_EQ(r.table.inode, 77u);
  ASSERT_EQ(r.dependents.size(), 2u);
  EXPECT_EQ(r.dependents[0].dependent.table, "POSTOFFICES\\A\\GROUPS\\T");
  EXPECT_EQ(r.dependents[0].dependent.files, (std::vector<std::string>{"TAB", "BAK"}));
  ASSERT_TRUE(r.dependents[0].identity.has_value());
  EXPECT_EQ(*r.dependents[0].identity, (TableIdentity{{5, 6}, 7}));
  EXPECT_FALSE(r.dependents[1].identity.has_value());
  RemovalRecord again;
  ASSERT_TRUE(ParseRemovalRecord(FormRemovalRecord(r), "POSTOFFICES\\A\\GROUP", &again));
  EXPECT_EQ(FormRemovalRecord(again), FormRemovalRecord(r));
  EXPECT_TRUE(ParseRemovalRecord("table 1 2", "GROUP", &r));
  // Every row names its owner; the record is refused.
  const struct {
    const char* owner;
    const char* bytes;
  } bad[] = {
      {"GROUP", ""},
      {"GROUP", "table 1"},
      {"GROUP", "table x 2"},
      {"GROUP", "table 1 2 3"},
      {"GROUP", "tables 1 2"},
      {"GROUP", "table 1 2\r\nTAB"},
      {"GROUP", "table 1 2\r\nTAB\tGROUPS\\T"},  // no identity
      {"GROUP", "table 1 2\r\nTAB\tGROUPS\\T\t1 2"},
      {"GROUP", "table 1 2\r\nTAB\tGROUPS\\T\t1 2 x"},
      {"GROUP", "table 1 2\r\nTAB\tGROUPS\\..\\X\t-"},
      {"GROUP", "table 1 2\r\nTAB\tGROUPS\\\\B\t-"},
      {"GROUP", "table 1 2\r\nBLK\tGROUPS\\T\t-"},
      {"GROUP", "table 1 2\r\nDEL\tGROUPS\\T\t-"},
      {"GROUP", "table 1 2\r\nSAV\tGROUPS\\T\t-"},  // backups go only with the table
      {"GROUP", "table 1 2\r\nTAB,OLD\tGROUPS\\T\t-"},
      {"GROUP", "table 1 2\r\nTMP\tGROUPS\\T\t-"},
      {"GROUP", "table 1 2\r\ntab\tGROUPS\\T\t-"},
      {"GROUP", "table 1 2\r\n\tGROUPS\\T\t-"},
      {"GROUP", "table 1 2\r\nTAB,\tGROUPS\\T\t-"},
      {"GROUP", "table 1 2\r\nTAB\t/etc/passwd\t-"},
      // Only what the owner could have written: its own dependent folders.
      {"POSTOFFICES\\Sales\\GROUP", "table 1 2\r\nTAB\tPOSTOFFICE\t1 2 3"},
      {"POSTOFFICES\\Sales\\GROUP", "table 1 2\r\nTAB\tPOSTOFFICES\\Sales\\MAILBOX\t1 2 3"},
      {"POSTOFFICES\\Sales\\GROUP", "table 1 2\r\nTAB\tPOSTOFFICES\\Other\\GROUPS\\LIVE\t1 2 3"},
      {"POSTOFFICES\\Sales\\GROUP", "table 1 2\r\nTAB\tPOSTOFFICES\\Sales\\GROUPS\\A\\B\t-"},
      {"POSTOFFICES\\Sales\\GROUP", "table 1 2\r\nTAB\tPOSTOFFICES\\Sales\\ACTIONS\\F1\t-"},
      {"FILTERS\\FILTER", "table 1 2\r\nTAB\tFILTERS\\GROUPS\\T\t-"},
      {"FILTERS\\FILTER", "table 1 2\r\nTAB\tPOSTOFFICES\\FILTERS\\ACTIONS\\F1\t-"},
      {"T", "table 1 2\r\nTAB\tGROUPS\\T\t-"},
  };
  for (const auto& row : bad) {
    EXPECT_FALSE(ParseRemovalRecord(row.bytes, row.owner, &r)) << row.owner << ": " << row.bytes;
  }
  // And what it could, in any letter case of the folders.
  for (const auto& [owner, bytes] : {
           std::pair{"POSTOFFICES\\Sales\\GROUP",
                     "table 1 2\r\nTAB\tPostoffices\\SALES\\groups\\T\t-"},
           std::pair{"FILTERS\\FILTER",
                     "table 1 2\r\nTAB,BAK\tFILTERS\\ACTIONS\\F1\t1 2 "
                     "3\r\nTAB,BAK\tFILTERS\\CRITERIA\\C1\t-"},
       }) {
    EXPECT_TRUE(ParseRemovalRecord(bytes, owner, &r)) << owner << ": " << bytes;
  }
}

}  // namespace
