// The option provider stand-in as its callers load it: options written by
// several processes at once are all kept, with the lines of the file that are
// no option of theirs; an option file that is no regular file is read as no
// options and never replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ks_test_env.h"
#include "ksp/loader.h"

namespace {

using SetOptionFn = int (*)(int, const char*, const char*, const char*);
using GetOptionExFn = int (*)(int, const char*, const char*, char*, int);

constexpr int kProcesses = 4;
constexpr int kCalls = 60;

TEST(Optprov, ProcessesWritingAtOnceLoseNoOption) {
  kstest::TestEnv env;
  const std::string file = env.path("options.txt");
  const std::string kept =
      "# administrator's note\n"
      "0\tLDAP\tMode\t1\n"
      "this line does not parse\n"
      "1\tSALES\tDefaultDirectorySink\tVCF\r\n"
      "2\tSALES/ann\tQuota\t10\n";
  kstest::WriteFile(file, kept);
  setenv("KESTRUM_OPTIONS_FILE", file.c_str(), 1);
  const std::string library = kstest::BuildDir() + "/lib64/optprov.so";

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ksp::Module module = ksp::LoadLibrary(library);
      auto set = module ? reinterpret_cast<SetOptionFn>(ksp::GetProcAddress(module, "SetOption"))
                        : nullptr;
      int failed = set ? 0 : kCalls;
      for (int n = 0; set && n < kCalls; ++n) {
        const std::string owner = "P" + std::to_string(p), key = "K" + std::to_string(n);
        failed += set(1, owner.c_str(), key.c_str(), std::to_string(n * 10 + p).c_str()) != 1;
        if (n % 10 == 0)  // a value changed again, and one removed
          failed += set(1, owner.c_str(), key.c_str(), "again") != 1;
        if (n == kCalls - 1) failed += set(1, owner.c_str(), "K0", nullptr) != 1;
      }
      _exit(failed > 100 ? 100 : failed);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "calls that did not return 1";
  }

  ksp::Module module = ksp::LoadLibrary(library);
  ASSERT_NE(nullptr, module);
  auto get = reinterpret_cast<GetOptionExFn>(ksp::GetProcAddress(module, "GetOption_Ex"));
  ASSERT_NE(nullptr, get);
  char value[64];
  for (int p = 0; p < kProcesses; ++p) {
    const std::string owner = "P" + std::to_string(p);
    EXPECT_EQ(0, get(1, owner.c_str(), "K0", value, sizeof value)) << owner;  // removed
    for (int n = 1; n < kCalls; ++n) {
      const std::string key = "K" + std::to_string(n);
      ASSERT_EQ(1, get(1, owner.c_str(), key.c_str(), value, sizeof value)) << owner << key;
      EXPECT_EQ(n % 10 == 0 ? "again" : std::to_string(n * 10 + p), value) << owner << key;
    }
  }
  const std::string text = kstest::ReadFile(file);
  EXPECT_EQ(0u, text.find(kept)) << "the lines the writers do not own stay as they were";
  EXPECT_EQ(1, get(1, "sales", "defaultdirectorysink", value, sizeof value));
  EXPECT_STREQ("VCF", value);
  ksp::FreeLibrary(module);
  // No writer's temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(env.path("")))
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp")) << entry.path();
}

// An option file that is a FIFO (no writer), a folder or a link to a device:
// every read gives 0 at once, in a child process so a call held in the open
// fails the test instead of hanging it, and a write gives 0 and leaves the
// name as it was.
TEST(Optprov, AFileThatIsNoRegularFileHoldsNoOptionAndIsNotReplaced) {
  kstest::TestEnv env;
  const std::string library = kstest::BuildDir() + "/lib64/optprov.so";
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }},
      {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"link to a device",
       [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = env.path(std::string("options-") + c.name);
    c.make(file);
    const auto type = std::filesystem::symlink_status(file).type();
    setenv("KESTRUM_OPTIONS_FILE", file.c_str(), 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);
      ksp::Module module = ksp::LoadLibrary(library);
      if (!module) _exit(10);
      auto get = reinterpret_cast<GetOptionExFn>(ksp::GetProcAddress(module, "GetOption_Ex"));
      auto set = reinterpret_cast<SetOptionFn>(ksp::GetProcAddress(module, "SetOption"));
      char value[64] = "unchanged";
      if (get(0, "LDAP", "Mode", value, sizeof value) != 0) _exit(11);
      if (set(0, "LDAP", "Mode", "1") != 0) _exit(12);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "the calls did not end";
    if (WIFEXITED(status)) {
      EXPECT_EQ(0, WEXITSTATUS(status));
    }
    EXPECT_EQ(type, std::filesystem::symlink_status(file).type());
  }
}

}  // namespace
