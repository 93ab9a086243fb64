// Files with Windows paths, against real files in a private temporary folder.
#include "ksp/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ks_test_listings.h"
#include "ksp/error.h"
#include "ksp/fault.h"

namespace fs = ksp::fs;
namespace stdfs = std::filesystem;
using ksp::GetLastError;

namespace {

// Each test runs in its own fresh folder made by mkdtemp under the system temporary folder, and
// every path the tests build is rooted there through P and W.
class FilesTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place inside tmpl's buffer, so root_ takes the created name;
  // the assert ends the test early, before any path points into a folder that was never made.
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "ksfiles-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // Clears any fault a test armed but did not use up, so it cannot fire inside the next test.
    ksp::fault::DisarmAll();
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  // P gives the native spelling that the checks compare against, with forward slashes and the case
  // as stored.
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // The same path written the Windows way.
  std::string W(const std::string& rel) const {
    // Only the part after root_ is rewritten, because the replace starts at the backslash just
    // appended; the real root keeps its slashes, for example W("a/b") gives root_ + "\\a\\b".
    std::string s = root_ + "\\" + rel;
    std::replace(s.begin() + static_cast<long>(root_.size()), s.end(), '/', '\\');
    return s;
  }
  // Parent folders are made first; the default content "x" gives one-byte files, which the Find
  // checks rely on when they expect a size of 1.
  void Put(const std::string& rel, const std::string& content = "x") {
    stdfs::create_directories(stdfs::path(P(rel)).parent_path());
    std::ofstream(P(rel), std::ios::binary) << content;
  }
  // Reads the whole file as bytes; a missing file gives an empty string because the stream fails
  // at once.
  std::string Get(const std::string& rel) const {
    std::ifstream in(P(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string root_;
};

TEST_F(FilesTest, ResolvesExistingComponentsWithoutCaseAndKeepsNewOnes) {
  Put("Data/Sub/File.TXT");
  std::string native;
  // Each existing component is matched without case and replaced by its stored spelling, so DATA,
  // sub and file.txt become Data, Sub and File.TXT.
  ASSERT_TRUE(fs::ToNativePath(W("DATA\\sub\\file.txt"), &native));
  EXPECT_EQ(native, P("Data/Sub/File.TXT"));
  // Mixed and doubled separators.
  ASSERT_TRUE(fs::ToNativePath(root_ + "//data\\\\SUB/\\FILE.txt", &native));
  EXPECT_EQ(native, P("Data/Sub/File.TXT"));
  // New components keep the caller's case, also below a resolved one.
  ASSERT_TRUE(fs::ToNativePath(W("DATA\\NewDir\\New.Tab"), &native));
  EXPECT_EQ(native, P("Data/NewDir/New.Tab"));
  // "." and ".." are reduced before the lookup, also over a missing folder.
  ASSERT_TRUE(fs::ToNativePath(W("data\\.\\missing\\..\\sub\\file.txt"), &native));
  EXPECT_EQ(native, P("Data/Sub/File.TXT"));
  // A trailing separator stays.
  ASSERT_TRUE(fs::ToNativePath(W("data\\sub\\"), &native));
  EXPECT_EQ(native, P("Data/Sub/"));
  // Every Windows-1252 letter folds, not only A-Z (E acute, S caron); sharp s
  // has no upper-case partner.
  Put("Caf\xC9\xDF\x8A.tab");
  ASSERT_TRUE(fs::ToNativePath(W("caf\xE9\xDF\x9A.TAB"), &native));
  EXPECT_EQ(native, P("Caf\xC9\xDF\x8A.tab"));
  // Folding does not treat sharp s as equal to SS, so no stored entry matches, and the whole last
  // component keeps the caller's spelling.
  ASSERT_TRUE(fs::ToNativePath(W("CAF\xC9SS\x8A.tab"), &native));
  EXPECT_EQ(native, P("CAF\xC9SS\x8A.tab"));
  // Through the whole API: a file opened by another spelling is the same file.
  fs::File f = fs::CreateFile(W("DATA\\SUB\\FILE.TXT"), fs::kGenericWrite, fs::kCreateAlways);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f.Write("hello", 5));
  ASSERT_TRUE(f.Close());
  EXPECT_EQ(Get("Data/Sub/File.TXT"), "hello");
  EXPECT_FALSE(stdfs::exists(P("Data/Sub/FILE.TXT")));
}

TEST_F(FilesTest, CaseVariantsPreferTheExactNameElseTheFirstInOrder) {
  // Three entries that differ only in case, each with its own content.
  Put("abc", "lower");
  Put("ABC", "upper");
  Put("Abc", "mixed");
  std::string native;
  // An exact byte match wins even though two other case variants would also match.
  ASSERT_TRUE(fs::ToNativePath(P("abc"), &native));
  EXPECT_EQ(native, P("abc"));
  ASSERT_TRUE(fs::ToNativePath(P("Abc"), &native));
  EXPECT_EQ(native, P("Abc"));
  // With no exact match, the smallest name in byte order among the matches is taken.
  ASSERT_TRUE(fs::ToNativePath(P("aBC"), &native));
  EXPECT_EQ(native, P("ABC"));  // "ABC" < "Abc" < "abc" in byte order
}

TEST_F(FilesTest, ExactNamesAreNeverLookedUpByListingTheirFolder) {
  // A folder with many neighbours and a case variant of the name.
  for (int i = 0; i < 200; ++i) Put("q/N" + std::to_string(i) + ".MSG");
  // A case variant of the name created next, which a case-folding lookup would land on.
  Put("q/_M1.MSG", "variant");
  // From here on, listings of q are counted, and the count is read back through OfWatched.
  kstest::listings::Watch(P("q"));
  {
    // kExactName takes the name as given, so kCreateNew makes a new _m1.msg beside _M1.MSG; an
    // ordinary lookup would resolve to the existing variant and fail with 80, as the error table
    // shows.
    fs::File f = fs::CreateFile(W("q\\_m1.msg"), fs::kGenericWrite, fs::kCreateNew,
                                fs::NameLookup::kExactName);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f.Write("exact", 5));
  }
  EXPECT_EQ(Get("q/_m1.msg"), "exact");
  EXPECT_EQ(Get("q/_M1.MSG"), "variant");  // the case variant is another file
  // "wx" is the fopen mode that creates the file and fails if it already exists.
  FILE* s = fs::OpenStream(P("q/_new.txt"), "wx", fs::CtrlZ::kEndsFile, fs::NameLookup::kExactName);
  ASSERT_NE(s, nullptr);
  fclose(s);
  EXPECT_TRUE(fs::DeleteFile(P("q/_m1.msg"), fs::NameLookup::kExactName));
  // The file is gone now, so a second exact delete reports 2.
  EXPECT_FALSE(fs::DeleteFile(P("q/_m1.msg"), fs::NameLookup::kExactName));
  EXPECT_EQ(GetLastError(), 2u);
  // A missing folder gives 3, also found without listing anything.
  EXPECT_FALSE(fs::DeleteFile(P("missing/_x"), fs::NameLookup::kExactName));
  EXPECT_EQ(GetLastError(), 3u);
  EXPECT_EQ(Get("q/_M1.MSG"), "variant");
  // None of the exact-name calls above, the failing ones included, listed q.
  EXPECT_EQ(kstest::listings::OfWatched().load(), 0);
  // The default lookup of a missing name lists the folder: what the exact
  // form saves.
  EXPECT_FALSE(fs::DeleteFile(P("q/_gone")));
  EXPECT_EQ(kstest::listings::OfWatched().load(), 1);
}

TEST_F(FilesTest, RelativePathsStartInTheWorkingFolder) {
  Put("Work/Item.txt", "rel");
  // Saves the working folder so that it can be restored before any assert runs.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  std::string native;
  // Both calls run while the working folder is root_; their results are checked only after chdir
  // back, because a failing ASSERT returns at once and would leave the process inside a folder
  // that TearDown deletes.
  bool ok = fs::ToNativePath("work\\ITEM.TXT", &native);
  int64_t size = fs::GetFileSize("WORK\\item.txt");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(ok);
  // The resolved path stays relative: only the case of each component changes.
  EXPECT_EQ(native, "Work/Item.txt");
  // The file holds "rel", so its size is 3.
  EXPECT_EQ(size, 3);
}

TEST_F(FilesTest, ValidationTable) {
  struct Case {
    std::string path;
    bool wildcards;
    bool valid;
    uint32_t error;
  };
  // 1023 bytes in all, but the single component of 1022 bytes breaks the 255-byte component limit
  // that the last two rows pin.
  const std::string longPath1023 = "/" + std::string(1022, 'a');
  std::string nearLimit = "/";
  while (nearLimit.size() + 201 < 1023) nearLimit += std::string(200, 'b') + "/";
  // Pads with 17 bytes of 'c' to exactly 1023, so every component stays short and only the total
  // length is at the limit.
  nearLimit += std::string(1023 - nearLimit.size(), 'c');
  // Each row gives a path, whether wildcards are allowed, the expected result and the error
  // expected when the path is refused.
  const std::vector<Case> cases = {
      {"/tmp/plain name.txt", false, true, 0},
      {"C:\\Windows\\x", false, false, 123},  // no drive letters here
      {"/tmp/a:b", false, false, 123},
      {"/tmp/a<b", false, false, 123},
      {"/tmp/a>b", false, false, 123},
      {"/tmp/a\"b", false, false, 123},
      {"/tmp/a|b", false, false, 123},
      {std::string("/tmp/a\x01"
                   "b"),
       false, false, 123},
      {std::string("/tmp/a\tb"), false, false, 123},
      {std::string("/tmp/a\0b", 8), false, false, 123},
      {"/tmp/\xE9t\xE9\x7F", false, true, 0},  // high bytes and DEL are names
      {"/tmp/*.txt", false, false, 123},
      {"/tmp/*.txt", true, true, 0},
      {"/tmp/a?c", true, true, 0},
      {"/tmp/*/x.txt", true, false, 123},  // wildcards only in the last component
      {"/tmp/a?/x", true, false, 123},
      {"\\\\tmp\\\\\\x", false, true, 0},  // doubled separators are fine
      {"/tmp/trailing. ", false, true, 0},
      {"", false, false, 3},
      {longPath1023, false, false, 206},  // one component of 1022 bytes
      {nearLimit, false, true, 0},        // 1023 bytes in short components
      {nearLimit + "d", false, false, 206},
      {"/" + std::string(255, 'n'), false, true, 0},
      {"/" + std::string(256, 'n'), false, false, 206},
  };
  for (const auto& c : cases) {
    // Clears the error so that a value left by an earlier row cannot satisfy this row's check.
    ksp::SetLastError(0);
    // Only the first 40 bytes go into the failure message, which keeps the long rows readable.
    EXPECT_EQ(fs::IsValidPath(c.path, c.wildcards), c.valid) << c.path.substr(0, 40);
    // The error is checked only for refused paths; an accepted path has no error number to
    // compare.
    if (!c.valid) {
      EXPECT_EQ(GetLastError(), c.error) << c.path.substr(0, 40);
    }
  }
  // Pins the length built above: if the loop arithmetic changed, the nearLimit rows would no
  // longer sit at the limit.
  EXPECT_EQ(nearLimit.size(), 1023u);
  // The same rules hold for every call that takes a path.
  std::string native;
  EXPECT_FALSE(fs::ToNativePath(P("a|b"), &native));
  EXPECT_EQ(GetLastError(), 123u);
  // The same wildcard that IsValidPath refuses without the wildcard flag is refused by CreateFile.
  EXPECT_FALSE(fs::CreateFile(P("new*.txt"), fs::kGenericWrite, fs::kCreateAlways));
  EXPECT_EQ(GetLastError(), 123u);
  EXPECT_FALSE(fs::CreateDirectory(nearLimit + "d"));
  EXPECT_EQ(GetLastError(), 206u);
  // OpenStream returns a null FILE pointer on failure, and an empty path gives 3, as in the table.
  EXPECT_FALSE(fs::OpenStream("", "r"));
  EXPECT_EQ(GetLastError(), 3u);
}

TEST_F(FilesTest, ErrorNumbersTable) {
  // Sets up a folder with a file, a non-empty subfolder (full holds inner) and an empty one, which
  // the failing calls act on.
  Put("dir/file.txt", "data");
  stdfs::create_directories(P("dir/full/inner"));
  stdfs::create_directories(P("dir/empty"));
  struct Case {
    const char* what;
    // Each call returns true on success; every row is expected to fail and leave its error number.
    std::function<bool()> call;
    uint32_t error;
  };
  const std::vector<Case> cases = {
      {"open missing file",
       [&] { return fs::CreateFile(P("dir/nope"), fs::kGenericRead, fs::kOpenExisting).valid(); },
       2},
      {"open in missing folder",
       [&] { return fs::CreateFile(P("gone/nope"), fs::kGenericRead, fs::kOpenExisting).valid(); },
       3},
      {"open below a file",
       [&] {
         // A regular file used as a folder gives 3, the same number as a missing folder.
         return fs::CreateFile(P("dir/file.txt/x"), fs::kGenericRead, fs::kOpenExisting).valid();
       },
       3},
      {"open a folder",
       [&] { return fs::CreateFile(P("dir"), fs::kGenericRead, fs::kOpenExisting).valid(); }, 5},
      {"create new on existing",
       [&] { return fs::CreateFile(P("DIR/FILE.TXT"), fs::kGenericWrite, fs::kCreateNew).valid(); },
       80},
      {"bad disposition", [&] { return fs::CreateFile(P("dir/x"), fs::kGenericWrite, 9).valid(); },
       87},
      {"mkdir existing", [&] { return fs::CreateDirectory(P("DIR")); }, 183},
      {"mkdir over a file", [&] { return fs::CreateDirectory(P("dir/file.txt")); }, 183},
      {"mkdir missing parent", [&] { return fs::CreateDirectory(P("gone/new")); }, 3},
      {"rmdir not empty", [&] { return fs::RemoveDirectory(P("dir/FULL")); }, 145},
      {"rmdir missing", [&] { return fs::RemoveDirectory(P("dir/nope")); }, 2},
      {"rmdir a file", [&] { return fs::RemoveDirectory(P("dir/file.txt")); }, 267},
      {"delete a folder", [&] { return fs::DeleteFile(P("dir/empty")); }, 5},
      {"delete missing", [&] { return fs::DeleteFile(P("dir/nope")); }, 2},
      {"delete in missing folder", [&] { return fs::DeleteFile(P("gone/nope")); }, 3},
      {"attributes missing",
       [&] { return fs::GetFileAttributes(P("dir/nope")) != fs::kInvalidAttributes; }, 2},
      {"attributes missing folder",
       [&] { return fs::GetFileAttributes(P("gone/nope")) != fs::kInvalidAttributes; }, 3},
      {"size of a folder", [&] { return fs::GetFileSize(P("dir")) >= 0; }, 5},
      {"write time missing",
       [&] {
         ksp::FileTime t;
         // The call is expected to fail, so t is never read.
         return fs::GetLastWriteTime(P("dir/nope"), &t);
       },
       2},
      {"stream on a folder", [&] { return fs::OpenStream(P("dir"), "r") != nullptr; }, 5},
      {"stream missing", [&] { return fs::OpenStream(P("dir/nope"), "r") != nullptr; }, 2},
      {"stream missing folder", [&] { return fs::OpenStream(P("gone/x.txt"), "w") != nullptr; }, 3},
      {"stream bad mode", [&] { return fs::OpenStream(P("dir/file.txt"), "q") != nullptr; }, 87},
  };
  for (const auto& c : cases) {
    // Reset so that each row's number comes from its own call.
    ksp::SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // Nothing was changed by the failures.
  EXPECT_EQ(Get("dir/file.txt"), "data");
  // The failed "delete a folder" row did not remove the empty folder.
  EXPECT_TRUE(stdfs::is_directory(P("dir/empty")));
}

TEST_F(FilesTest, DirectoriesAndAttributes) {
  // A trailing separator is accepted when the folder is created.
  EXPECT_TRUE(fs::CreateDirectory(W("NewFolder\\")));
  EXPECT_TRUE(stdfs::is_directory(P("NewFolder")));
  EXPECT_TRUE(fs::PathIsDirectory(W("newfolder")));
  Put("NewFolder/f.bin", "12345");
  // A folder reports only kAttrDirectory, and a regular file only kAttrArchive.
  EXPECT_EQ(fs::GetFileAttributes(W("NEWFOLDER")), fs::kAttrDirectory);
  EXPECT_EQ(fs::GetFileAttributes(W("newfolder\\F.BIN")), fs::kAttrArchive);
  EXPECT_FALSE(fs::PathIsDirectory(W("newfolder\\F.BIN")));
  // Mode 0444 clears every write bit, which shows up as kAttrReadOnly added to kAttrArchive.
  chmod(P("NewFolder/f.bin").c_str(), 0444);
  EXPECT_EQ(fs::GetFileAttributes(W("newfolder\\F.BIN")), fs::kAttrArchive | fs::kAttrReadOnly);
  EXPECT_EQ(fs::GetFileSize(W("newfolder\\F.BIN")), 5);
  // The delete works on the read-only file because unlink needs write permission on the folder,
  // not on the file.
  EXPECT_TRUE(fs::DeleteFile(W("NEWFOLDER\\f.BIN")));
  EXPECT_TRUE(fs::RemoveDirectory(W("newFOLDER")));
  EXPECT_FALSE(stdfs::exists(P("NewFolder")));
  std::string native;
  // Unlike ToNativePath, ResolveExisting fails when the last component is missing, here with 2.
  EXPECT_FALSE(fs::ResolveExisting(W("newfolder"), &native));
  EXPECT_EQ(GetLastError(), 2u);
  Put("Lib64/PotdProv.so");
  ASSERT_TRUE(fs::ResolveExisting(W("LIB64\\potdprov.so"), &native));
  EXPECT_EQ(native, P("Lib64/PotdProv.so"));
  // Only Lib64 exists, so the folder lib is missing and the number is 3.
  EXPECT_FALSE(fs::ResolveExisting(W("lib\\potdprov.so"), &native));
  EXPECT_EQ(GetLastError(), 3u);
}

TEST_F(FilesTest, CreateFileDispositions) {
  const std::string f = P("disp.txt");
  // Create new, then it exists.
  {
    fs::File h = fs::CreateFile(f, fs::kGenericWrite, fs::kCreateNew);
    ASSERT_TRUE(h);
    ASSERT_TRUE(h.Write("abcdef", 6));
    // Size reflects the six bytes just written through the same handle.
    EXPECT_EQ(h.Size(), 6);
  }
  // Open always keeps the content, truncate existing empties it.
  EXPECT_TRUE(fs::CreateFile(f, fs::kGenericRead, fs::kOpenAlways));
  EXPECT_EQ(Get("disp.txt"), "abcdef");
  {
    fs::File h = fs::CreateFile(f, fs::kGenericRead, fs::kOpenExisting);
    char buf[16];
    // The first read returns all 6 bytes and the next returns 0 at end of file.
    EXPECT_EQ(h.Read(buf, sizeof buf), 6);
    EXPECT_EQ(h.Read(buf, sizeof buf), 0);
  }
  EXPECT_TRUE(fs::CreateFile(f, fs::kGenericWrite, fs::kTruncateExisting));
  EXPECT_EQ(Get("disp.txt"), "");
  // kTruncateExisting never creates a file: a missing one gives 2.
  EXPECT_FALSE(fs::CreateFile(P("other.txt"), fs::kGenericWrite, fs::kTruncateExisting));
  EXPECT_EQ(GetLastError(), 2u);
  // Create always makes a missing file and truncates an existing one.
  Put("disp.txt", "old content");
  {
    fs::File h = fs::CreateFile(f, fs::kGenericWrite, fs::kCreateAlways);
    ASSERT_TRUE(h.Write("new", 3));
  }
  EXPECT_EQ(Get("disp.txt"), "new");
  // The descriptor is not inherited by child processes.
  fs::File h = fs::CreateFile(f, fs::kGenericRead, fs::kOpenExisting);
  // FD_CLOEXEC must be set on the descriptor CreateFile returns.
  EXPECT_TRUE(fcntl(h.fd(), F_GETFD) & FD_CLOEXEC);
}

// The regular-file opens never wait: a FIFO (with or without a peer), a
// device, a folder or a link to a FIFO is refused with 5 at once; a regular
// file opens (and is made by the write open), blocking as any file is.
TEST_F(FilesTest, RegularFileOpensRefuseWhatCouldBlock) {
  // A FIFO, a link to it, a folder and a regular file cover each kind of entry these opens must
  // tell apart.
  ASSERT_EQ(0, mkfifo(P("fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink(P("fifo").c_str(), P("link").c_str()));
  stdfs::create_directories(P("folder"));
  Put("plain", "abc");
  // O_RDWR holds both ends of the FIFO, so an ordinary open would not wait; a refusal therefore
  // comes from the entry's type, not from a blocked open.
  const int peer = open(P("fifo").c_str(), O_RDWR | O_NONBLOCK);  // both ends: opens succeed
  ASSERT_GE(peer, 0);
  struct Case {
    std::string path;
    bool opens;
    uint32_t error;
  } cases[] = {
      {P("plain"), true, 0},   {P("fifo"), false, 5},   {W("link"), false, 5},
      {"/dev/null", false, 5}, {P("folder"), false, 5}, {P("missing"), false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::File read = fs::OpenRegularFileForRead(c.path);
    // The File's bool conversion says whether the open succeeded.
    EXPECT_EQ(c.opens, static_cast<bool>(read));
    if (!c.opens) {
      EXPECT_EQ(c.error, GetLastError());
    } else {
      // A regular file comes back with O_NONBLOCK clear, so reads on it block as usual.
      EXPECT_EQ(0, fcntl(read.fd(), F_GETFL) & O_NONBLOCK);
    }
    if (c.path == P("missing")) continue;  // the write open makes it: below
    // kOpenExisting never creates, so each row tests only the type check.
    fs::File write = fs::CreateRegularFileForWrite(c.path, fs::kOpenExisting);
    EXPECT_EQ(c.opens, static_cast<bool>(write));
    if (!c.opens) {
      EXPECT_EQ(c.error, GetLastError());
    }
  }
  // Closing the peer leaves the FIFO with no reader.
  close(peer);
  // Without a reader the write open of the FIFO fails at once, too.
  EXPECT_FALSE(fs::CreateRegularFileForWrite(P("fifo"), fs::kCreateAlways));
  EXPECT_EQ(5u, GetLastError());
  {
    // The Windows-style name is resolved and the missing file is made.
    fs::File made = fs::CreateRegularFileForWrite(W("made.txt"), fs::kCreateAlways);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made.Write("new", 3));
  }
  EXPECT_EQ("new", Get("made.txt"));
  // kCreateNew on a file that exists gives 80.
  EXPECT_FALSE(fs::CreateRegularFileForWrite(P("made.txt"), fs::kCreateNew));
  EXPECT_EQ(80u, GetLastError());
}

// A file that must be the entry itself: a link in the last component, to a
// regular file or dangling, is described and refused, never followed; a link
// among the folders above is followed as everywhere.
TEST_F(FilesTest, LinkStatusAndOpenWithoutLinksDescribeTheEntryItself) {
  Put("plain", "abc");
  stdfs::create_directories(P("dir"));
  // A link to a regular file, a dangling link and a link to a folder.
  ASSERT_EQ(0, symlink(P("plain").c_str(), P("link").c_str()));
  ASSERT_EQ(0, symlink(P("nowhere").c_str(), P("dangling").c_str()));
  ASSERT_EQ(0, symlink(P("dir").c_str(), P("dirlink").c_str()));
  Put("dir/inner", "xyz");
  struct Case {
    std::string path;
    bool described, link, opens;
    uint32_t error;
  } cases[] = {
      {W("plain"), true, false, true, 0},     {W("link"), true, true, false, 5},
      {W("dangling"), true, true, false, 5},  {W("DIRLINK\\inner"), true, false, true, 0},
      {W("missing"), false, false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::FileStatus st;
    // GetLinkStatus describes the entry itself, so for both links link is set and regular is
    // clear, whatever the target.
    EXPECT_EQ(c.described, fs::GetLinkStatus(c.path, &st));
    if (c.described) {
      EXPECT_EQ(c.link, st.link);
      EXPECT_EQ(!c.link, st.regular);
    }
    // A link in the last component is refused with 5, while the link among the folders in
    // DIRLINK\inner is followed and the file opens.
    fs::File read = fs::OpenRegularFileForReadNoLink(c.path);
    EXPECT_EQ(c.opens, static_cast<bool>(read));
    if (!c.opens) {
      EXPECT_EQ(c.error, GetLastError());
    }
  }
  // The first stat call fails with EIO.
  ksp::fault::Arm(ksp::fault::Op::kStat, 1, EIO);
  fs::FileStatus st;
  EXPECT_FALSE(fs::GetLinkStatus(W("plain"), &st));
  // No armed fault is left over, so GetLinkStatus went through the stat fault point.
  EXPECT_EQ(0, ksp::fault::PendingCount(ksp::fault::Op::kStat));
}

TEST_F(FilesTest, FindWithWildcards) {
  for (const char* n : {"POSTOFFICE.TAB", "postoffice.sav", "Mailbox.TAB", "README", "a.b.c",
                        "x1.txt", "x22.txt"}) {
    // Each entry is a one-byte file from Put's default content.
    Put(std::string("T/") + n);
  }
  stdfs::create_directories(P("T/SubDir"));
  symlink(P("T/nowhere").c_str(), P("T/dangling.tab").c_str());
  // Collects the names from First and Next; a listing that runs to its end must stop with 18, so a
  // stop caused by an error fails the check.
  auto find = [&](const std::string& pattern) {
    std::vector<std::string> names;
    fs::Find f;
    fs::FindData d;
    // When First fails, the names come back empty and the 18 check is skipped.
    if (!f.First(pattern, &d)) return names;
    do names.push_back(d.name);
    while (f.Next(&d));
    EXPECT_EQ(GetLastError(), 18u);
    return names;
  };
  using V = std::vector<std::string>;
  // The dangling link matches the pattern but is left out of the results.
  EXPECT_EQ(find(W("t\\*.tab")), (V{"Mailbox.TAB", "POSTOFFICE.TAB"}));  // dangling link skipped
  // Names come back in order without case, so postoffice.sav comes before POSTOFFICE.TAB because s
  // sorts before t; *.* also matches README and SubDir, which have no dot.
  EXPECT_EQ(find(W("T\\*.*")), (V{"a.b.c", "Mailbox.TAB", "postoffice.sav", "POSTOFFICE.TAB",
                                  "README", "SubDir", "x1.txt", "x22.txt"}));
  EXPECT_EQ(find(W("T\\*")), find(W("T\\*.*")));
  // ? matches exactly one character, so x22.txt is left out.
  EXPECT_EQ(find(W("T\\x?.txt")), (V{"x1.txt"}));
  EXPECT_EQ(find(W("T\\x*.TXT")), (V{"x1.txt", "x22.txt"}));
  // readme.* also matches README, which has no dot at all.
  EXPECT_EQ(find(W("T\\readme.*")), (V{"README"}));
  EXPECT_EQ(find(W("T\\postoffice.*")), (V{"postoffice.sav", "POSTOFFICE.TAB"}));
  // Matching stops at the last dot, so a.b.c alone matches *.c.
  EXPECT_EQ(find(W("T\\*.c")), (V{"a.b.c"}));
  // No wildcard: that one entry, found without case, named as stored.
  EXPECT_EQ(find(W("t\\subdir")), (V{"SubDir"}));
  // A dangling link is not found even by its exact name: the result is empty with 2.
  EXPECT_EQ(find(W("T\\dangling.tab")), V{});
  EXPECT_EQ(GetLastError(), 2u);

  fs::Find f;
  fs::FindData d;
  ASSERT_TRUE(f.First(W("T\\mailbox.tab"), &d));
  EXPECT_EQ(d.attributes, fs::kAttrArchive);
  // 1 is the single byte written by Put.
  EXPECT_EQ(d.size, 1u);
  ksp::FileTime wt = 0;
  ASSERT_TRUE(fs::GetLastWriteTime(W("T\\Mailbox.TAB"), &wt));
  // The time from Find agrees with GetLastWriteTime for the same file.
  EXPECT_EQ(d.lastWriteTime, wt);
  EXPECT_GT(d.creationTime, 0u);
  ASSERT_TRUE(f.First(W("T\\SUBDIR"), &d));
  EXPECT_EQ(d.attributes, fs::kAttrDirectory);

  struct Fail {
    std::string pattern;
    uint32_t error;
  };
  for (const auto& c : std::vector<Fail>{
           {W("T\\*.none"), 2},
           {W("T\\missing.txt"), 2},
           {W("Gone\\*.*"), 3},
           {W("T\\SubDir\\"), 2},  // a trailing separator finds nothing
           {W("Gone\\"), 3},
           {W("T\\README\\*"), 3},
           {W("T\\a|b*"), 123},
           {W("T*\\x"), 123},
           {"", 3},
       }) {
    // Reset so that each pattern's number comes from its own First call.
    ksp::SetLastError(0);
    EXPECT_FALSE(f.First(c.pattern, &d)) << c.pattern;
    EXPECT_EQ(GetLastError(), c.error) << c.pattern;
  }
  // A Find on which First was never called gives 6 from Next.
  fs::Find closed;
  EXPECT_FALSE(closed.Next(&d));
  EXPECT_EQ(GetLastError(), 6u);
}

TEST_F(FilesTest, CopyFileKeepsBytesAndTime) {
  std::string big(300 * 1024, '\0');
  // Bytes from i * 7 + 3 vary along the file, so any shifted, dropped or truncated part of the
  // copy shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  Put("src.bin", big);
  // A fixed write time in the past, so a copy that reports it got it from the source rather than
  // from the time of the copy.
  const ksp::FileTime old = 130000000000000000ull;  // 2012
  ASSERT_TRUE(fs::SetLastWriteTime(P("src.bin"), old));
  ASSERT_TRUE(fs::CopyFile(W("SRC.BIN"), W("copy.bin"), true));
  EXPECT_EQ(Get("copy.bin"), big);
  ksp::FileTime t = 0;
  ASSERT_TRUE(fs::GetLastWriteTime(P("copy.bin"), &t));
  EXPECT_EQ(t, old);
  // failIfExists: 80 and the target untouched; overwrite otherwise.
  Put("target.txt", "keep me");
  // TARGET.TXT resolves to target.txt, which exists, so failIfExists gives 80.
  EXPECT_FALSE(fs::CopyFile(P("src.bin"), W("TARGET.TXT"), true));
  EXPECT_EQ(GetLastError(), 80u);
  EXPECT_EQ(Get("target.txt"), "keep me");
  Put("small.txt", "new");
  EXPECT_TRUE(fs::CopyFile(P("small.txt"), W("TARGET.TXT"), false));
  EXPECT_EQ(Get("target.txt"), "new");
  // The overwrite reached the stored name and made no upper-case file.
  EXPECT_FALSE(stdfs::exists(P("TARGET.TXT")));
  // A copy onto the source itself must not destroy it.
  EXPECT_FALSE(fs::CopyFile(P("small.txt"), W("SMALL.TXT"), false));
  EXPECT_EQ(GetLastError(), 32u);
  EXPECT_EQ(Get("small.txt"), "new");
  // Missing source, missing target folder.
  EXPECT_FALSE(fs::CopyFile(P("nope"), P("x"), false));
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_FALSE(fs::CopyFile(P("small.txt"), P("gone/x"), false));
  EXPECT_EQ(GetLastError(), 3u);
}

TEST_F(FilesTest, FailedCopyLeavesNoPartialTarget) {
  Put("src.bin", std::string(600 * 1024, 'q'));
  // The second write the copy makes fails with ENOSPC, which is reported as 112.
  ksp::fault::Arm(ksp::fault::Op::kWrite, 2, ENOSPC);
  EXPECT_FALSE(fs::CopyFile(P("src.bin"), P("dst.bin"), false));
  EXPECT_EQ(GetLastError(), 112u);
  // The failed copy leaves no destination file, and the source keeps its full size.
  EXPECT_FALSE(stdfs::exists(P("dst.bin")));
  EXPECT_EQ(Get("src.bin").size(), 600u * 1024);
}

TEST_F(FilesTest, MoveFileReplaceAndNoReplace) {
  Put("a.tmp", "new table");
  Put("A.TAB", "old table");
  // Without replace: 183, nothing changes.
  EXPECT_FALSE(fs::MoveFile(W("a.tmp"), W("a.tab"), false));
  EXPECT_EQ(GetLastError(), 183u);
  EXPECT_EQ(Get("A.TAB"), "old table");
  EXPECT_EQ(Get("a.tmp"), "new table");
  // With replace: the existing file (found without case) is replaced.
  EXPECT_TRUE(fs::MoveFile(W("A.TMP"), W("a.tab"), true));
  EXPECT_EQ(Get("A.TAB"), "new table");
  EXPECT_FALSE(stdfs::exists(P("a.tmp")));
  // The replaced file keeps its stored name A.TAB, and no lower-case a.tab appears.
  EXPECT_FALSE(stdfs::exists(P("a.tab")));
  // To a new name, and a rename that changes only the case.
  EXPECT_TRUE(fs::MoveFile(W("a.tab"), W("b.tab"), false));
  EXPECT_EQ(Get("b.tab"), "new table");
  // A rename that changes only the case is carried out, even though the target name resolves to
  // the source itself.
  EXPECT_TRUE(fs::MoveFile(W("b.tab"), W("B.TAB"), false));
  EXPECT_TRUE(stdfs::exists(P("B.TAB")));
  EXPECT_FALSE(stdfs::exists(P("b.tab")));
  // Missing source: 2; missing target folder: 3.
  EXPECT_FALSE(fs::MoveFile(W("nope"), W("x"), true));
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_FALSE(fs::MoveFile(W("gone\\nope"), W("x"), true));
  EXPECT_EQ(GetLastError(), 3u);
  EXPECT_FALSE(fs::MoveFile(W("B.TAB"), W("gone\\x"), true));
  EXPECT_EQ(GetLastError(), 3u);
  EXPECT_EQ(Get("B.TAB"), "new table");
}

TEST_F(FilesTest, MoveAcrossFileSystems) {
  // /dev/shm is a tmpfs on Linux; skip where it is the same file system.
  std::string tmpl = "/dev/shm/ksfiles-XXXXXX";
  if (!mkdtemp(tmpl.data())) GTEST_SKIP() << "no /dev/shm";
  struct stat a, b;
  // Equal st_dev means both folders are on one file system, so the move would not cross file
  // systems.
  stat(root_.c_str(), &a);
  stat(tmpl.c_str(), &b);
  if (a.st_dev == b.st_dev) {
    stdfs::remove_all(tmpl);
    GTEST_SKIP() << "same file system";
  }
  Put("moved.txt", "payload");
  Put("exists.txt", "in the way");
  std::ofstream(tmpl + "/exists.txt") << "there";
  // EXISTS.TXT resolves to exists.txt in the other folder, so the move without replace gives 183
  // and the source stays.
  EXPECT_FALSE(fs::MoveFile(P("exists.txt"), tmpl + "/EXISTS.TXT", false));
  EXPECT_EQ(GetLastError(), 183u);
  EXPECT_TRUE(stdfs::exists(P("exists.txt")));
  // The new name keeps the caller's spelling Moved.txt.
  EXPECT_TRUE(fs::MoveFile(P("moved.txt"), tmpl + "/Moved.txt", false));
  EXPECT_FALSE(stdfs::exists(P("moved.txt")));
  std::ifstream in(tmpl + "/Moved.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "payload");
  EXPECT_TRUE(fs::MoveFile(P("exists.txt"), tmpl + "/exists.txt", true));
  std::ifstream in2(tmpl + "/exists.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in2), {}), "in the way");
  // No temporary files are left beside the targets.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmpl), stdfs::directory_iterator()), 2);
  stdfs::remove_all(tmpl);
}

TEST_F(FilesTest, InjectedFaultsGiveTheirErrorNumbers) {
  using ksp::fault::Op;
  Put("t.TMP", "x");
  Put("t.TAB", "y");
  // The second rename fails with "access denied", as when a reader holds the
  // table open on the original platform; the others go through.
  ksp::fault::Arm(Op::kRename, 2, EACCES);
  // The first rename is not armed and goes through.
  EXPECT_TRUE(fs::MoveFile(P("t.TMP"), P("t.new"), true));
  EXPECT_FALSE(fs::MoveFile(P("t.new"), P("t.TAB"), true));
  EXPECT_EQ(GetLastError(), 5u);
  EXPECT_EQ(Get("t.TAB"), "y");
  // The fault was used up by the second rename, so the third succeeds.
  EXPECT_TRUE(fs::MoveFile(P("t.new"), P("t.TAB"), true));
  EXPECT_EQ(Get("t.TAB"), "x");
  // Writes, deletes, folder calls and stat.
  fs::File h = fs::CreateFile(P("w.bin"), fs::kGenericWrite, fs::kCreateAlways);
  // Only the next write fails; the following one succeeds, as checked below.
  ksp::fault::Arm(Op::kWrite, 1, ENOSPC);
  EXPECT_FALSE(h.Write("abc", 3));
  EXPECT_EQ(GetLastError(), 112u);
  EXPECT_TRUE(h.Write("abc", 3));
  // EBUSY on unlink is reported as 32.
  ksp::fault::Arm(Op::kUnlink, 1, EBUSY);
  EXPECT_FALSE(fs::DeleteFile(P("w.bin")));
  EXPECT_EQ(GetLastError(), 32u);
  ksp::fault::Arm(Op::kMkdir, 1, EACCES);
  EXPECT_FALSE(fs::CreateDirectory(P("d")));
  EXPECT_EQ(GetLastError(), 5u);
  // EMFILE on open is reported as 4.
  ksp::fault::Arm(Op::kOpen, 1, EMFILE);
  EXPECT_FALSE(fs::CreateFile(P("t.TAB"), fs::kGenericRead, fs::kOpenExisting));
  EXPECT_EQ(GetLastError(), 4u);
  ksp::fault::Arm(Op::kOpendir, 1, EACCES);
  fs::Find f;
  // First is called with a null FindData while the fault makes the folder open fail with 5.
  EXPECT_FALSE(f.First(P("*.TAB"), nullptr));
  EXPECT_EQ(GetLastError(), 5u);
  // The fault is used up and t.TAB now exists, so the same pattern finds it.
  EXPECT_TRUE(f.First(P("*.TAB"), nullptr));
}

}  // namespace
