// Fault injection: counting, texts, and arming a child process from its
// environment.
#include "ksp/fault.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

using ksp::fault::Op;

class FaultTest : public ::testing::Test {
 protected:
  void TearDown() override { ksp::fault::DisarmAll(); }
  // Calls ShouldFail n times; the indexes (1-based) of the calls that failed,
  // each with its errno.
  static std::vector<std::pair<int, int>> Run(Op op, int n) {
    std::vector<std::pair<int, int>> failed;
    for (int i = 1; i <= n; ++i) {
      errno = 0;
      if (ksp::fault::ShouldFail(op)) failed.emplace_back(i, errno);
    }
    return failed;
  }
};

using Failures = std::vector<std::pair<int, int>>;

TEST_F(FaultTest, TheNthCallFailsOnceAndOnlyForItsOperation) {
  EXPECT_EQ(Run(Op::kRename, 5), Failures{});
  ksp::fault::Arm(Op::kRename, 3, EACCES);
  EXPECT_EQ(Run(Op::kWrite, 5), Failures{});
  EXPECT_EQ(Run(Op::kRename, 6), (Failures{{3, EACCES}}));
  // Several at once for one operation, also on the same call.
  ksp::fault::Arm(Op::kWrite, 1, ENOSPC);
  ksp::fault::Arm(Op::kWrite, 3, EIO);
  ksp::fault::Arm(Op::kWrite, 3, EDQUOT);
  EXPECT_EQ(Run(Op::kWrite, 6), (Failures{{1, ENOSPC}, {3, EIO}, {4, EDQUOT}}));
  ksp::fault::Arm(Op::kOpen, 1, EMFILE);
  ksp::fault::DisarmAll();
  EXPECT_EQ(Run(Op::kOpen, 3), Failures{});
  // Nonsense is ignored.
  ksp::fault::Arm(Op::kOpen, 0, EIO);
  ksp::fault::Arm(Op::kOpen, 1, 0);
  ksp::fault::Arm(Op::kCount, 1, EIO);
  EXPECT_EQ(Run(Op::kOpen, 3), Failures{});
}

TEST_F(FaultTest, TextForm) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const auto& c :
       {Case{"rename:1:13", true}, Case{"write:2:ENOSPC,unlink:1:EBUSY", true},
        Case{"opendir:1:2,stat:4:5,fsync:1:5,close:1:5,mkdir:1:5,rmdir:1:5,read:1:5,open:1:5",
             true},
        Case{"", false}, Case{"rename", false}, Case{"rename:1", false}, Case{"rename:0:13", false},
        Case{"rename:x:13", false}, Case{"rename:1:0", false}, Case{"rename:1:EWHAT", false},
        Case{"move:1:13", false}, Case{"rename:1:13,", false}, Case{"rename:1:13,bogus:1:1", false},
        Case{"RENAME:1:13", false}}) {
    EXPECT_EQ(ksp::fault::ArmFromText(c.text), c.ok) << c.text;
    ksp::fault::DisarmAll();
  }
  // A malformed text arms nothing, even its good entries.
  EXPECT_FALSE(ksp::fault::ArmFromText("rename:1:13,bogus"));
  EXPECT_EQ(Run(Op::kRename, 2), Failures{});
  ASSERT_TRUE(ksp::fault::ArmFromText("write:2:ENOSPC,unlink:1:16"));
  EXPECT_EQ(Run(Op::kWrite, 3), (Failures{{2, ENOSPC}}));
  EXPECT_EQ(Run(Op::kUnlink, 3), (Failures{{1, EBUSY}}));
}

// Runs in a child started by the next test, with KESTRUM_FAULT in its
// environment: the platform library armed it when it was loaded.
TEST_F(FaultTest, ChildSeesEnvironmentFault) {
  if (!std::getenv("KS_FAULT_CHILD")) GTEST_SKIP() << "runs only as a child";
  EXPECT_EQ(Run(Op::kRename, 3), (Failures{{2, 13}}));
}

TEST_F(FaultTest, EnvironmentArmsAChildProcess) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("KESTRUM_FAULT=rename:2:13");
  env.emplace_back("KS_FAULT_CHILD=1");
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=FaultTest.ChildSeesEnvironmentFault";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
