/*
 * Tests the file-system unit with gtest: the parent of a path over a table of inputs, the text
 * forms of Exception, directory creation with its parents, the exception and line each failure
 * raises, and creation racing on several threads. Tests that touch the disk work under a
 * kstest::TestEnv folder and check results with POSIX stat. A fault hook makes one mkdir fail, to
 * reach the failure branch. The reference counting of UnknownPtr is traced count by count, and the
 * shared map of file mutexes is left empty afterwards.
 */
#include "FileManagement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "ks_test_env.h"
#include "ksp/fault.h"

namespace {

// Must match the unit's kSourceFile character for character, because the failure tests compare
// both GetFile and the full ToString text against it.
constexpr const char kFile[] = "..\\CLIENTS\\KSMAPI\\KSMSLIB\\common\\FileManagement";

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The exception EnsureDirectoryExists raises for path, or a text saying none came.
Exception Raised(const std::string& path) {
  try {
    FileManagement::EnsureDirectoryExists(path, false);
  } catch (const Exception& e) {
    return e;
  }
  return Exception("no exception", "", 0);
}

TEST(FileManagement, ParentPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\b\\", "C:\\a"},
      {"C:\\a\\b", "C:\\a"},
      {"C:\\a", "C:"},
      {"\\a", ""},
      {"a", ""},
      {"\\", ""},
      {"/", ""},
      {"", ""},
      {"/tmp//x//", "/tmp"},
      {"a/b\\c", "a/b"},
      {"//a", ""},
      {"C:\\", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(FileManagement::GetParentPath(in), out) << in;
}

TEST(FileManagement, ExceptionTextForms) {
  struct Case {
    Exception e;
    const char* expect;
  };
  const Case cases[] = {
      {Exception("Empty path", kFile, 153),
       "Empty path (..\\CLIENTS\\KSMAPI\\KSMSLIB\\common\\FileManagement:153)"},
      {Exception("Oops", "unit", 0), "Oops (unit)"},
      {Exception("", "unit", 7), "(unit:7)"},
      {Exception("Only text", "", 9), "Only text "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.ToString(), c.expect);
  const Exception copy(cases[0].e);
  EXPECT_EQ(copy.GetText(), "Empty path");
  EXPECT_EQ(copy.GetFile(), kFile);
  EXPECT_EQ(copy.GetLine(), 153);
}

TEST(FileManagement, CreatesMissingParents) {
  kstest::TestEnv env;
  ASSERT_EQ(mkdir(env.path("x").c_str(), 0755), 0);
  // Mixed separators, and an existing component named in another case.
  const std::string target = env.root() + "\\X\\y/z";
  // The test expects the platform search to match X to the existing x, so the recursion stops
  // there and only y and z are created beneath it.
  EXPECT_TRUE(FileManagement::EnsureDirectoryExists(target, false));
  EXPECT_TRUE(IsDir(env.path("x/y/z")));
  EXPECT_FALSE(IsDir(env.path("X")));  // the existing folder was used
  EXPECT_TRUE(FileManagement::EnsureDirectoryExists(target, false));  // exists: true
  EXPECT_TRUE(FileManagement::EnsureDirectoryExists(env.path("x/y/z/"), false));

  kstest::WriteFile(env.path("file"), "x");
  // PathExists finds files as well as folders, so an existing file counts as present and no
  // creation is tried.
  EXPECT_TRUE(FileManagement::EnsureDirectoryExists(env.path("file"), false));
  // A root that a search does not find has no parent: nothing to create.
  EXPECT_TRUE(FileManagement::EnsureDirectoryExists("/", false));
  EXPECT_TRUE(FileManagement::EnsureDirectoryExists("\\", false));
}

TEST(FileManagement, FailuresRaiseWithTheirLines) {
  kstest::TestEnv env;
  struct Case {
    std::string path;
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"", "Empty path", 153},
      {env.path("bad?name"), "Invalid path: " + env.path("bad?name"), 158},
      {env.path("a*b/c"), "Invalid path: " + env.path("a*b/c"), 158},
      {env.path("a|b"), "Invalid path: " + env.path("a|b"), 158},
      // Under a file no folder can be made.
      {env.path("file/sub"), "Failed to create directory (" + env.path("file/sub") + ")", 173},
  };
  kstest::WriteFile(env.path("file"), "x");
  for (const auto& c : cases) {
    const Exception e = Raised(c.path);
    EXPECT_EQ(e.GetText(), c.text) << c.path;
    EXPECT_EQ(e.GetFile(), kFile) << c.path;
    EXPECT_EQ(e.GetLine(), c.line) << c.path;
    EXPECT_FALSE(FileManagement::EnsureDirectoryExists(c.path, true)) << c.path;
  }
  EXPECT_FALSE(FileManagement::IsValidPath(env.path("bad?name")));
  EXPECT_TRUE(FileManagement::IsValidPath(env.path("missing")));
}

TEST(FileManagement, AccessDeniedRaisesFailedToCreate) {
  kstest::TestEnv env;
  const std::string target = env.path("denied");
  // The next mkdir fails once with EACCES; the parent is the existing test folder, so the only
  // creation attempted is that one.
  ksp::fault::Arm(ksp::fault::Op::kMkdir, 1, EACCES);
  const Exception e = Raised(target);
  ksp::fault::DisarmAll();
  EXPECT_EQ(e.ToString(), "Failed to create directory (" + target +
                              ") (..\\CLIENTS\\KSMAPI\\KSMSLIB\\common\\FileManagement:173)");
  EXPECT_FALSE(IsDir(target));
}

TEST(FileManagement, ConcurrentCreationOfTheSameTreeSucceedsEverywhere) {
  kstest::TestEnv env;
  for (int round = 0; round < 20; ++round) {
    const std::string target = env.path("r" + std::to_string(round) + "/a/b/c/d");
    std::vector<std::thread> threads;
    // Elements are char rather than bool, because std::vector<bool> packs its elements into shared
    // bits and writes from different threads would race.
    std::vector<char> results(8, 0);
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back(
          [&, i] { results[i] = FileManagement::EnsureDirectoryExists(target, true) ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    for (char r : results) EXPECT_EQ(r, 1) << target;
    EXPECT_TRUE(IsDir(env.path("r" + std::to_string(round) + "/a/b/c/d")));
  }
}

struct CountingMutex : FileMutex {
  int* finals;
  int* deletes;
  CountingMutex(int* f, int* d) : finals(f), deletes(d) {}
  ~CountingMutex() override { ++*deletes; }
  void FinalRelease() override { ++*finals; }
};

TEST(FileManagement, UnknownPtrCountsReferences) {
  int finals = 0, deletes = 0;
  auto* raw = new CountingMutex(&finals, &deletes);
  {
    // Counts: a takes 1; the copy b makes 2; the weak pointer adds none; Set with the pointer
    // already held returns early; the end of b gives 1; the map's default entry followed by
    // assignment gives 2; clear gives 1; the end of a reaches 0, so FinalRelease runs once and
    // then delete.
    UnknownPtr<FileMutex> a(raw);
    EXPECT_EQ(raw->refCount.load(), 1);
    {
      UnknownPtr<FileMutex> b(a);
      UnknownWeakPtr<FileMutex> weak;
      weak.Assign(raw);
      EXPECT_EQ(raw->refCount.load(), 2);
      EXPECT_TRUE(b.EqualsPtr(a));
      EXPECT_TRUE(weak.Equals(raw));
      EXPECT_FALSE(weak.IsNull());
      b.Set(raw);  // the same pointer: no change
      EXPECT_EQ(raw->refCount.load(), 2);
    }
    EXPECT_EQ(raw->refCount.load(), 1);
    EXPECT_EQ(deletes, 0);
    FileManagement::fileMutexes["/x"] = a;  // the map holds a reference too
    EXPECT_EQ(raw->refCount.load(), 2);
    FileManagement::fileMutexes.clear();
  }
  EXPECT_EQ(finals, 1);
  EXPECT_EQ(deletes, 1);

  UnknownPtr<FileMutex> empty;
  EXPECT_TRUE(empty.IsNull());
  empty.Release();  // nothing held: nothing happens
  EXPECT_TRUE(empty.IsNull());
}

TEST(FileManagement, StaticsExistAndStayEmpty) {
  EXPECT_TRUE(FileManagement::fileMutexes.empty());
  EXPECT_NE(FileManagement::fileMutexesMutex.GetHandle(), nullptr);
}

}  // namespace
