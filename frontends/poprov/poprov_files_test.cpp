// Unit tests of poprov's file helpers: redirect addresses, tree deletion, the
// size cache and the welcome message.
#include "poprov_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "ks_test_env.h"
#include "ksp/fault.h"

namespace fs = std::filesystem;

namespace {

// Each case starts in a 512-byte field. The 504-character address wraps to 504 + 6 + 1 = 511
// characters, and with its terminator that is exactly 512, so it fits. The 505-character one would
// need 513 bytes, so it must come back unchanged rather than cut.
TEST(NormaliseRedirectAddress, WrapsOnlyBareAddressesThatFit) {
  struct Case {
    std::string in, out;
  };
  const std::string fits(504, 'a'), tooLong(505, 'b');
  const Case cases[] = {
      {"", ""},
      {"joe@example.com", "[SMTP:joe@example.com]"},
      {"[SMTP:joe@example.com]", "[SMTP:joe@example.com]"},
      {"[joe", "[joe"},
      {"SMTP:joe@example.com", "SMTP:joe@example.com"},
      {"joe]", "joe]"},
      {fits, "[SMTP:" + fits + "]"},
      {tooLong, tooLong},
  };
  for (const Case& c : cases) {
    // The zeroed field keeps a terminator after every input, since the longest input is 505 bytes.
    char field[512] = {};
    memcpy(field, c.in.data(), c.in.size());
    EXPECT_EQ(poprov::NormaliseRedirectAddress(field, sizeof field), 1);
    EXPECT_EQ(std::string(field), c.out) << "input of " << c.in.size() << " characters";
  }
}

// With no terminator within the 8 bytes, strnlen returns the full size. The call must then write
// nothing, so the check reads all 8 bytes raw instead of as a C string.
TEST(NormaliseRedirectAddress, LeavesAnUnterminatedFieldAlone) {
  char field[8];
  memset(field, 'x', sizeof field);
  poprov::NormaliseRedirectAddress(field, sizeof field);
  EXPECT_EQ(std::string(field, sizeof field), std::string(8, 'x'));
}

// TearDown disarms every fault hook, so an unlink failure armed by one test cannot reach the next.
class TreeTest : public ::testing::Test {
 protected:
  void TearDown() override { ksp::fault::DisarmAll(); }
  void Touch(const fs::path& p, const std::string& bytes = "x") { kstest::WriteFile(p, bytes); }
  kstest::TestEnv env_;
  fs::path root_ = env_.path("tree");
};

// The links inside the tree point at a folder and a file outside it. Deleting the tree must remove
// the links themselves and leave their targets in place.
TEST_F(TreeTest, DeletesEverythingButNeverFollowsLinks) {
  fs::create_directories(root_ / "a" / "b" / "c");
  Touch(root_ / "top.txt");
  Touch(root_ / "a" / "b" / "c" / "deep.txt");
  fs::path outside = env_.path("outside");
  fs::create_directories(outside / "keep");
  Touch(outside / "keep" / "precious.txt");
  fs::create_directory_symlink(outside, root_ / "a" / "link-to-folder");
  fs::create_symlink(outside / "keep" / "precious.txt", root_ / "link-to-file");
  chmod((root_ / "a" / "b").c_str(), 0500);  // a read-only folder is emptied too

  EXPECT_EQ(poprov::DeleteDirectoryTree(root_.c_str()), 1);
  // symlink_status is used so that a leftover link at the root would still count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_)));
  EXPECT_TRUE(fs::exists(outside / "keep" / "precious.txt"));
}

// Here the folder to delete is itself a link. The call must fail with 0 and leave the link's
// target and its file untouched.
TEST_F(TreeTest, ALinkAsTheFolderItselfIsNotFollowed) {
  fs::path target = env_.path("target");
  fs::create_directories(target);
  Touch(target / "precious.txt");
  fs::create_directory_symlink(target, root_);
  EXPECT_EQ(poprov::DeleteDirectoryTree(root_.c_str()), 0);
  EXPECT_TRUE(fs::exists(target / "precious.txt"));
}

// MAILROOT is a link leading out of the root, so the path only looks as if it lies below the root,
// and it is refused.
TEST_F(TreeTest, BelowARootNoFolderOnTheWayMayBeALink) {
  fs::path outside = env_.path("outside");
  fs::create_directories(outside / "box");
  Touch(outside / "box" / "precious.txt");
  fs::create_directories(root_ / "PO");
  fs::create_directory_symlink(outside, root_ / "PO" / "MAILROOT");
  std::string box = root_.string() + "/PO/MAILROOT/box";
  EXPECT_EQ(poprov::DeleteDirectoryTree(box.c_str(), root_.c_str()), 0);
  EXPECT_TRUE(fs::exists(outside / "box" / "precious.txt"));
  // A path that does not lie below the root is refused.
  EXPECT_EQ(poprov::DeleteDirectoryTree(outside.c_str(), root_.c_str()), 0);
  EXPECT_TRUE(fs::exists(outside / "box" / "precious.txt"));

  // Once MAILROOT is a real folder, the path is accepted even with backslashes and other letter
  // case. Only box goes; its parent MAILROOT remains.
  fs::remove(root_ / "PO" / "MAILROOT");
  fs::create_directories(root_ / "PO" / "MAILROOT" / "box" / "Inbox");
  Touch(root_ / "PO" / "MAILROOT" / "box" / "Inbox" / "1.eml");
  EXPECT_EQ(
      poprov::DeleteDirectoryTree((root_.string() + "\\po\\mailroot\\BOX").c_str(), root_.c_str()),
      1);
  EXPECT_FALSE(fs::exists(root_ / "PO" / "MAILROOT" / "box"));
  EXPECT_TRUE(fs::exists(root_ / "PO" / "MAILROOT"));
}

// The path names SALES, but the folder on disk is Sales, and it is still found and removed.
TEST_F(TreeTest, ResolvesTheFolderWithoutRegardToCase) {
  fs::create_directories(root_ / "Sales" / "MAILROOT");
  Touch(root_ / "Sales" / "MAILROOT" / "m.eml");
  EXPECT_EQ(poprov::DeleteDirectoryTree((root_.string() + "\\SALES").c_str()), 1);
  EXPECT_FALSE(fs::exists(root_ / "Sales"));
}

TEST_F(TreeTest, FailuresGiveZero) {
  EXPECT_EQ(poprov::DeleteDirectoryTree(""), 0);
  EXPECT_EQ(poprov::DeleteDirectoryTree((root_ / "missing").c_str()), 0);

  // A file that cannot be deleted ends the call; what is left stays.
  fs::create_directories(root_);
  Touch(root_ / "one");
  Touch(root_ / "two");
  // The second unlink fails with EACCES. One of the two files is gone and the other stays, as the
  // count of 1 below checks.
  ksp::fault::Arm(ksp::fault::Op::kUnlink, 2, EACCES);
  EXPECT_EQ(poprov::DeleteDirectoryTree(root_.c_str()), 0);
  EXPECT_TRUE(fs::exists(root_));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

// Each single folder is short enough, but adding the 200-character file name pushes the joined
// path past 511 characters. The deletion stops there, so the file must survive.
TEST_F(TreeTest, APathOverTheLimitStopsTheDeletion) {
  // The folders' paths fit; the file's path would pass 511 characters.
  fs::path deep = root_ / std::string(200, 'd') / std::string(200, 'e');
  fs::create_directories(deep);
  Touch(deep / std::string(200, 'f'));
  EXPECT_EQ(poprov::DeleteDirectoryTree(root_.c_str()), 0);
  EXPECT_TRUE(fs::exists(deep / std::string(200, 'f')));
  std::string tooLong(600, 'x');
  EXPECT_EQ(poprov::DeleteDirectoryTree(tooLong.c_str()), 0);
}

// The lookup is given po and BOX, while the folders on disk are PO and box. The value is whatever
// atoi makes of the first line: leading blanks are skipped and reading stops at the first
// non-digit, so "  42 bytes" gives 42 and the next line is ignored. "junk" gives 0, and so does an
// empty file, where fgets finds no line.
TEST(ReadDirSizeCache, ReadsTheFirstLineAsAtoiDoes) {
  kstest::TestEnv env;
  std::string mailRoot = env.path("mail");
  fs::create_directories(mailRoot + "/PO/MAILROOT/box");
  std::string file = mailRoot + "/PO/MAILROOT/box/_DIRSIZE.TMP";
  struct Case {
    const char* bytes;
    int size;
  };
  const Case cases[] = {{"730\r\n", 730}, {"730", 730}, {"  42 bytes\r\n9\r\n", 42},
                        {"-5\r\n", -5},   {"", 0},      {"junk\r\n", 0}};
  for (const Case& c : cases) {
    kstest::WriteFile(file, c.bytes);
    EXPECT_EQ(poprov::ReadDirSizeCache(mailRoot.c_str(), "po", "BOX"), c.size) << c.bytes;
  }
  EXPECT_EQ(poprov::ReadDirSizeCache(mailRoot.c_str(), "PO", "other"), 0);  // no file
  kstest::WriteFile(mailRoot + "/_DIRSIZE.TMP", "99");
  // With ".." for both names, the path would lead back to the file planted under mailRoot, which
  // holds 99. The result 0 shows the names were refused before any file was opened.
  EXPECT_EQ(poprov::ReadDirSizeCache(mailRoot.c_str(), "..", ".."), 0);
  EXPECT_EQ(poprov::ReadDirSizeCache("", "PO", "box"), 0);
  EXPECT_EQ(poprov::ReadDirSizeCache("relative", "PO", "box"), 0);
}

// TearDown clears TZ and calls tzset so a zone set by one test does not change the offsets seen by
// later tests.
class WelcomeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // Copies template bytes; returns the copy with the fresh Date value replaced
  // by "<now>" (and the value in *value).
  std::string Copy(const std::string& bytes, std::string* value = nullptr) {
    kstest::WriteFile(source_, bytes);
    EXPECT_EQ(poprov::CopyWelcomeMessage(source_.c_str(), target_.c_str()), 1);
    std::string out = kstest::ReadFile(target_);
    // The pattern matches a weekday, day, month name, four-digit year, time and signed four-digit
    // offset. regex_search masks only the first match, so a body line that merely starts with
    // "Date:" stays visible.
    static const std::regex date(
        "Date: ((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{1,2} "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "[-+][0-9]{4})\r\n");
    std::smatch m;
    if (std::regex_search(out, m, date)) {
      if (value) *value = m[1];
      out = m.prefix().str() + "Date: <now>\r\n" + m.suffix().str();
    }
    return out;
  }
  kstest::TestEnv env_;
  std::string source_ = env_.path("DEFAULT.KSD");
  std::string target_ = env_.path("copy.KSD");
};

TEST_F(WelcomeTest, OneFreshDateHeaderAndTheBodyUnchanged) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL inside the string, so the byte-for-byte body copy is
  // really tested on it.
  const std::string body = "Body line\r\nDate: body lines are copied as they are\r\n\x01\x00z"s;
  // In the long-line case, "X: " plus 4092 x's is exactly the 4095-byte piece limit. So "Date: y"
  // arrives as a second piece that does not start a line and is copied as plain text. "Date:x"
  // lacks the blank after the colon, so it is kept as an ordinary field.
  const Case cases[] = {
      {"date replaced",
       "From: a\r\nDate: Mon, 1 Jan 2001 00:00:00 +0000\r\nSubject: Hi\r\n\r\n" + body,
       "From: a\r\nDate: <now>\r\nSubject: Hi\r\n\r\n" + body},
      {"any letter case", "DATE: old\r\nFrom: a\r\n\r\nB", "Date: <now>\r\nFrom: a\r\n\r\nB"},
      {"inserted before the empty line", "From: a\r\nSubject: Hi\r\n\r\n" + body,
       "From: a\r\nSubject: Hi\r\nDate: <now>\r\n\r\n" + body},
      {"header only", "From: a\r\nSubject: Hi\r\n",
       "From: a\r\nSubject: Hi\r\nDate: <now>\r\n\r\n"},
      {"zero bytes", "", "Date: <now>\r\n\r\n"},
      {"no blank after the colon", "Date:x\r\n\r\nB", "Date:x\r\nDate: <now>\r\n\r\nB"},
      {"date but no empty line", "Date: x\r\nFrom: a\r\n", "Date: <now>\r\nFrom: a\r\n"},
      {"last header line unterminated", "From: a", "From: a\r\nDate: <now>\r\n\r\n"},
      {"LF-only template", "From: a\nDate: x\n\nbody\n", "From: a\nDate: <now>\r\n\nbody\n"},
      {"two date fields", "Date: x\r\nFrom: a\r\ndate: y\r\n\r\nB",
       "Date: <now>\r\nFrom: a\r\n\r\nB"},
      {"folded date field", "Date: Mon,\r\n 1 Jan 2001\r\n\tGMT\r\nFrom: a\r\n\r\nB",
       "Date: <now>\r\nFrom: a\r\n\r\nB"},
      {"a date inside a long line", "X: " + std::string(4092, 'x') + "Date: y\r\n\r\nB",
       "X: " + std::string(4092, 'x') + "Date: y\r\nDate: <now>\r\n\r\nB"},
  };
  // In an LF-only template, the fresh Date line still ends in CR LF while the template's own lines
  // keep their bare line feeds. When a Date field was replaced but no empty line followed, no
  // empty line is added.
  for (const Case& c : cases) EXPECT_EQ(Copy(c.in), c.out) << c.name;
}

// POSIX TZ strings give the offset west of UTC, so EST5 yields -0500 and IST-5:30 yields +0530.
// The check compares the last six characters, blank included.
TEST_F(WelcomeTest, DateLineUnderSeveralTimeZones) {
  struct Case {
    const char* tz;
    const char* suffix;
  };
  const Case cases[] = {{"EST5", " -0500"}, {"UTC0", " +0000"}, {"IST-5:30", " +0530"}};
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    std::string value;
    EXPECT_EQ(Copy("From: a\r\n\r\nbody", &value), "From: a\r\nDate: <now>\r\n\r\nbody") << c.tz;
    ASSERT_GE(value.size(), 6u);
    EXPECT_EQ(value.substr(value.size() - 6), c.suffix) << c.tz;
  }
}

// The source is opened first, so a missing source returns 0 before any target file is created.
TEST_F(WelcomeTest, MissingFilesGiveZero) {
  EXPECT_EQ(poprov::CopyWelcomeMessage(env_.path("none").c_str(), target_.c_str()), 0);
  EXPECT_FALSE(fs::exists(target_));
  kstest::WriteFile(source_, "From: a\r\n\r\n");
  EXPECT_EQ(poprov::CopyWelcomeMessage(source_.c_str(), env_.path("no/such/dir/x").c_str()), 0);
}

}  // namespace
