/*
 * Tests SplitCommandLine against a table of Windows quoting cases, and tests Spawn with real shell
 * commands. The Spawn tests cover output capture limited by keep, exit codes and deaths by signal,
 * a time-out followed by killing the group, a grandchild holding the pipe, start failures mapped
 * to error codes, and descriptor inheritance. The last test checks that a private folder refuses
 * to follow planted symbolic links and rejects the name "..".
 */
#include "ksp/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "ks_test_env.h"
#include "ksp/error.h"
#include "ksp/fault.h"
#include "ksp/private_folder.h"

namespace {

TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"  a  b\tc ", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"a\\\\b", {"a\\\\b"}},        // backslashes not before a quote stay
      {"a\\\"b", {"a\"b"}},          // 1 backslash + quote: literal quote
      {"a\\\\\"b c\"", {"a\\b c"}},  // 2 backslashes + quote: one backslash, quoting
      {"a\\\\\\\"b", {"a\\\"b"}},    // 3 backslashes + quote
      {"\"a\"\"b\"", {"a\"b"}},      // "" inside quotes
      {"\"\"", {""}},                // an empty quoted argument
      {"\"unterminated arg", {"unterminated arg"}},
  };
  // The line is streamed into each failure message so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(ksp::SplitCommandLine(c.line), c.args) << c.line;
}

TEST(Spawn, CapturesOutputAndExitCode) {
  ksp::Process p =
      ksp::Spawn({"/bin/sh", "-c", "printf 'hello world'; echo err >&2; exit 3"}, {true});
  ASSERT_TRUE(p.valid());
  std::string out;
  ASSERT_EQ(p.Wait(10000, &out, 5), ksp::ProcessWait::kExited);
  // With keep at 5, Wait returns "hello" and reads the rest without keeping it. The echo to stderr
  // goes to /dev/null.
  EXPECT_EQ(out, "hello");  // only the first bytes are kept; stderr is not captured
  EXPECT_EQ(p.ExitCode(), 3);
}

TEST(Spawn, ChattyChildDoesNotBlockAndPathSearchWorks) {
  // "head" has no slash, so it is found on PATH. Its 3000000 bytes exceed a pipe's buffer, so the
  // test only finishes if Wait keeps reading past keep.
  ksp::Process p = ksp::Spawn({"head", "-c", "3000000", "/dev/zero"}, {true});
  ASSERT_TRUE(p.valid());
  std::string out;
  ASSERT_EQ(p.Wait(20000, &out, 4095), ksp::ProcessWait::kExited);
  EXPECT_EQ(out.size(), 4095u);
  EXPECT_EQ(p.ExitCode(), 0);
}

TEST(Spawn, SignalledChildReportsSignalCode) {
  // The shell signals itself, so waitpid sees a death by SIGTERM rather than an exit.
  ksp::Process p = ksp::Spawn({"/bin/sh", "-c", "kill -TERM $$"}, {});
  ASSERT_TRUE(p.valid());
  ASSERT_EQ(p.Wait(10000, nullptr, 0), ksp::ProcessWait::kExited);
  EXPECT_EQ(p.ExitCode(), 128 + SIGTERM);
  EXPECT_EQ(p.EndSignal(), SIGTERM);
  // The same code from an exit is no signal.
  ksp::Process q = ksp::Spawn({"/bin/sh", "-c", "exit 143"}, {});
  ASSERT_TRUE(q.valid());
  ASSERT_EQ(q.Wait(10000, nullptr, 0), ksp::ProcessWait::kExited);
  EXPECT_EQ(q.ExitCode(), 143);
  EXPECT_EQ(q.EndSignal(), 0);
}

TEST(Spawn, TimeoutThenTerminateEndsTheWholeGroup) {
  kstest::TestEnv env;
  const std::string pidFile = env.path("grandchild.pid");
  ksp::Process p =
      ksp::Spawn({"/bin/sh", "-c", "sleep 60 & echo $! > " + pidFile + "; wait"}, {true});
  ASSERT_TRUE(p.valid());
  // "wait" keeps the shell alive for 60 s, so the 300 ms run out.
  EXPECT_EQ(p.Wait(300, nullptr, 0), ksp::ProcessWait::kTimedOut);
  EXPECT_TRUE(p.Terminate());
  int grandchild = 0;
  std::ifstream(pidFile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild was killed with the group; it is reaped by init shortly.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string all;
    std::getline(stat, all);
    // ") Z" after the command name in /proc/<pid>/stat is the zombie state: killed but not yet
    // reaped. A file that cannot be read means the process is already gone.
    gone = !stat.good() || all.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(Spawn, GrandchildHoldingThePipeDoesNotHangTheWait) {
  ksp::Process p = ksp::Spawn({"/bin/sh", "-c", "sleep 30 & echo done"}, {true});
  ASSERT_TRUE(p.valid());
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits stdout and holds the pipe open for 30 s. A drainMs of 100 ends
  // the reading soon after the shell exits.
  ASSERT_EQ(p.Wait(10000, &out, 100, 100), ksp::ProcessWait::kExited);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(out, "done\n");
  // Terminate kills the group, and the sleep with it.
  p.Terminate();  // the sleeping grandchild goes with the group
}

TEST(Spawn, StartFailures) {
  kstest::TestEnv env;
  kstest::WriteFile(env.path("plain"), "not a program");
  // The file is readable but not executable, so spawning it fails with access denied.
  chmod(env.path("plain").c_str(), 0644);
  struct Case {
    std::vector<std::string> argv;
    uint32_t error;
  } cases[] = {
      {{}, ksp::err::kFileNotFound},
      {{"/no/such/program"}, ksp::err::kPathNotFound},
      {{"/bin/no-such-program"}, ksp::err::kFileNotFound},
      {{"no-such-program-on-path-kstest"}, ksp::err::kFileNotFound},
      {{env.path("plain")}, ksp::err::kAccessDenied},
  };
  // "/no/such/program" gives kPathNotFound because a folder of the path is missing, while
  // "/bin/no-such-program" only lacks the file.
  for (const Case& c : cases) {
    ksp::Process p = ksp::Spawn(c.argv, {true});
    EXPECT_FALSE(p.valid());
    EXPECT_EQ(ksp::GetLastError(), c.error) << (c.argv.empty() ? "" : c.argv[0]);
  }
  // The next spawn fails with EAGAIN, which maps to kNotEnoughMemory. The spawn after it starts
  // normally.
  ksp::fault::Arm(ksp::fault::Op::kSpawn, 1, EAGAIN);
  EXPECT_FALSE(ksp::Spawn({"/bin/true"}, {}).valid());
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kNotEnoughMemory);
  EXPECT_TRUE(ksp::Spawn({"/bin/true"}, {}).valid());
}

TEST(Spawn, NoDescriptorIsInherited) {
  kstest::TestEnv env;
  ksp::fs::PrivateFolder keepOpen =
      ksp::fs::OpenPrivateFolder(env.root(), false);  // an open descriptor
  ASSERT_TRUE(keepOpen.valid());
  // keepOpen's descriptor is open in the test process while ls runs. It would therefore appear in
  // the listing if the child inherited it.
  ksp::Process p = ksp::Spawn({"ls", "/proc/self/fd"}, {true});
  ASSERT_TRUE(p.valid());
  std::string out;
  ASSERT_EQ(p.Wait(10000, &out, 4096), ksp::ProcessWait::kExited);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST(PrivateFolder, PrivateEntriesAreNeverReachedThroughLinks) {
  kstest::TestEnv env;
  ksp::fs::PrivateFolder root = ksp::fs::OpenPrivateFolder(env.path("scratch"), true);
  ASSERT_TRUE(root.valid());
  bool created = false;
  ksp::fs::PrivateFolder msg = root.MakeSubfolder("M1", &created);
  ASSERT_TRUE(msg.valid());
  EXPECT_TRUE(created);
  struct stat st;
  ASSERT_EQ(stat(env.path("scratch/M1").c_str(), &st), 0);
  // The new subfolder gets owner-only permissions, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A planted link: neither followed as a folder nor as a file.
  ASSERT_EQ(symlink(env.root().c_str(), env.path("scratch/M2").c_str()), 0);
  // M2 is a symbolic link to the test root. Opening it as a subfolder fails with access denied
  // instead of following the link.
  EXPECT_FALSE(root.MakeSubfolder("M2").valid());
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kAccessDenied);
  kstest::WriteFile(env.path("victim"), "keep");
  ASSERT_EQ(symlink(env.path("victim").c_str(), env.path("scratch/M1/1.ATT").c_str()), 0);
  EXPECT_FALSE(msg.CreateNewFile("1.ATT", false).valid());
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kFileExists);
  EXPECT_FALSE(msg.OpenFile("1.ATT").valid());
  EXPECT_TRUE(msg.CreateNewFile("1.ATT", true).valid());  // the link itself is replaced
  // The file the link pointed to is untouched.
  EXPECT_EQ(kstest::ReadFile(env.path("victim")), "keep");

  // ".." is refused as a name, so a subfolder cannot reach its parent.
  EXPECT_FALSE(msg.MakeSubfolder("..").valid());
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kInvalidName);
  // M1 still holds 1.ATT, so removing M1 fails until that file is deleted.
  EXPECT_FALSE(root.RemoveSubfolder("M1"));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kDirNotEmpty);
  std::vector<std::string> names;
  ASSERT_TRUE(msg.List(&names));
  EXPECT_EQ(names, std::vector<std::string>{"1.ATT"});
  EXPECT_TRUE(msg.DeleteFile("1.ATT"));
  EXPECT_TRUE(root.RemoveSubfolder("M1"));
}

}  // namespace
