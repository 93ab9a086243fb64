#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ks_test_env.h"
#include "ksp/fault.h"
#include "ksp/proclist.h"
#include "setupaid/setupaid.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A copy of the sleep program under a name of the test's choosing, so that
// only the test's own processes match.
std::string CopySleep(const kstest::TestEnv& env, const std::string& name) {
  std::string path = env.path(name);
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  return path;
}

pid_t Start(const std::string& path) {
  pid_t pid = -1;
  const char* argv[] = {path.c_str(), "60", nullptr};
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
    return -1;
  // Wait until the child runs the copy (its exe link names it).
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    fs::path link = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && link.string().find(fs::path(path).filename().string()) != std::string::npos) break;
    usleep(5000);
  }
  return pid;
}

// The status the child ended with, or -1 while it still runs.
int Reap(pid_t pid, bool wait) {
  int status = 0;
  pid_t r = waitpid(pid, &status, wait ? 0 : WNOHANG);
  return r == pid ? status : -1;
}

// Unique to this process, and no prefix of another process's name (the match
// is by substring).
std::string Unique(const char* stem) { return stem + std::to_string(getpid()) + "q"; }

class KillTest : public ::testing::Test {
 protected:
  kstest::TestEnv env;
};

TEST_F(KillTest, EndsEveryMatchingProcessIgnoringCaseAndPrintsTheList) {
  const std::string stem = Unique("ksrelaysvc");
  pid_t a = Start(CopySleep(env, stem + ".EXE"));
  pid_t b = Start(CopySleep(env, "x" + stem + "-copy"));
  pid_t other = Start(CopySleep(env, Unique("ksother")));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  ASSERT_GT(other, 0);

  std::string upper = stem;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, KillProcessByFileName(upper.c_str()));
  const std::string out = testing::internal::GetCapturedStdout();

  for (pid_t p : {a, b}) {
    int status = Reap(p, true);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
  EXPECT_EQ(-1, Reap(other, false)) << "a process that does not match was ended";
  EXPECT_NE(std::string::npos, out.find(stem + ".EXE\n"));
  EXPECT_NE(std::string::npos, out.find(Unique("ksother") + "\n"));
  kill(other, SIGKILL);
  Reap(other, true);
}

TEST_F(KillTest, AReplacedExecutableIsStillFoundByItsName) {
  const std::string path = CopySleep(env, Unique("ksdeliverysvc"));
  pid_t p = Start(path);
  ASSERT_GT(p, 0);
  fs::remove(path);  // its exe link now ends in " (deleted)"
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, KillProcessByFileName(Unique("ksdeliverysvc").c_str()));
  testing::internal::GetCapturedStdout();
  int status = Reap(p, true);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(KillTest, NeverTheCallerNorAnythingForAnEmptyName) {
  const std::string stem = Unique("ksfetchsvc");
  pid_t p = Start(CopySleep(env, stem));
  ASSERT_GT(p, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, KillProcessByFileName(""));
  EXPECT_EQ(1, KillProcessByFileName(nullptr));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(-1, Reap(p, false));
  kill(p, SIGKILL);
  Reap(p, true);
}

TEST_F(KillTest, AProcessOfAnotherAccountIsSkippedWithoutPrivilege) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another account";
  const std::string stem = Unique("ksadminlinksvc");
  pid_t rootOwned = Start(CopySleep(env, stem));
  ASSERT_GT(rootOwned, 0);
  pid_t child = fork();
  if (child == 0) {
    // An unprivileged caller: it may not end root's process, and must go on.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(3);
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    _exit(KillProcessByFileName(stem.c_str()) == 1 ? 0 : 4);
  }
  int status = Reap(child, true);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(-1, Reap(rootOwned, false)) << "root's process was ended by an unprivileged caller";
  kill(rootOwned, SIGKILL);
  Reap(rootOwned, true);
}

// The walk never ends the calling process: a copy of this test program under a
// name of its own asks to end every process of that name and must survive.
TEST(KillSelf, TheCallerIsNeverEnded) {
  if (const char* self = std::getenv("KS_SETUPAID_KILL_SELF")) {
    int fd = open("/dev/null", O_WRONLY);
    dup2(fd, 1);
    std::exit(KillProcessByFileName(self) == 1 ? 0 : 4);
  }
  kstest::TestEnv env;
  const std::string name = Unique("ksselfkill");
  const std::string copy = env.path(name);
  fs::copy_file("/proc/self/exe", copy);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KS_SETUPAID_KILL_SELF", name.c_str(), 1);
    setenv("LD_LIBRARY_PATH", (kstest::BuildDir() + "/lib").c_str(), 1);
    execl(copy.c_str(), copy.c_str(), "--gtest_filter=KillSelf.*", static_cast<char*>(nullptr));
    _exit(5);
  }
  int status = Reap(pid, true);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A program whose main thread has ended (pthread_exit) while another thread
// runs on has no exe link of its own; it is still found by its name and ended.
TEST(KillMainThreadGone, FoundThroughALiveThread) {
  if (std::getenv("KS_SETUPAID_MAIN_EXITS")) {
    std::thread([] { sleep(60); }).detach();
    syscall(SYS_exit, 0);  // ends the main thread only, as pthread_exit does
  }
  kstest::TestEnv env;
  const std::string name = Unique("ksmainexited");
  const std::string copy = env.path(name);
  fs::copy_file("/proc/self/exe", copy);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KS_SETUPAID_MAIN_EXITS", "1", 1);
    setenv("LD_LIBRARY_PATH", (kstest::BuildDir() + "/lib").c_str(), 1);
    execl(copy.c_str(), copy.c_str(), "--gtest_filter=KillMainThreadGone.*",
          static_cast<char*>(nullptr));
    _exit(5);
  }
  // Wait until the main thread has gone (its exe link no longer reads).
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  bool mainGone = false;
  for (int i = 0; i < 400 && !mainGone; ++i) {
    usleep(5000);
    std::error_code ec;
    (void)fs::read_symlink(exe, ec);
    mainGone = static_cast<bool>(ec);
  }
  ASSERT_TRUE(mainGone);
  ASSERT_EQ(-1, Reap(pid, false));
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, KillProcessByFileName(name.c_str()));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find(name + "\n")) << out;
  int status = Reap(pid, true);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST(ProcessHandle, RefusesAnEntryWhoseProcessChanged) {
  std::vector<ksp::proc::ProcessEntry> list;
  ASSERT_TRUE(ksp::proc::ListProcesses(&list));
  ksp::proc::ProcessEntry self;
  for (const auto& e : list)
    if (e.pid == getpid()) self = e;
  ASSERT_EQ(getpid(), self.pid);
  EXPECT_TRUE(ksp::proc::ProcessHandle::Open(self).valid());
  ksp::proc::ProcessEntry reused = self;
  reused.startTime += 1;  // as if the pid now named a later process
  EXPECT_FALSE(ksp::proc::ProcessHandle::Open(reused).valid());
  EXPECT_EQ("sleep", ksp::proc::ExeNameFromLink("/usr/bin/sleep (deleted)"));
  EXPECT_EQ("a b", ksp::proc::ExeNameFromLink("/tmp/x/a b"));
}

TEST(ProcessHandle, WaitingOnNothingReturnsAtOnce) {
  EXPECT_EQ(0, setupaid::WaitHandlePumpingMessages(nullptr));
}

}  // namespace

namespace {
TEST(KillListFailure, NoProcessListGivesZero) {
  ksp::fault::Arm(ksp::fault::Op::kOpendir, 1, EACCES);
  EXPECT_EQ(0, KillProcessByFileName("anything"));
  ksp::fault::DisarmAll();
}
}  // namespace
