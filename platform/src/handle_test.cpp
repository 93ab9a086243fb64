// Mutexes (unnamed and named, with the same semantics) and events, with real
// threads and a real second process.
#include "ksp/handle.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ksp/error.h"

namespace {

using ksp::WaitResult;
using Clock = std::chrono::steady_clock;

// A private namespace for named objects; the shared-memory objects the test
// made are removed at the end.
class NamedObjects {
 public:
  NamedObjects() {
    ns_ = "ksphandle" + std::to_string(getpid()) + "-" + std::to_string(counter_++);
    setenv("KESTRUM_OBJECT_NAMESPACE", ns_.c_str(), 1);
  }
  ~NamedObjects() {
    for (const std::string& n : names_)
      for (uid_t uid : {geteuid(), kDaemon, kNobody}) unlink(Path(n, uid).c_str());
  }
  std::string Name(const std::string& base) {
    names_.push_back(base);
    return base;
  }
  // The folder that holds an account's objects: its own under /run/kestrum (the
  // superuser makes its own), else one in /dev/shm.
  static std::string Folder(uid_t uid) {
    const std::string run = "/run/kestrum/" + std::to_string(uid);
    struct stat st {};
    if (uid == 0 || lstat(run.c_str(), &st) == 0) return run;
    return "/dev/shm/kestrum-" + std::to_string(uid);
  }
  std::string File(const std::string& base) const { return ns_ + "-mtx-" + base; }
  // The object of a name for an account (by default this process's).
  std::string Path(const std::string& base, uid_t uid = geteuid()) const {
    return Folder(uid) + "/" + File(base);
  }
  const std::string& Namespace() const { return ns_; }
  static constexpr uid_t kDaemon = 1;
  static constexpr uid_t kNobody = 65534;

 private:
  static inline int counter_ = 0;
  std::string ns_;
  std::vector<std::string> names_;
};

// Runs fn in a child process as another account (uid and gid alike); its pid.
template <typename F>
pid_t AsAccount(uid_t uid, F fn) {
  pid_t pid = fork();
  if (pid == 0) {
    if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                             setresuid(uid, uid, uid) != 0))
      _exit(90);
    _exit(fn());
  }
  return pid;
}

// Starts a process (as the account) that creates or opens the named mutex,
// takes it (takes times, recursively) and holds it until it is killed: its pid
// once it holds the mutex, else -1.
pid_t StartHolder(const std::string& name, uid_t account = geteuid(), int takes = 1) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = AsAccount(account, [&] {
    ksp::Handle m = ksp::CreateMutex(name.c_str());
    bool ok = m != nullptr;
    for (int i = 0; ok && i < takes; ++i)
      ok = ksp::WaitForSingleObject(m, ksp::kInfinite) == WaitResult::kObject0;
    const char ch = ok ? 'y' : 'n';
    (void)!write(ready[1], &ch, 1);
    for (;;) pause();
    return 0;
  });
  close(ready[1]);
  char ch = 0;
  const bool held = pid > 0 && read(ready[0], &ch, 1) == 1 && ch == 'y';
  close(ready[0]);
  if (!held && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return held ? pid : -1;
}

int ExitStatus(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

// Runs fn on another thread and waits for it.
template <typename F>
auto OnOtherThread(F fn) {
  return std::async(std::launch::async, fn).get();
}

class MutexTest : public ::testing::TestWithParam<bool> {
 protected:
  ksp::Handle Make() {
    if (!GetParam()) return ksp::CreateMutex(nullptr);
    return ksp::CreateMutex(objects_.Name("m" + std::to_string(made_++)).c_str());
  }
  NamedObjects objects_;
  int made_ = 0;
};

TEST_P(MutexTest, RecursivePerThreadAndReleasedOnlyByItsOwner) {
  ksp::Handle m = Make();
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(ksp::WaitForSingleObject(m, ksp::kInfinite), WaitResult::kObject0);
  EXPECT_EQ(ksp::WaitForSingleObject(m, 0), WaitResult::kObject0);  // a poll by the owner

  // Held: another thread times out at once, and may not release it.
  EXPECT_EQ(OnOtherThread([&] { return ksp::WaitForSingleObject(m, 0); }), WaitResult::kTimeout);
  EXPECT_EQ(OnOtherThread([&] {
              ksp::SetLastError(0);
              bool released = ksp::ReleaseMutex(m);
              return released ? 0u : ksp::GetLastError();
            }),
            ksp::err::kNotOwner);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ksp::ReleaseMutex(m));
  EXPECT_EQ(OnOtherThread([&] { return ksp::WaitForSingleObject(m, 0); }), WaitResult::kTimeout);
  EXPECT_TRUE(ksp::ReleaseMutex(m));  // the fourth level: now free
  ksp::SetLastError(0);
  EXPECT_FALSE(ksp::ReleaseMutex(m));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kNotOwner);

  EXPECT_EQ(OnOtherThread([&] {
              WaitResult r = ksp::WaitForSingleObject(m, 0);
              ksp::ReleaseMutex(m);
              return r;
            }),
            WaitResult::kObject0);
  EXPECT_TRUE(ksp::CloseHandle(m));
}

TEST_P(MutexTest, TimedWaitEndsByTimeoutOrByRelease) {
  ksp::Handle m = Make();
  ASSERT_NE(m, nullptr);
  std::promise<void> held, release;
  std::thread owner([&] {
    ksp::WaitForSingleObject(m, ksp::kInfinite);
    held.set_value();
    release.get_future().wait();
    ksp::ReleaseMutex(m);
  });
  held.get_future().wait();

  auto start = Clock::now();
  EXPECT_EQ(ksp::WaitForSingleObject(m, 60), WaitResult::kTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(55));

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    release.set_value();
  });
  EXPECT_EQ(ksp::WaitForSingleObject(m, 5000), WaitResult::kObject0);
  EXPECT_TRUE(ksp::ReleaseMutex(m));
  owner.join();
  releaser.join();
  EXPECT_TRUE(ksp::CloseHandle(m));
}

TEST_P(MutexTest, OwnerThreadEndingAbandonsItToTheNextWaiter) {
  ksp::Handle m = Make();
  ASSERT_NE(m, nullptr);
  std::thread([&] {
    ksp::WaitForSingleObject(m, ksp::kInfinite);
    ksp::WaitForSingleObject(m, ksp::kInfinite);  // held twice, never released
  }).join();

  EXPECT_EQ(ksp::WaitForSingleObject(m, 1000), WaitResult::kAbandoned);
  // The waiter owns it once, whatever the dead owner's count was.
  EXPECT_EQ(OnOtherThread([&] { return ksp::WaitForSingleObject(m, 0); }), WaitResult::kTimeout);
  EXPECT_TRUE(ksp::ReleaseMutex(m));
  EXPECT_FALSE(ksp::ReleaseMutex(m));
  EXPECT_EQ(ksp::WaitForSingleObject(m, 0), WaitResult::kObject0);  // consistent again
  EXPECT_TRUE(ksp::ReleaseMutex(m));
  EXPECT_TRUE(ksp::CloseHandle(m));
}

// Closing the only handle of a mutex the caller holds keeps the mutex owned
// until the thread ends; then it is abandoned (its memory must survive the
// close for that).
TEST_P(MutexTest, ClosedWhileHeldStaysOwnedUntilTheThreadEnds) {
  ksp::Handle m = Make();
  ASSERT_NE(m, nullptr);
  if (!GetParam()) {
    EXPECT_EQ(OnOtherThread([&] {
                ksp::WaitForSingleObject(m, ksp::kInfinite);
                return ksp::CloseHandle(m);
              }),
              true);
    return;  // nobody else can name an unnamed mutex; the thread ended cleanly
  }
  std::string name = objects_.Name("m0");
  std::thread([&] {
    ksp::WaitForSingleObject(m, ksp::kInfinite);
    ksp::CloseHandle(m);
    ksp::Handle again = ksp::OpenMutex(name.c_str());
    EXPECT_EQ(OnOtherThread([&] { return ksp::WaitForSingleObject(again, 0); }),
              WaitResult::kTimeout);
    ksp::CloseHandle(again);
  }).join();
  ksp::Handle again = ksp::OpenMutex(name.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ksp::WaitForSingleObject(again, 1000), WaitResult::kAbandoned);
  EXPECT_TRUE(ksp::ReleaseMutex(again));
  EXPECT_TRUE(ksp::CloseHandle(again));
}

TEST_P(MutexTest, InitiallyOwnedByItsCreator) {
  ksp::Handle m = GetParam() ? ksp::CreateMutex(objects_.Name("owned").c_str(), true)
                             : ksp::CreateMutex(nullptr, true);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(OnOtherThread([&] { return ksp::WaitForSingleObject(m, 0); }), WaitResult::kTimeout);
  EXPECT_TRUE(ksp::ReleaseMutex(m));
  EXPECT_EQ(OnOtherThread([&] {
              WaitResult r = ksp::WaitForSingleObject(m, 0);
              ksp::ReleaseMutex(m);
              return r;
            }),
            WaitResult::kObject0);
  EXPECT_TRUE(ksp::CloseHandle(m));
}

// Another thread closes the handle a thread is waiting on: the wait ends as
// it would have, without a crash. The holder is a thread that ends holding it
// (unnamed) or another process (named: it times out, then is killed holding
// it). Run in a child process, so that a crash shows as its status.
TEST_P(MutexTest, ClosingTheHandleWhileAnotherThreadWaitsLetsTheWaitEnd) {
  const std::string name = objects_.Name("closed-while-waited");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto check = [](bool ok, int code) {
      if (!ok) _exit(code);
    };
    if (!GetParam()) {
      ksp::Handle m = ksp::CreateMutex(nullptr);
      std::promise<void> held, go;
      std::thread holder([&] {
        ksp::WaitForSingleObject(m, ksp::kInfinite);
        held.set_value();
        go.get_future().wait();  // ends holding it
      });
      held.get_future().wait();
      auto waiter =
          std::async(std::launch::async, [&] { return ksp::WaitForSingleObject(m, 5000); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      check(ksp::CloseHandle(m), 2);
      go.set_value();
      holder.join();
      check(waiter.get() == WaitResult::kAbandoned, 3);
      _exit(0);
    }
    const pid_t holder = StartHolder(name);
    check(holder > 0, 5);
    for (WaitResult expected : {WaitResult::kTimeout, WaitResult::kAbandoned}) {
      ksp::Handle m = ksp::OpenMutex(name.c_str());
      check(m != nullptr, 6);
      const uint32_t ms = expected == WaitResult::kTimeout ? 200 : 5000;
      auto waiter = std::async(std::launch::async, [&] { return ksp::WaitForSingleObject(m, ms); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      check(ksp::CloseHandle(m), 7);
      if (expected == WaitResult::kAbandoned) kill(holder, SIGKILL);
      check(waiter.get() == expected, 8);
    }
    waitpid(holder, nullptr, 0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MutexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Named" : "Unnamed"; });

TEST(NamedMutex, OneNameOneMutex) {
  NamedObjects objects;
  std::string name = objects.Name("shared");
  ksp::SetLastError(183);
  ksp::Handle first = ksp::CreateMutex(name.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ksp::GetLastError(), 0u);                         // created
  ksp::Handle second = ksp::CreateMutex(name.c_str(), true);  // initialOwner ignored
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kAlreadyExists);
  ksp::Handle opened = ksp::OpenMutex(name.c_str());
  ASSERT_NE(opened, nullptr);

  EXPECT_EQ(ksp::WaitForSingleObject(first, 0), WaitResult::kObject0);
  EXPECT_EQ(OnOtherThread([&] { return ksp::WaitForSingleObject(opened, 0); }),
            WaitResult::kTimeout);
  EXPECT_TRUE(ksp::ReleaseMutex(second));  // any handle of the name releases
  EXPECT_TRUE(ksp::CloseHandle(first));
  EXPECT_TRUE(ksp::CloseHandle(second));
  EXPECT_EQ(ksp::WaitForSingleObject(opened, 0), WaitResult::kObject0);
  EXPECT_TRUE(ksp::ReleaseMutex(opened));
  EXPECT_TRUE(ksp::CloseHandle(opened));

  // Closed everywhere, the object is gone, as on the original platform, and
  // leaves nothing behind.
  EXPECT_EQ(ksp::OpenMutex(name.c_str()), nullptr);
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kFileNotFound);
  EXPECT_NE(access(objects.Path(name).c_str(), F_OK), 0);
  // Another process still using it keeps it.
  ksp::Handle again = ksp::CreateMutex(name.c_str());
  ASSERT_NE(again, nullptr);
  pid_t child = fork();
  if (child == 0) {
    ksp::Handle h = ksp::OpenMutex(name.c_str());
    _exit(h && ksp::CloseHandle(h) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(access(objects.Path(name).c_str(), F_OK), 0);
  EXPECT_TRUE(ksp::CloseHandle(again));
  EXPECT_NE(access(objects.Path(name).c_str(), F_OK), 0);
}

// A creator killed part-way never leaves a half-made object behind; objects an
// earlier version's dead creator left uninitialised (empty, or full size
// without the magic word) are replaced at once, without waiting.
TEST(NamedMutex, CreatorKilledPartWayLeavesNothingUnusable) {
  NamedObjects objects;
  for (size_t size : {size_t{0}, size_t{64}}) {
    SCOPED_TRACE(size);
    std::string name = objects.Name("leftover" + std::to_string(size));
    int fd = open(objects.Path(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
    if (size != 0) {  // the layout's size, learnt from a real object
      ksp::Handle probe = ksp::CreateMutex(objects.Name("probe").c_str());
      struct stat st {};
      ASSERT_EQ(stat(objects.Path("probe").c_str(), &st), 0);
      ASSERT_EQ(truncate(objects.Path(name).c_str(), st.st_size), 0);
      ksp::CloseHandle(probe);
    }
    auto start = std::chrono::steady_clock::now();
    ksp::Handle m = ksp::CreateMutex(name.c_str());
    ASSERT_NE(m, nullptr) << ksp::GetLastError();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(ksp::WaitForSingleObject(m, 0), WaitResult::kObject0);
    EXPECT_TRUE(ksp::ReleaseMutex(m));
    EXPECT_TRUE(ksp::CloseHandle(m));
  }
  // Processes killed at any point of creating and closing one name: the name
  // stays usable at once.
  std::string name = objects.Name("churn");
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) {
        ksp::Handle h = ksp::CreateMutex(name.c_str());
        if (h) ksp::CloseHandle(h);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 150 * round));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto start = std::chrono::steady_clock::now();
    ksp::Handle m = ksp::CreateMutex(name.c_str());
    ASSERT_NE(m, nullptr) << "round " << round << " error " << ksp::GetLastError();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_NE(ksp::WaitForSingleObject(m, 1000), WaitResult::kTimeout);
    EXPECT_TRUE(ksp::ReleaseMutex(m));
    EXPECT_TRUE(ksp::CloseHandle(m));
  }
}

TEST(NamedMutex, BadNamesAndForeignObjects) {
  NamedObjects objects;
  struct Case {
    std::string name;
    uint32_t error;
  } names[] = {
      {"a/b", ksp::err::kInvalidName},
      {std::string(201, 'x'), ksp::err::kInvalidName},
  };
  for (const Case& c : names) {
    ksp::SetLastError(0);
    EXPECT_EQ(ksp::CreateMutex(c.name.c_str()), nullptr) << c.name;
    EXPECT_EQ(ksp::GetLastError(), c.error);
  }
  ksp::SetLastError(0);
  EXPECT_EQ(ksp::OpenMutex(objects.Name("missing").c_str()), nullptr);
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kFileNotFound);
  ksp::Handle longest = ksp::CreateMutex(objects.Name(std::string(200, 'y')).c_str());
  EXPECT_NE(longest, nullptr);
  ksp::CloseHandle(longest);

  // Objects of that name that this system did not make are refused while a
  // process has them open; nobody using them, they are replaced.
  struct Forged {
    const char* name;
    size_t size;
    mode_t mode;
    uint32_t magic;
    uint32_t error;
  } forged[] = {
      {"short", 8, 0600, 0, ksp::err::kInvalidHandle},
      {"garbage", 4096, 0600, 0xDEADBEEF, ksp::err::kInvalidHandle},
      {"worldwritable", 4096, 0666, 0, ksp::err::kAccessDenied},
  };
  for (const Forged& f : forged) {
    SCOPED_TRACE(f.name);
    int fd = open(objects.Path(objects.Name(f.name)).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, f.mode), 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(f.size)), 0);
    if (f.magic) {
      ASSERT_EQ(pwrite(fd, &f.magic, sizeof(f.magic), 0), 4);
    }
    ASSERT_EQ(flock(fd, LOCK_SH), 0);  // in use
    for (bool create : {false, true}) {
      ksp::SetLastError(0);
      EXPECT_EQ(create ? ksp::CreateMutex(f.name) : ksp::OpenMutex(f.name), nullptr);
      EXPECT_EQ(ksp::GetLastError(), f.error);
    }
    close(fd);  // no longer in use
    EXPECT_EQ(ksp::OpenMutex(f.name), nullptr);
    EXPECT_EQ(ksp::GetLastError(), ksp::err::kFileNotFound);
    ksp::Handle m = ksp::CreateMutex(f.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ksp::GetLastError(), 0u);
    EXPECT_EQ(ksp::WaitForSingleObject(m, 0), WaitResult::kObject0);
    EXPECT_TRUE(ksp::ReleaseMutex(m));
    EXPECT_TRUE(ksp::CloseHandle(m));
  }
}

// A child made by fork() shares its parent's handles. Whichever side closes
// its handle while another still uses the mutex, and however soon, the name
// stays, and an unrelated process meets the same mutex (held by the one left)
// instead of a fresh one. One row per way the users part.
enum class ForkCase {
  kChildCloses,         // the parent holds it; the child closes and exits
  kParentCloses,        // the child holds it; then the parent closes
  kForkerClosesAtOnce,  // the parent closes right after fork(), before the child runs
  kGrandchildKeeps,     // parent and child each close at once after their fork()
};

// Run in the process that keeps the mutex: takes it and tells its pid.
[[noreturn]] void KeepHolding(ksp::Handle h, int tell) {
  const pid_t me = ksp::WaitForSingleObject(h, 0) == WaitResult::kObject0 ? getpid() : 0;
  (void)!write(tell, &me, sizeof me);
  for (;;) pause();
}

TEST(NamedMutex, ForkedUsersEachKeepTheName) {
  NamedObjects objects;
  const struct {
    ForkCase kind;
    const char* name;
  } rows[] = {
      {ForkCase::kChildCloses, "the child closes"},
      {ForkCase::kParentCloses, "the parent closes"},
      {ForkCase::kForkerClosesAtOnce, "the forking side closes at once"},
      {ForkCase::kGrandchildKeeps, "a grandchild keeps it, its forkers close at once"},
  };
  for (const auto& row : rows) {
    // Several runs: what goes wrong depends on which side runs first.
    for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE(std::string(row.name) + ", run " + std::to_string(run));
      const std::string name = objects.Name("forked-" + std::to_string(static_cast<int>(row.kind)) +
                                            "-" + std::to_string(run));
      // Started before the mutex exists, so it inherits nothing.
      int go[2], held[2];
      ASSERT_EQ(pipe(go), 0);
      ASSERT_EQ(pipe(held), 0);
      pid_t unrelated = fork();
      if (unrelated == 0) {
        char ch;
        if (read(go[0], &ch, 1) != 1) _exit(9);
        ksp::Handle m = ksp::CreateMutex(name.c_str());
        if (!m) _exit(1);
        if (ksp::GetLastError() != ksp::err::kAlreadyExists) _exit(2);  // a fresh mutex
        _exit(ksp::WaitForSingleObject(m, 0) == WaitResult::kTimeout ? 0 : 3);
      }
      close(go[0]);
      ksp::Handle h = ksp::CreateMutex(name.c_str());
      ASSERT_NE(h, nullptr);
      const bool parentKeeps = row.kind == ForkCase::kChildCloses;
      if (parentKeeps) {
        ASSERT_EQ(ksp::WaitForSingleObject(h, 0), WaitResult::kObject0);
      }
      pid_t child = fork();
      if (child == 0) {
        switch (row.kind) {
          case ForkCase::kChildCloses:
            _exit(ksp::CloseHandle(h) ? 0 : 1);
          case ForkCase::kGrandchildKeeps:
            if (fork() == 0) KeepHolding(h, held[1]);
            _exit(ksp::CloseHandle(h) ? 0 : 1);
          default:
            KeepHolding(h, held[1]);
        }
      }
      if (row.kind != ForkCase::kParentCloses && !parentKeeps) {
        EXPECT_TRUE(ksp::CloseHandle(h));
      }
      close(held[1]);
      pid_t keeper = 0;
      if (parentKeeps) {
        EXPECT_EQ(ExitStatus(child), 0);
      } else {
        ASSERT_EQ(read(held[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
        ASSERT_NE(keeper, 0) << "the keeper could not take it";
        if (row.kind == ForkCase::kParentCloses) {
          EXPECT_TRUE(ksp::CloseHandle(h));
        }
        if (row.kind == ForkCase::kGrandchildKeeps) {
          EXPECT_EQ(ExitStatus(child), 0);
        }
      }
      close(held[0]);
      EXPECT_EQ(access(objects.Path(name).c_str(), F_OK), 0) << "the name stays while in use";
      ASSERT_EQ(write(go[1], "x", 1), 1);
      close(go[1]);
      EXPECT_EQ(ExitStatus(unrelated), 0) << "1/2: a fresh mutex under the name, 3: not held";
      if (parentKeeps) {
        EXPECT_TRUE(ksp::ReleaseMutex(h));
        EXPECT_TRUE(ksp::CloseHandle(h));
      } else {
        kill(keeper, SIGKILL);
        if (keeper == child) ExitStatus(child);  // a grandchild is not ours to wait for
      }
    }
  }
}

// A full file system under the account's folder: creating a named mutex fails
// with 112 and no handle, and the process goes on (the object's pages are
// reserved before they are touched, so no SIGBUS). Run in a child with a
// private mount namespace and a small tmpfs over the folder's parent; skipped
// where mounting is refused.
TEST(NamedMutex, AFullFileSystemFailsCreationWithoutACrash) {
  NamedObjects objects;
  const std::string name = objects.Name("full");
  constexpr int kMountRefused = 77;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The folder the process's objects live in: /run/kestrum/<uid> for the
    // superuser (made by itself), else the /dev/shm fallback.
    const bool superuser = geteuid() == 0;
    const char* parent = superuser ? "/run/kestrum" : "/dev/shm";
    if (superuser) mkdir(parent, 0755);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", parent, "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
      _exit(kMountRefused);
    // Fill it, leaving the account's folder in place.
    ksp::Handle first = ksp::CreateMutex(("other-" + name).c_str());
    if (!first) _exit(1);
    const std::string filler = std::string(parent) + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) _exit(2);
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    ksp::SetLastError(0);
    ksp::Handle h = ksp::CreateMutex(name.c_str());
    if (h != nullptr) _exit(3);
    if (ksp::GetLastError() != ksp::err::kDiskFull) _exit(4);
    // The mutex made before still works, and room makes creation work again.
    if (ksp::WaitForSingleObject(first, 0) != WaitResult::kObject0) _exit(5);
    if (unlink(filler.c_str()) != 0) _exit(6);
    h = ksp::CreateMutex(name.c_str());
    if (!h || ksp::WaitForSingleObject(h, 0) != WaitResult::kObject0) _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kMountRefused)
    GTEST_SKIP() << "mounting a private tmpfs is refused here (no mount namespace)";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// An account whose folder under /run a tmpfiles entry makes at boot, but which
// is missing (the entry not run yet after a reboot), never falls back to
// /dev/shm: creation fails with 3 and one event says why. An entry that names
// another folder changes nothing.
TEST(NamedMutex, AnExpectedAccountFolderThatIsMissingFailsWithAnEvent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  const uid_t nobody = NamedObjects::kNobody;
  const std::string expected = "/run/kestrum/" + std::to_string(nobody);
  struct stat st {};
  if (lstat(expected.c_str(), &st) == 0) GTEST_SKIP() << expected << " exists on this machine";
  NamedObjects objects;
  const std::string name = objects.Name("expected");
  char dir[] = "/tmp/kstest-tmpfiles-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(chmod(dir, 0777), 0);
  const std::string entry = std::string(dir) + "/kestrum.conf";
  const std::string log = std::string(dir) + "/events.log";
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "the entry names the folder" : "the entry names another folder");
    {
      std::FILE* f = std::fopen(entry.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fprintf(f, "# made at boot\nd /run/kestrum 0755 root root -\nd %s 0700 nobody - -\n",
                   named ? expected.c_str() : "/run/kestrum/4000000");
      std::fclose(f);
    }
    unlink(log.c_str());
    const int status = ExitStatus(AsAccount(nobody, [&] {
      setenv("KESTRUM_TMPFILES", entry.c_str(), 1);
      setenv("KESTRUM_EVENT_LOG", log.c_str(), 1);
      setenv("KESTRUM_EVENT_SYSLOG", "0", 1);
      for (int i = 0; i < 2; ++i) {
        ksp::SetLastError(0);
        ksp::Handle m = ksp::CreateMutex(name.c_str());
        if (!named) return m && ksp::CloseHandle(m) ? 0 : 1;
        if (m != nullptr) return 2;
        if (ksp::GetLastError() != ksp::err::kPathNotFound) return 3;
      }
      return 0;
    }));
    EXPECT_EQ(status, 0);
    std::string events;
    if (std::FILE* f = std::fopen(log.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) events.append(buf, n);
      std::fclose(f);
    }
    if (named) {
      EXPECT_NE(events.find(expected + " of this account's named mutexes is missing"),
                std::string::npos)
          << events;
      EXPECT_EQ(events.find('\n'), events.size() - 1) << "one event per process: " << events;
      EXPECT_NE(access(objects.Path(name, nobody).c_str(), F_OK), 0) << "no fallback object";
    } else {
      EXPECT_EQ(events, "");
    }
  }
  std::filesystem::remove_all(dir);
}

// A process killed while it holds a named mutex: the next waiter in another
// process gets "abandoned", owns it, and the mutex works normally afterwards.
TEST(NamedMutex, ProcessKilledWhileHoldingAbandonsIt) {
  NamedObjects objects;
  std::string name = objects.Name("killed");
  const pid_t pid = StartHolder(name, geteuid(), 2);  // held twice
  ASSERT_GT(pid, 0);

  ksp::Handle m = ksp::OpenMutex(name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(ksp::WaitForSingleObject(m, 0), WaitResult::kTimeout);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);

  EXPECT_EQ(ksp::WaitForSingleObject(m, 2000), WaitResult::kAbandoned);
  EXPECT_TRUE(ksp::ReleaseMutex(m));
  EXPECT_EQ(ksp::WaitForSingleObject(m, 0), WaitResult::kObject0);
  EXPECT_EQ(OnOtherThread([&] { return ksp::WaitForSingleObject(m, 0); }), WaitResult::kTimeout);
  EXPECT_TRUE(ksp::ReleaseMutex(m));
  EXPECT_TRUE(ksp::CloseHandle(m));
}

// A process that ends without closing its handles (an ordinary exit that frees
// nothing, or a kill) leaves the object behind; the next user replaces it at
// once, creating the mutex anew, and removes it at its own close.
TEST(NamedMutex, LeftoversOfEndedProcessesAreReplacedByTheNextUser) {
  NamedObjects objects;
  struct Case {
    const char* how;
    bool hold;
    bool kill;
  } cases[] = {{"exit", false, false},
               {"exit holding it", true, false},
               {"killed", false, true},
               {"killed holding it", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::string name =
        objects.Name(std::string("ended-") + (c.hold ? "h" : "f") + (c.kill ? "k" : "e"));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ksp::Handle m = ksp::CreateMutex(name.c_str());
      bool ok = m && (!c.hold || ksp::WaitForSingleObject(m, 0) == WaitResult::kObject0);
      char ch = ok ? 'y' : 'n';
      (void)!write(ready[1], &ch, 1);
      if (c.kill)
        for (;;) pause();
      std::exit(0);  // no CloseHandle
    }
    close(ready[1]);
    char ch = 0;
    ASSERT_EQ(read(ready[0], &ch, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ch, 'y');
    if (c.kill) kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    ASSERT_EQ(access(objects.Path(name).c_str(), F_OK), 0) << "left behind";

    ksp::SetLastError(183);
    ksp::Handle m = ksp::CreateMutex(name.c_str());
    ASSERT_NE(m, nullptr) << ksp::GetLastError();
    EXPECT_EQ(ksp::GetLastError(), 0u) << "made anew";
    EXPECT_EQ(ksp::WaitForSingleObject(m, 0), WaitResult::kObject0);
    EXPECT_TRUE(ksp::ReleaseMutex(m));
    EXPECT_TRUE(ksp::CloseHandle(m));
    EXPECT_NE(access(objects.Path(name).c_str(), F_OK), 0) << "removed at the last close";
  }
}

// The holder is killed while another process waits: the waiter gets the mutex
// abandoned and, closing last, removes the object although the dying process
// let go of it only after waking the waiter.
TEST(NamedMutex, AWaiterThatClosesLastRemovesTheObject) {
  NamedObjects objects;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::string name = objects.Name("waiter" + std::to_string(round));
    const pid_t pid = StartHolder(name);
    ASSERT_GT(pid, 0);
    ksp::Handle m = ksp::OpenMutex(name.c_str());
    ASSERT_NE(m, nullptr);
    auto waiter = std::async(std::launch::async, [&] {
      WaitResult r = ksp::WaitForSingleObject(m, 10000);
      ksp::ReleaseMutex(m);
      ksp::CloseHandle(m);
      return r;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the waiter is waiting
    kill(pid, SIGKILL);
    EXPECT_EQ(waiter.get(), WaitResult::kAbandoned);
    EXPECT_NE(access(objects.Path(name).c_str(), F_OK), 0) << "left behind by the last closer";
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  }
}

// Names are private to the account: another account's holder or leftover never
// blocks this account's mutex of the same name. Runs as root, with "nobody" as
// the other account.
TEST(NamedMutex, EachAccountHasItsOwnNames) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  NamedObjects objects;
  const uid_t nobody = NamedObjects::kNobody;

  // Another account holds the name: this account makes its own and takes it.
  std::string name = objects.Name("activity");
  const pid_t holder = StartHolder(name, nobody);
  ASSERT_GT(holder, 0);
  ksp::SetLastError(183);
  ksp::Handle mine = ksp::CreateMutex(name.c_str());
  ASSERT_NE(mine, nullptr) << ksp::GetLastError();
  EXPECT_EQ(ksp::GetLastError(), 0u);
  EXPECT_EQ(ksp::WaitForSingleObject(mine, 0), WaitResult::kObject0);
  EXPECT_TRUE(ksp::ReleaseMutex(mine));
  // Its leftover (killed while holding) blocks nothing either.
  kill(holder, SIGKILL);
  ExitStatus(holder);
  EXPECT_EQ(access(objects.Path(name, nobody).c_str(), F_OK), 0);
  EXPECT_TRUE(ksp::CloseHandle(mine));
  mine = ksp::CreateMutex(name.c_str());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(ksp::WaitForSingleObject(mine, 0), WaitResult::kObject0);
  EXPECT_TRUE(ksp::ReleaseMutex(mine));
  EXPECT_TRUE(ksp::CloseHandle(mine));
  // ... nor the other account itself, which replaces its own leftover.
  EXPECT_EQ(0, ExitStatus(AsAccount(nobody, [&] {
              ksp::Handle m = ksp::CreateMutex(name.c_str());
              if (!m || ksp::GetLastError() != 0) return 1;
              if (ksp::WaitForSingleObject(m, 0) != WaitResult::kObject0) return 2;
              return 0;  // exits holding it, without closing
            })));

  // A file the superuser left under the account's name in the account's own
  // folder: the account removes it and makes its object.
  std::string planted = objects.Name("planted");
  int fd = open(objects.Path(planted, nobody).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(0, ExitStatus(AsAccount(nobody, [&] {
              ksp::Handle m = ksp::CreateMutex(planted.c_str());
              return m && ksp::GetLastError() == 0 ? 0 : 1;
            })));
}

// Another account plants what it can where it can, before the first use of a
// name: under the old shared-memory name, a folder in /dev/shm under the
// victim's name, an entry in the victim's folder. Neither the superuser nor a
// service account whose folder was made at install is blocked; its processes
// still share one mutex.
TEST(NamedMutex, NoOtherAccountCanBlockAName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  NamedObjects objects;
  const uid_t daemon = NamedObjects::kDaemon;
  const std::string name = objects.Name("KSAVDebugLog");
  // What install does for the service account.
  mkdir("/run/kestrum", 0755);
  const std::string daemonFolder = "/run/kestrum/" + std::to_string(daemon);
  mkdir(daemonFolder.c_str(), 0700);
  ASSERT_EQ(chown(daemonFolder.c_str(), daemon, daemon), 0);
  ASSERT_EQ(chmod(daemonFolder.c_str(), 0700), 0);

  for (uid_t victim : {uid_t{0}, daemon}) {
    SCOPED_TRACE(victim);
    const std::string uid = std::to_string(victim);
    EXPECT_EQ(0, ExitStatus(AsAccount(NamedObjects::kNobody, [&] {
                int planted = 0;
                // The shared-memory name the objects once had.
                const std::string old =
                    "/dev/shm/" + objects.Namespace() + "-" + uid + "-mtx-" + name;
                int fd = open(old.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
                if (fd >= 0 && ftruncate(fd, 4096) == 0 && flock(fd, LOCK_SH) == 0) ++planted;
                mkdir(("/dev/shm/kestrum-" + uid).c_str(), 0777);
                // The victim's own folder takes nothing from us.
                if (open(objects.Path(name, victim).c_str(), O_RDWR | O_CREAT, 0644) >= 0) return 2;
                return planted == 1 ? 0 : 1;  // keeps nothing open: fds end with the child
              })));
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = AsAccount(victim, [&] {
      ksp::SetLastError(183);
      ksp::Handle m = ksp::CreateMutex(name.c_str());
      char ch =
          m && ksp::GetLastError() == 0 && ksp::WaitForSingleObject(m, 0) == WaitResult::kObject0
              ? 'y'
              : 'n';
      (void)!write(ready[1], &ch, 1);
      (void)!read(done[0], &ch, 1);
      return ksp::ReleaseMutex(m) && ksp::CloseHandle(m) ? 0 : 1;
    });
    close(ready[1]);
    char ch = 0;
    ASSERT_EQ(read(ready[0], &ch, 1), 1);
    close(ready[0]);
    EXPECT_EQ(ch, 'y');
    // Another process of the account meets the same mutex, held.
    EXPECT_EQ(0, ExitStatus(AsAccount(victim, [&] {
                ksp::Handle m = ksp::OpenMutex(name.c_str());
                return m && ksp::WaitForSingleObject(m, 0) == WaitResult::kTimeout ? 0 : 1;
              })));
    (void)!write(done[1], "x", 1);
    close(done[1]);
    close(done[0]);
    EXPECT_EQ(ExitStatus(holder), 0);
    EXPECT_NE(access(objects.Path(name, victim).c_str(), F_OK), 0) << "removed at the last close";
    unlink(("/dev/shm/" + objects.Namespace() + "-" + uid + "-mtx-" + name).c_str());
    rmdir(("/dev/shm/kestrum-" + uid).c_str());
  }
}

// The account's folder is checked before use; one that fails the check is
// never used (5), whatever the name.
TEST(NamedMutex, AnUntrustedAccountFolderIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  NamedObjects objects;
  const uid_t account = 3;  // an account no other test uses
  const std::string folder = "/run/kestrum/" + std::to_string(account);
  const std::string elsewhere = "/dev/shm/kshandle-elsewhere-" + std::to_string(getpid());
  mkdir("/run/kestrum", 0755);
  struct Case {
    const char* what;
    std::function<bool()> make;
  } cases[] = {
      {"owned by another account",
       [&] { return mkdir(folder.c_str(), 0700) == 0 && chown(folder.c_str(), 2, 2) == 0; }},
      {"writable by others",
       [&] {
         return mkdir(folder.c_str(), 0700) == 0 && chown(folder.c_str(), account, account) == 0 &&
                chmod(folder.c_str(), 0777) == 0;
       }},
      {"a link to the account's folder",
       [&] {
         return mkdir(elsewhere.c_str(), 0700) == 0 &&
                chown(elsewhere.c_str(), account, account) == 0 &&
                symlink(elsewhere.c_str(), folder.c_str()) == 0;
       }},
      {"a file", [&] {
         int fd = open(folder.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
         return fd >= 0 && fchown(fd, account, account) == 0 && close(fd) == 0;
       }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make());
    EXPECT_EQ(0, ExitStatus(AsAccount(account, [&] {
                ksp::SetLastError(0);
                ksp::Handle m = ksp::CreateMutex(objects.Name("refused").c_str());
                return !m && ksp::GetLastError() == ksp::err::kAccessDenied ? 0 : 1;
              })));
    unlink(folder.c_str());
    rmdir(folder.c_str());
    rmdir(elsewhere.c_str());
  }
}

TEST(Event, AutoResetWakesOneWaiterPerSignal) {
  ksp::Handle e = ksp::CreateEvent(false, false);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ksp::WaitForSingleObject(e, 0), WaitResult::kTimeout);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (ksp::WaitForSingleObject(e, 5000) == WaitResult::kObject0) ++woken;
    });
  }
  for (int i = 1; i <= 3; ++i) {
    ksp::SetEvent(e);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (woken.load() < i && Clock::now() < deadline) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(woken.load(), i);
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ksp::WaitForSingleObject(e, 0), WaitResult::kTimeout);  // consumed

  ksp::SetEvent(e);
  EXPECT_EQ(ksp::WaitForSingleObject(e, 0), WaitResult::kObject0);
  EXPECT_EQ(ksp::WaitForSingleObject(e, 0), WaitResult::kTimeout);
  EXPECT_TRUE(ksp::CloseHandle(e));
}

TEST(Event, ManualResetStaysSignalledUntilReset) {
  ksp::Handle e = ksp::CreateEvent(true, true);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ksp::WaitForSingleObject(e, 0), WaitResult::kObject0);
  EXPECT_EQ(ksp::WaitForSingleObject(e, 0), WaitResult::kObject0);
  EXPECT_TRUE(ksp::ResetEvent(e));
  auto start = Clock::now();
  EXPECT_EQ(ksp::WaitForSingleObject(e, 40), WaitResult::kTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(35));

  std::vector<std::future<WaitResult>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(
        std::async(std::launch::async, [&] { return ksp::WaitForSingleObject(e, 5000); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ksp::SetEvent(e));
  for (auto& w : waits) EXPECT_EQ(w.get(), WaitResult::kObject0);
  EXPECT_TRUE(ksp::CloseHandle(e));
}

TEST(Handles, InvalidHandles) {
  ksp::SetLastError(0);
  EXPECT_FALSE(ksp::CloseHandle(nullptr));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kInvalidHandle);
  EXPECT_EQ(ksp::WaitForSingleObject(nullptr, 0), WaitResult::kFailed);
  EXPECT_FALSE(ksp::ReleaseMutex(nullptr));
  EXPECT_FALSE(ksp::SetEvent(nullptr));

  // A handle of the wrong kind.
  ksp::Handle e = ksp::CreateEvent(false, false);
  ksp::Handle m = ksp::CreateMutex(nullptr);
  ksp::SetLastError(0);
  EXPECT_FALSE(ksp::ReleaseMutex(e));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kInvalidHandle);
  EXPECT_FALSE(ksp::SetEvent(m));
  EXPECT_FALSE(ksp::ResetEvent(m));
  ksp::CloseHandle(e);
  ksp::CloseHandle(m);
}

}  // namespace
