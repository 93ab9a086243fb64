// The loader against real modules (tests/isolation builds isoalpha, isobeta and
// isogamma into lib64/): attach and detach order and counts, nested loads,
// refused attach, name resolution, thread notifications and the detach at
// process exit seen in a child process.
#include "ksp/loader.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ksp/error.h"

namespace {

std::string ModuleDir() {
  const char* d = std::getenv("KS_BUILD_DIR");
  return std::string(d ? d : KS_BUILD_DIR) + "/lib64";
}

std::string ModulePath(const std::string& name) { return ModuleDir() + "/" + name; }

long Tid() { return static_cast<long>(syscall(SYS_gettid)); }

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ldrtest-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    journal_ = (dir_ / "journal").string();
    setenv("KS_TESTMOD_JOURNAL", journal_.c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"KS_TESTMOD_JOURNAL", "KS_TESTMOD_ALPHA_FAIL", "KS_TESTMOD_ALPHA_NESTED",
                          "KS_TESTMOD_ALPHA_THREAD_END_LOAD"})
      unsetenv(v);
    std::filesystem::remove_all(dir_);
  }

  // The journal's lines without the thread id: "<tag> <event> <reserved>".
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(0, line.rfind(' ')));
    return out;
  }
  std::vector<std::string> RawLines() {
    std::vector<std::string> out;
    std::ifstream in(journal_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string journal_;
};

using Strings = std::vector<std::string>;

TEST_F(LoaderTest, AttachOnFirstLoadDetachOnLastFree) {
  ksp::Module a = ksp::LoadLibrary(ModulePath("isoalpha.so"));
  ASSERT_NE(a, nullptr) << ksp::LoadErrorDetail();
  ksp::Module again = ksp::LoadLibrary(ModulePath("isoalpha.so"));
  EXPECT_EQ(again, a);
  EXPECT_EQ(ksp::ModuleRefCount(a), 2);
  EXPECT_EQ(Events(), (Strings{"alpha attach 0"}));

  EXPECT_TRUE(ksp::FreeLibrary(a));
  EXPECT_EQ(ksp::ModuleRefCount(a), 1);
  EXPECT_EQ(Events(), (Strings{"alpha attach 0"}));
  EXPECT_TRUE(ksp::FreeLibrary(a));
  EXPECT_EQ(Events(), (Strings{"alpha attach 0", "alpha detach 0"}));
  EXPECT_EQ(ksp::ModuleRefCount(a), 0);

  ksp::SetLastError(0);
  EXPECT_FALSE(ksp::FreeLibrary(a));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kInvalidHandle);
  EXPECT_FALSE(ksp::FreeLibrary(nullptr));

  // Loaded again after the unload: a fresh attach.
  a = ksp::LoadLibrary(ModulePath("isoalpha.so"));
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(ksp::FreeLibrary(a));
  EXPECT_EQ(Events(),
            (Strings{"alpha attach 0", "alpha detach 0", "alpha attach 0", "alpha detach 0"}));
}

TEST_F(LoaderTest, AttachEntryMayLoadAnotherModule) {
  setenv("KS_TESTMOD_ALPHA_NESTED", ModulePath("isobeta.so").c_str(), 1);
  ksp::Module a = ksp::LoadLibrary(ModulePath("isoalpha.so"));
  ASSERT_NE(a, nullptr) << ksp::LoadErrorDetail();
  EXPECT_EQ(Events(), (Strings{"alpha attach 0", "beta attach 0"}));

  ksp::Module b = ksp::LoadLibrary(ModulePath("isobeta.so"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ksp::ModuleRefCount(b), 2);  // alpha's reference and ours
  EXPECT_TRUE(ksp::FreeLibrary(b));

  EXPECT_TRUE(ksp::FreeLibrary(a));
  EXPECT_EQ(Events(),
            (Strings{"alpha attach 0", "beta attach 0", "alpha detach 0", "beta detach 0"}));
}

TEST_F(LoaderTest, RefusedAttachFailsTheLoadAndDetaches) {
  setenv("KS_TESTMOD_ALPHA_FAIL", "1", 1);
  ksp::SetLastError(0);
  EXPECT_EQ(ksp::LoadLibrary(ModulePath("isoalpha.so")), nullptr);
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kDllInitFailed);
  EXPECT_EQ(Events(), (Strings{"alpha attach 0", "alpha detach 0"}));

  // Nothing of the failed load stays behind: the next load attaches anew.
  unsetenv("KS_TESTMOD_ALPHA_FAIL");
  ksp::Module a = ksp::LoadLibrary(ModulePath("isoalpha.so"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ksp::ModuleRefCount(a), 1);
  EXPECT_TRUE(ksp::FreeLibrary(a));
  EXPECT_EQ(Events().size(), 4u);
}

TEST_F(LoaderTest, NamesResolveWithoutCaseAndDllMapsToSo) {
  ksp::Module a = ksp::LoadLibrary(ModulePath("isoalpha.so"));
  ASSERT_NE(a, nullptr);
  for (const std::string name : {"ISOALPHA.DLL", "IsoAlpha.Dll", "isoalpha.dll", "ISOALPHA.SO"}) {
    SCOPED_TRACE(name);
    ksp::Module m = ksp::LoadLibrary(ModulePath(name));
    EXPECT_EQ(m, a) << ksp::LoadErrorDetail();
    if (m) ksp::FreeLibrary(m);
  }
  // Backslashes separate too.
  std::string back = ModulePath("ISOALPHA.DLL");
  for (char& c : back) c = c == '/' ? '\\' : c;
  ksp::Module m = ksp::LoadLibrary(back);
  EXPECT_EQ(m, a);
  if (m) ksp::FreeLibrary(m);
  EXPECT_EQ(ksp::GetModuleFileName(a), ModulePath("isoalpha.so"));
  EXPECT_TRUE(ksp::FreeLibrary(a));
}

TEST_F(LoaderTest, LoadFailuresAndMissingExports) {
  std::string notElf = (dir_ / "bogus.so").string();
  std::ofstream(notElf) << "not a shared object";
  struct Case {
    std::string path;
    uint32_t error;
  } cases[] = {
      {"", ksp::err::kModNotFound},
      {"isoalpha.so", ksp::err::kModNotFound},  // relative: never searched
      {"lib64/isoalpha.so", ksp::err::kModNotFound},
      {ModulePath("nosuchmodule.so"), ksp::err::kModNotFound},
      {"/nonexistent-folder/x.dll", ksp::err::kModNotFound},
      {notElf, ksp::err::kBadExeFormat},
      {dir_.string(), ksp::err::kBadExeFormat},  // a folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ksp::SetLastError(0);
    EXPECT_EQ(ksp::LoadLibrary(c.path), nullptr);
    EXPECT_EQ(ksp::GetLastError(), c.error);
    EXPECT_FALSE(ksp::LoadErrorDetail().empty());
  }

  ksp::Module a = ksp::LoadLibrary(ModulePath("isoalpha.so"));
  ASSERT_NE(a, nullptr);
  EXPECT_NE(ksp::GetProcAddress(a, "TestTitle"), nullptr);
  // Missing, hidden (foundation internals) and a dependency's symbol (libc's
  // malloc is reachable through dlsym, but is not the module's export).
  for (const char* name : {"NoSuchExport", "_ZN2ks11ModuleTitleEv", "malloc"}) {
    SCOPED_TRACE(name);
    ksp::SetLastError(0);
    EXPECT_EQ(ksp::GetProcAddress(a, name), nullptr);
    EXPECT_EQ(ksp::GetLastError(), ksp::err::kProcNotFound);
  }
  EXPECT_TRUE(ksp::FreeLibrary(a));
  EXPECT_EQ(ksp::GetProcAddress(a, "TestTitle"), nullptr);  // unloaded
}

TEST_F(LoaderTest, ThreadsAttachOnFirstUseAndDetachAtTheirEnd) {
  ksp::Module a = ksp::LoadLibrary(ModulePath("isoalpha.so"));
  ASSERT_NE(a, nullptr);
  using Fn = int (*)();
  auto count = reinterpret_cast<Fn>(ksp::GetProcAddress(a, "TestCount"));
  ASSERT_NE(count, nullptr);

  count();  // the loading thread counts as attached
  long workerTid = 0;
  std::thread worker([&] {
    workerTid = Tid();
    count();
    count();  // attaches once
  });
  worker.join();
  std::thread idle([] {});  // never calls in: no notifications
  idle.join();

  std::vector<std::string> lines = RawLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "alpha thread_attach 0 " + std::to_string(workerTid));
  EXPECT_EQ(lines[2], "alpha thread_detach 0 " + std::to_string(workerTid));

  // A thread that is still running when the module is freed gets no detach
  // later (its key is gone with the module).
  std::promise<void> called, release;
  std::thread late([&] {
    count();
    called.set_value();
    release.get_future().wait();
  });
  called.get_future().wait();
  EXPECT_TRUE(ksp::FreeLibrary(a));
  release.set_value();
  late.join();
  EXPECT_EQ(Events(), (Strings{"alpha attach 0", "alpha thread_attach 0", "alpha thread_detach 0",
                               "alpha thread_attach 0", "alpha detach 0"}));
}

// The thread detach runs while the thread is ending (its thread_local objects
// already destroyed); the loader still works there.
TEST_F(LoaderTest, ThreadDetachMayLoadAndFreeModules) {
  setenv("KS_TESTMOD_ALPHA_THREAD_END_LOAD", ModulePath("isobeta.so").c_str(), 1);
  ksp::Module a = ksp::LoadLibrary(ModulePath("isoalpha.so"));
  ASSERT_NE(a, nullptr);
  auto count = reinterpret_cast<int (*)()>(ksp::GetProcAddress(a, "TestCount"));
  ASSERT_NE(count, nullptr);
  std::thread([&] { count(); }).join();
  EXPECT_TRUE(ksp::FreeLibrary(a));
  EXPECT_EQ(Events(), (Strings{"alpha attach 0", "alpha thread_attach 0", "alpha thread_detach 0",
                               "beta attach 0", "beta detach 0", "alpha detach 0"}));
}

TEST_F(LoaderTest, LoadingThreadOtherThanMainDetachesAtItsEnd) {
  ksp::Module a = nullptr;
  std::thread loader([&] { a = ksp::LoadLibrary(ModulePath("isoalpha.so")); });
  loader.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Events(), (Strings{"alpha attach 0", "alpha thread_detach 0"}));
  EXPECT_TRUE(ksp::FreeLibrary(a));
}

// A child process loads modules and returns from main without freeing them:
// every module gets its detach with a non-null reserved argument, in reverse
// order of loading, and a module's own nested load goes first.
TEST_F(LoaderTest, ProcessExitDetachesInReverseLoadOrder) {
  setenv("KS_TESTMOD_ALPHA_NESTED", ModulePath("isobeta.so").c_str(), 1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = ksp::LoadLibrary(ModulePath("isoalpha.so")) != nullptr &&
              ksp::LoadLibrary(ModulePath("isogamma.so")) != nullptr;
    std::exit(ok ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Events(), (Strings{"alpha attach 0", "beta attach 0", "gamma attach 0",
                               "gamma detach 1", "beta detach 1", "alpha detach 1"}));
}

}  // namespace
