// File identity and locks, folders, atomic replacement, process facts and the
// test clock, against real files in a private temporary folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ks_test_env.h"
#include "ksp/error.h"
#include "ksp/fault.h"
#include "ksp/files.h"
#include "ksp/folder.h"
#include "ksp/process.h"
#include "ksp/replace.h"
#include "ksp/time.h"

namespace fs = ksp::fs;
namespace stdfs = std::filesystem;
using ksp::fault::Op;

namespace {

// Each test runs against real files in a private folder. TearDown disarms every injected fault and
// resets the test clock, so an armed fault or a moved clock cannot carry into the next test.
class SeamsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ksp::fault::DisarmAll();
    ksp::testclock::Reset();
  }
  std::string P(const std::string& rel) const { return env_.path(rel); }
  // This returns the permission bits including setuid, setgid and sticky, or 0 when the path
  // cannot be read.
  uint32_t ModeOf(const std::string& p) const {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // This gives the names directly inside dir, without recursion. The tests use it to look for
  // leftover temporaries.
  std::set<std::string> Entries(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  kstest::TestEnv env_;
};

TEST_F(SeamsTest, StatusTellsIdentityKindAndMode) {
  kstest::WriteFile(P("a"), "x");
  ::chmod(P("a").c_str(), 0640);
  stdfs::create_symlink(P("a"), P("link"));
  stdfs::create_directory(P("d"));
  fs::FileStatus st;
  ASSERT_TRUE(fs::GetFileStatus(P("A"), &st));  // names resolve without case
  EXPECT_TRUE(st.regular);
  EXPECT_EQ(st.mode, 0640u);
  EXPECT_TRUE(fs::IsSameFile(P("a"), P("link")));
  EXPECT_FALSE(fs::IsSameFile(P("a"), P("d")));
  ASSERT_TRUE(fs::GetFileStatus(P("d"), &st));
  EXPECT_TRUE(st.directory);
  EXPECT_FALSE(fs::GetFileStatus(P("missing"), &st));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kFileNotFound);
  EXPECT_FALSE(fs::GetFileStatus(P("nofolder/x"), &st));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kPathNotFound);

  fs::File f = fs::CreateFile(P("a"), fs::kGenericRead, fs::kOpenExisting);
  fs::FileStatus byHandle, byPath;
  ASSERT_TRUE(f.GetStatus(&byHandle));
  ASSERT_TRUE(fs::GetFileStatus(P("link"), &byPath));
  EXPECT_EQ(byHandle.id, byPath.id);
  // FileTime counts 10,000,000 ticks a second, so this is one hour ago. The test checks that the
  // change is seen both through the open handle and by path.
  const ksp::FileTime written = ksp::FileTimeNow() - 3600 * 10'000'000ull;
  ASSERT_TRUE(fs::SetLastWriteTime(P("a"), written));
  ASSERT_TRUE(f.GetStatus(&byHandle));
  ASSERT_TRUE(fs::GetFileStatus(P("a"), &byPath));
  EXPECT_EQ(byHandle.lastWriteTime, written);
  EXPECT_EQ(byPath.lastWriteTime, written);
  ASSERT_TRUE(f.SetMode(0600));
  EXPECT_EQ(ModeOf(P("a")), 0600u);

  // Each Arm makes the first following call of that kind fail with the given errno. EPERM is then
  // expected to surface as kAccessDenied.
  ksp::fault::Arm(Op::kStat, 1, EIO);
  EXPECT_FALSE(f.GetStatus(&byHandle));
  ksp::fault::Arm(Op::kChmod, 1, EPERM);
  EXPECT_FALSE(f.SetMode(0644));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kAccessDenied);
  // A default-constructed File holds no handle, so locking it reports kInvalidHandle rather than
  // blocking.
  fs::File closed;
  EXPECT_FALSE(closed.Lock());
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kInvalidHandle);
}

TEST_F(SeamsTest, LockExcludesOtherOpenFilesAndCanBeFailed) {
  kstest::WriteFile(P("lock"), "");
  // These are two separate opens of one file, so their locks contend. The raw flock on b shows
  // that a's lock is an operating-system lock other code would also see.
  fs::File a = fs::CreateFile(P("lock"), fs::kGenericRead, fs::kOpenExisting);
  fs::File b = fs::CreateFile(P("lock"), fs::kGenericRead, fs::kOpenExisting);
  ASSERT_TRUE(a.Lock());
  EXPECT_NE(::flock(b.fd(), LOCK_EX | LOCK_NB), 0);  // held by a
  EXPECT_FALSE(b.TryLock());                         // returns at once
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kLockViolation);
  ASSERT_TRUE(a.Unlock());
  EXPECT_TRUE(b.Lock());
  b.Close();  // closing releases
  EXPECT_TRUE(a.Lock());
  // Injected errors separate a lock failure (ENOLCK) from contention (EWOULDBLOCK), and only
  // contention maps to kLockViolation.
  ksp::fault::Arm(Op::kLock, 1, ENOLCK);
  EXPECT_FALSE(a.Lock());
  EXPECT_TRUE(a.TryLock());                    // already a's: taking it again succeeds
  ksp::fault::Arm(Op::kLock, 1, EWOULDBLOCK);  // as if another held it
  EXPECT_FALSE(a.TryLock());
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kLockViolation);
}

TEST_F(SeamsTest, FolderListsAndWorksOnEntriesWithoutFollowingLinks) {
  stdfs::create_directories(P("top/sub"));
  kstest::WriteFile(P("top/f"), "x");
  stdfs::create_directory_symlink(P("top/sub"), P("top/link"));
  fs::Folder top;
  ASSERT_TRUE(top.OpenNative(P("top")));
  std::set<std::string> folders, files;
  fs::FolderEntry e;
  while (top.Next(&e)) (e.folder ? folders : files).insert(e.name);
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kNoMoreFiles);
  EXPECT_EQ(folders, std::set<std::string>{"sub"});
  EXPECT_EQ(files, (std::set<std::string>{"f", "link"}));
  fs::Folder child;
  EXPECT_FALSE(child.OpenChild(top, "link"));  // a link is not opened as a folder
  EXPECT_TRUE(child.OpenChild(top, "sub"));
  EXPECT_TRUE(top.DeleteFileAt("link"));
  EXPECT_TRUE(stdfs::exists(P("top/sub")));
  EXPECT_TRUE(top.RemoveFolderAt("sub"));
  // RemoveFolderAt refuses a plain file. The injected unlink failure below shows a failed
  // DeleteFileAt leaves the file in place.
  EXPECT_FALSE(top.RemoveFolderAt("f"));
  ksp::fault::Arm(Op::kUnlink, 1, EIO);
  EXPECT_FALSE(top.DeleteFileAt("f"));
  EXPECT_TRUE(stdfs::exists(P("top/f")));
}

TEST_F(SeamsTest, DeleteTreeStaysBelowItsRootAndNeverFollowsLinks) {
  stdfs::create_directories(P("root/a/b/c"));
  stdfs::create_directories(P("outside"));
  kstest::WriteFile(P("outside/keep"), "k");
  kstest::WriteFile(P("root/a/b/c/f"), "f");
  stdfs::create_directory_symlink(P("outside"), P("root/a/b/out"));
  ::chmod(P("root/a/b/c").c_str(), 0500);  // read-only folders are made writable

  // The third argument is a path-length limit; 511 is large enough for every path here. An empty
  // path fails with kPathNotFound.
  EXPECT_FALSE(fs::DeleteTree("", nullptr, 511));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kPathNotFound);
  const std::string root = P("root");
  // A path outside root, or root itself, fails with kInvalidName. A path longer than the limit,
  // such as "root/a" with a limit one character short of it, fails with kFilenameExcedRange.
  EXPECT_FALSE(fs::DeleteTree(P("outside"), root.c_str(), 511));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kInvalidName);
  EXPECT_FALSE(fs::DeleteTree(root, root.c_str(), 511));  // not strictly below
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kInvalidName);
  EXPECT_FALSE(fs::DeleteTree(P("root/a"), root.c_str(), P("root/a").size() - 1));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kFilenameExcedRange);
  // An entry whose path would be too long stops the deletion.
  EXPECT_FALSE(fs::DeleteTree(P("root/a"), root.c_str(), P("root/a/b").size()));
  EXPECT_TRUE(stdfs::exists(P("root/a/b/c/f")));

  // A link on the way from the root is refused, not followed.
  stdfs::create_directory_symlink(P("outside"), P("root/via"));
  EXPECT_FALSE(fs::DeleteTree(P("root/via/keep"), root.c_str(), 511));
  EXPECT_TRUE(stdfs::exists(P("outside/keep")));

  // Deleting "root/a" removes the link "out" but not the folder it points to.
  ASSERT_TRUE(fs::DeleteTree(P("root/a"), root.c_str(), 511));
  EXPECT_FALSE(stdfs::exists(P("root/a")));
  EXPECT_TRUE(stdfs::exists(P("outside/keep")));  // the link went, not its target

  stdfs::create_directories(P("plain/x"));
  // A null root puts no containment check on the path.
  EXPECT_TRUE(fs::DeleteTree(P("plain"), nullptr, 511));
  EXPECT_FALSE(stdfs::exists(P("plain")));
}

// The chain runs chain to link to data/dict. The new contents must land in data/dict while both
// links stay links.
TEST_F(SeamsTest, ReplacementThroughALinkWritesItsTargetAndKeepsTheLink) {
  std::filesystem::create_directories(P("data"));
  kstest::WriteFile(P("data/dict"), "old");
  std::filesystem::create_symlink(P("data/dict"), P("link"));
  std::filesystem::create_symlink(P("link"), P("chain"));
  ASSERT_TRUE(fs::ReplaceFileContents(P("chain"), "new"));
  EXPECT_EQ(kstest::ReadFile(P("data/dict")), "new");
  EXPECT_TRUE(std::filesystem::is_symlink(P("link")));
  EXPECT_TRUE(std::filesystem::is_symlink(P("chain")));
  // A link that leads nowhere is not followed to create its target.
  std::filesystem::create_symlink(P("data/none"), P("dangling"));
  EXPECT_FALSE(fs::ReplaceFileContents(P("dangling"), "x"));
  EXPECT_EQ(ksp::GetLastError(), 2u);
  EXPECT_FALSE(std::filesystem::exists(P("data/none")));
  EXPECT_TRUE(std::filesystem::is_symlink(P("dangling")));
}

TEST_F(SeamsTest, ReplacementKeepsTheModeAndLeavesNoTemporaryFile) {
  kstest::WriteFile(P("dict"), "old");
  ::chmod(P("dict").c_str(), 0604);
  ASSERT_TRUE(fs::ReplaceFileContents(P("dict"), "new"));
  EXPECT_EQ(kstest::ReadFile(P("dict")), "new");
  EXPECT_EQ(ModeOf(P("dict")), 0604u);
  // With no existing target, the mode comes from defaultMode.
  ASSERT_TRUE(fs::ReplaceFileContents(P("fresh"), "n", 0640));
  EXPECT_EQ(ModeOf(P("fresh")), 0640u);

  // Any failing step leaves the target as it was and no temporary file.
  const struct {
    Op op;
    int nth;
    int errnum;
  } faults[] = {{Op::kOpen, 1, EACCES}, {Op::kChmod, 1, EPERM}, {Op::kWrite, 1, ENOSPC},
                {Op::kFsync, 1, EIO},   {Op::kClose, 1, EIO},   {Op::kRename, 1, EIO}};
  for (const auto& f : faults) {
    ksp::fault::Arm(f.op, f.nth, f.errnum);
    EXPECT_FALSE(fs::ReplaceFileContents(P("dict"), "lost")) << static_cast<int>(f.op);
    ksp::fault::DisarmAll();
    EXPECT_EQ(kstest::ReadFile(P("dict")), "new");
    EXPECT_EQ(Entries(env_.root()).count("dict"), 1u);
    for (const auto& name : Entries(env_.root()))
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
  // The injected ENOSPC must still read as kDiskFull after the clean-up inside
  // ReplaceFileContents.
  ksp::fault::Arm(Op::kWrite, 1, ENOSPC);
  EXPECT_FALSE(fs::ReplaceFileContents(P("dict"), "lost"));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kDiskFull);
}

// The temporary files a killed writer left beside a target go at the next
// clean-up; a live writer's, look-alikes and other targets' files stay.
TEST_F(SeamsTest, AbandonedReplacementsOfDeadWritersAreRemoved) {
  // The child is waited for, so its pid names an ended process whose temporaries count as
  // abandoned.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child), live = std::to_string(::getpid());
  std::filesystem::create_directories(P("data"));
  kstest::WriteFile(P("data/dict"), "kept");
  std::filesystem::create_symlink(P("data/dict"), P("link"));
  const std::vector<std::string> gone = {"dict." + dead + "-0.tmp", "dict." + dead + "-17.tmp"};
  // These must stay: a live pid's file, a ".tmpx" suffix, a non-digit pid, a missing counter, pid
  // 0, a different case, longer or other leaves, and the target itself. The match is case-exact
  // even though GetFileStatus ignores case.
  const std::vector<std::string> stay = {"dict." + live + "-3.tmp",
                                         "dict." + dead + "-1.tmpx",
                                         "dict.x-1.tmp",
                                         "dict." + dead + ".tmp",
                                         "dict.0-1.tmp",
                                         "DICT." + dead + "-0.tmp",
                                         "dictionary." + dead + "-0.tmp",
                                         "other." + dead + "-0.tmp",
                                         "dict"};
  for (const auto& name : gone) kstest::WriteFile(P("data/" + name), "partial");
  for (const auto& name : stay) {
    if (name != "dict") kstest::WriteFile(P("data/" + name), "other");
  }
  // The clean-up is asked about the link, but it searches the folder of the file the link leads
  // to.
  fs::RemoveAbandonedReplacements(P("link"));
  const auto left = Entries(P("data"));
  for (const auto& name : gone) EXPECT_EQ(left.count(name), 0u) << name;
  for (const auto& name : stay) EXPECT_EQ(left.count(name), 1u) << name;
  EXPECT_TRUE(std::filesystem::is_symlink(P("link")));

  uint32_t pid = 0;
  EXPECT_TRUE(fs::IsReplacementName("a.SAV.42-0.tmp", "a.SAV", &pid));
  EXPECT_EQ(pid, 42u);
  // These fail, in order, on: a missing 'p', an empty pid, an empty counter, '_' instead of '-', a
  // pid longer than 10 digits, a longer leaf, and a different leaf.
  for (const char* name : {"a.SAV.42-0.tm", "a.SAV.-0.tmp", "a.SAV.42-.tmp", "a.SAV.42_0.tmp",
                           "a.SAV.99999999999-0.tmp", "a.SAVE.42-0.tmp", "b.SAV.42-0.tmp"}) {
    EXPECT_FALSE(fs::IsReplacementName(name, "a.SAV", &pid)) << name;
  }
}

// Create first deletes the stale t.TMP. After Keep and Finish, the new contents stay in t.TMP once
// the object is gone, and the target is not touched.
TEST_F(SeamsTest, ReplacementFileCanBeKeptForTheCallersOwnMove) {
  kstest::WriteFile(P("t.TAB"), "old");
  kstest::WriteFile(P("t.TMP"), "stale");
  {
    fs::ReplacementFile r;
    ASSERT_TRUE(r.Create(P("t.TAB"), P("t.TMP")));
    ASSERT_NE(r.targetStatus(), nullptr);
    r.Keep();
    ASSERT_TRUE(r.Write("new", 3));
    ASSERT_TRUE(r.Finish());
  }
  EXPECT_EQ(kstest::ReadFile(P("t.TMP")), "new");
  {
    // Without Keep or Commit, the destructor deletes the temporary, and the target keeps "old".
    fs::ReplacementFile r;
    ASSERT_TRUE(r.Create(P("t.TAB"), P("t.TMP")));
    ASSERT_TRUE(r.Write("x", 1));
  }  // dropped without commit: the temporary goes
  EXPECT_FALSE(stdfs::exists(P("t.TMP")));
  EXPECT_EQ(kstest::ReadFile(P("t.TAB")), "old");
}

TEST_F(SeamsTest, ProcessFacts) {
  EXPECT_EQ(ksp::GetProcessId(), static_cast<uint32_t>(::getpid()));
  std::string account, host;
  // The account name is the password database's name of the effective user.
  const struct passwd* pw = ::getpwuid(::geteuid());
  // GetAccountName must succeed exactly when the effective user has a password-database entry. An
  // injected account failure makes it return false.
  EXPECT_EQ(ksp::GetAccountName(&account), pw != nullptr);
  if (pw != nullptr) {
    EXPECT_EQ(account, pw->pw_name);
  }
  ASSERT_TRUE(ksp::GetHostName(&host));
  EXPECT_FALSE(host.empty());
  ksp::fault::Arm(Op::kAccount, 1, EIO);
  EXPECT_FALSE(ksp::GetAccountName(&account));
}

TEST_F(SeamsTest, TheTestClockMovesEveryClockAndMakesSleepsVirtual) {
  const int64_t unix0 = ksp::UnixTimeNow();
  const uint64_t mono0 = ksp::MonotonicMs();
  const ksp::FileTime file0 = ksp::FileTimeNow();
  // Virtual sleep returns an hour-long Sleep at once while moving every clock forward. Adding
  // Advance(1000) gives at least 3601 seconds on the Unix, monotonic and file clocks. Reset brings
  // them back near real time.
  ksp::testclock::SetVirtualSleep(true);
  const auto start = std::chrono::steady_clock::now();
  ksp::Sleep(3600 * 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ksp::testclock::Advance(1000);
  EXPECT_GE(ksp::UnixTimeNow() - unix0, 3601);
  EXPECT_GE(ksp::MonotonicMs() - mono0, 3601000u);
  EXPECT_GE(ksp::FileTimeNow() - file0, 3601ull * 10'000'000ull);
  ksp::testclock::Reset();
  EXPECT_LT(ksp::UnixTimeNow() - unix0, 60);
}

TEST(ProcessIsRunning, TellsARunningProcessFromAnEndedOne) {
  EXPECT_TRUE(ksp::ProcessIsRunning(ksp::GetProcessId()));
  // Pid 1 belongs to another account but still counts as running. The reaped child, pid 0 and
  // 0xFFFFFFFF all count as not running.
  EXPECT_TRUE(ksp::ProcessIsRunning(1));  // another account's
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(ksp::ProcessIsRunning(static_cast<uint32_t>(child)));
  EXPECT_FALSE(ksp::ProcessIsRunning(0));
  EXPECT_FALSE(ksp::ProcessIsRunning(0xFFFFFFFFu));
}

}  // namespace
