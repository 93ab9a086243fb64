// Table files under real contention: writer processes with several threads,
// writers killed with SIGKILL in the middle of their cycle, and every
// file-system call of a change failed in turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "ks_test_env.h"
#include "ksp/fault.h"
#include "ksp/time.h"
#include "potdprov_testapi.h"
#include "table_writers.h"

namespace {

namespace fs = std::filesystem;
using namespace potdprov_test;

std::string Module() { return ModulePath(kstest::BuildDir()); }
std::string Writer() { return kstest::BuildDir() + "/tests/tab_writer"; }

// Starts tab_writer with its standard output in outFile.
pid_t StartWriter(const std::string& prefix, int count, int threads, const std::string& outFile) {
  return kstest::StartWriter(
      {Writer(), Module(), prefix, std::to_string(count), std::to_string(threads)}, outFile);
}

// The names confirmed by a writer's output.
std::set<std::string> Confirmed(const std::string& outFile) {
  std::set<std::string> names;
  std::istringstream in(kstest::ReadFile(outFile));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("added ", 0) == 0) names.insert(line.substr(6));
  }
  return names;
}

// Checks that a postoffice table is complete: well-formed lines, no line twice.
// Returns its names.
std::vector<std::string> CheckTable(const std::string& bytes) {
  return kstest::CheckTable(bytes, 3);
}

class TabFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = env_.path("config");
    fs::create_directories(dir_);
    SetConfigurationDirectory(dir_);
  }
  std::string TablePath() const { return dir_ + "/POSTOFFICE.TAB"; }

  kstest::TestEnv env_;
  std::string dir_;
};

TEST_F(TabFilesTest, ProcessesAndThreadsAddingAtOnceLoseNothing) {
  SetProviderSetting("Write Wait Timeout", 60);  // nobody gives up
  constexpr int kProcesses = 3, kThreads = 2, kAdds = 3;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    pids.push_back(StartWriter("p" + std::to_string(p), kAdds, kThreads,
                               env_.path("out" + std::to_string(p))));
    ASSERT_GT(pids.back(), 0);
  }
  for (pid_t pid : pids) {
    const int status = kstest::Wait(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto names = CheckTable(kstest::ReadFile(TablePath()));
  std::set<std::string> expected;
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kAdds; ++i)
        expected.insert("p" + std::to_string(p) + "-" + std::to_string(t) + "-" +
                        std::to_string(i));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  EXPECT_FALSE(fs::exists(dir_ + "/POSTOFFICE.BLK"));
}

TEST_F(TabFilesTest, AKilledWriterLeavesTheOldOrTheNewTable) {
  // A stale block is broken after one wait, once it is a second old.
  SetProviderSetting("Write Wait Timeout", 0);
  SetProviderSetting("Write Deadlock Timeout", 0);
  // A table large enough that the kills land inside the copy, the flush or the move.
  std::string seed;
  for (int i = 0; i < 20000; ++i)
    seed += (i ? "\r\n" : "") + ("seed" + std::to_string(i)) + "\t0\tseed" + std::to_string(i);
  kstest::WriteFile(TablePath(), seed);

  std::mt19937 random(12345);
  std::set<std::string> confirmed;
  size_t lines = 20000;
  for (int round = 0; round < 6; ++round) {
    const std::string out = env_.path("kill" + std::to_string(round));
    const pid_t pid = StartWriter("k" + std::to_string(round), 0, 1, out);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 400));
    kill(pid, SIGKILL);
    kstest::Wait(pid);
    const auto got = Confirmed(out);
    confirmed.insert(got.begin(), got.end());
    const auto names = CheckTable(kstest::ReadFile(TablePath()));
    const std::set<std::string> present(names.begin(), names.end());
    for (const auto& name : confirmed) EXPECT_TRUE(present.count(name)) << "lost " << name;
    // At most the add in flight beyond what was confirmed.
    EXPECT_GE(names.size(), lines + got.size());
    EXPECT_LE(names.size(), lines + got.size() + 1);
    lines = names.size();
  }
  // The next writer gets through, breaking a block left behind.
  const pid_t last = StartWriter("final", 1, 1, env_.path("final"));
  EXPECT_EQ(kstest::Wait(last), 0);
  const auto names = CheckTable(kstest::ReadFile(TablePath()));
  EXPECT_EQ(names.size(), lines + 1);
  EXPECT_FALSE(fs::exists(dir_ + "/POSTOFFICE.BLK"));
}

// True when another open file holds the lock on path (probed without waiting).
bool LockHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// A writer stopped (SIGSTOP) inside its apply step, holding the lock on the
// block file: readers and writers of the table still return within their
// waits, nothing is broken under it, and once resumed it completes its change.
TEST_F(TabFilesTest, AWriterStoppedWhileApplyingHoldsUpNobody) {
  for (const char* name :
       {"Read Wait Timeout", "Write Wait Timeout", "Write Deadlock Timeout", "UnBlock Timeout"}) {
    SetProviderSetting(name, 1);
  }
  SetProviderSetting("Apply Timeout", 30);
  kstest::WriteFile(TablePath(), "A\t1\tA");
  const std::string blk = dir_ + "/POSTOFFICE.BLK", tmp = dir_ + "/POSTOFFICE.TMP";
  // The writer's moves fail as "in use" for a few seconds (the backup's, then
  // the table's, retried every second), so it stays inside its apply step.
  std::string faults;
  for (int n = 1; n <= 8; ++n)
    faults += (n > 1 ? "," : "") + ("rename:" + std::to_string(n) + ":EBUSY");
  ::setenv("KESTRUM_FAULT", faults.c_str(), 1);
  const pid_t pid = StartWriter("s", 1, 1, env_.path("stopped"));
  ::unsetenv("KESTRUM_FAULT");
  ASSERT_GT(pid, 0);
  const std::string copy = "A\t1\tA\r\ns-0-0\t0\ts-0-0";
  bool inApply = false;
  for (int i = 0; i < 1000 && !inApply; ++i) {
    inApply = fs::exists(tmp) && kstest::ReadFile(tmp) == copy && LockHeld(blk);
    if (!inApply) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(inApply);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(LockHeld(blk));

  ksp::testclock::SetVirtualSleep(true);  // the waits pass on the test clock
  Api api{};
  ASSERT_TRUE(api.Load(Module()));
  // Each call on a thread of its own: should one wait for the stopped writer,
  // the writer is killed (which frees the lock) and the test fails.
  auto bounded = [pid](const char* what, auto call) {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << what << " waited for the stopped writer";
      kill(pid, SIGKILL);
    }
    return result.get();
  };
  auto get = Po("", 0, "a");
  EXPECT_EQ(bounded("a reader", [&] { return api.PostofficeGet(&get); }), 1);
  EXPECT_STREQ(get.Name, "A");  // the table as it was
  auto add = Po("W", 2, "W");
  EXPECT_EQ(bounded("a writer", [&] { return api.PostofficeAdd(&add); }), 0);
  EXPECT_TRUE(fs::exists(blk));  // not broken under its holder
  api.Free();
  ksp::testclock::Reset();

  ASSERT_EQ(kill(pid, SIGCONT), 0);
  const int status = kstest::Wait(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(kstest::ReadFile(TablePath()), copy);
  EXPECT_FALSE(fs::exists(blk));
}

// Every file-system call of a change failed in turn: the call returns 1 with
// the new table or 0 with the old one, never anything in between, and no
// block is left behind.
class FaultLoopTest : public TabFilesTest, public testing::WithParamInterface<const char*> {};

TEST_P(FaultLoopTest, EveryFailedCallLeavesTheOldOrTheNewTable) {
  SetProviderSetting("Write Wait Timeout", 0);
  SetProviderSetting("UnBlock Timeout", 1);
  SetProviderSetting("Apply Timeout", 0);
  ksp::testclock::SetVirtualSleep(true);  // the waits pass on the test clock
  Api api{};
  ASSERT_TRUE(api.Load(Module()));
  const std::string op = GetParam();
  const std::string before = "A\t1\tA\r\nB\t2\tB\r\nC\t3\tC";
  std::string after;
  auto run = [&]() -> int {
    if (op == "add") {
      auto rec = Po("D", 4, "D");
      return api.PostofficeAdd(&rec);
    }
    if (op == "edit") {
      auto match = Po("B", 0, ""), rec = Po("B2", 5, "B2");
      return api.PostofficeEdit(&match, &rec);
    }
    auto match = Po("", 0, "A");
    return api.PostofficeRemove(&match);
  };
  if (op == "add") after = before + "\r\nD\t4\tD";
  if (op == "edit") after = "A\t1\tA\r\nB2\t5\tB2\r\nC\t3\tC";
  if (op == "remove") after = "B\t2\tB\r\nC\t3\tC";

  using ksp::fault::Op;
  const struct {
    Op op;
    const char* name;
    int calls;
    int errnum;
  } kinds[] = {
      {Op::kOpen, "open", 6, EIO},     {Op::kOpen, "open", 6, ENOENT},
      {Op::kRead, "read", 4, EIO},     {Op::kWrite, "write", 4, ENOSPC},
      {Op::kFsync, "fsync", 2, EIO},   {Op::kClose, "close", 6, EIO},
      {Op::kRename, "rename", 2, EIO}, {Op::kUnlink, "unlink", 4, EIO},
      {Op::kStat, "stat", 16, EIO},    {Op::kOpendir, "opendir", 4, EIO},
  };
  for (const auto& kind : kinds) {
    for (int n = 1; n <= kind.calls; ++n) {
      for (const char* ext : {"TAB", "SAV", "OLD", "TMP", "BLK"})
        fs::remove(dir_ + "/POSTOFFICE." + ext);
      kstest::WriteFile(TablePath(), before);
      ksp::fault::Arm(kind.op, n, kind.errnum);
      const int result = run();
      ksp::fault::DisarmAll();
      const std::string table = kstest::ReadFile(TablePath());
      const std::string where = std::string(kind.name) + " #" + std::to_string(n) + " errno " +
                                std::to_string(kind.errnum);
      EXPECT_TRUE(result == 0 || result == 1) << where;
      EXPECT_EQ(table, result == 1 ? after : before) << where;
      EXPECT_FALSE(fs::exists(dir_ + "/POSTOFFICE.BLK")) << where;
    }
  }
  api.Free();
  ksp::testclock::Reset();
}

INSTANTIATE_TEST_SUITE_P(Changes, FaultLoopTest, testing::Values("add", "edit", "remove"));

}  // namespace
