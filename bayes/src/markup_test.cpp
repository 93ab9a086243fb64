/*
 * Exercises SetMessageHeader on real files: where the header line lands, that marking lists no
 * folder, byte-for-byte copying of long lines and NUL bytes, and how each failure leaves the
 * message. Mark writes the given bytes to Q1.EML in the private environment, sets a fixed header
 * without the create flag, and returns the file's new content along with the result when asked.
 * Console output is captured, so the error texts can be checked.
 */
#include "bayes/markup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bayes/extract.h"
#include "ks_test_listings.h"
#include "test_support.h"

namespace bayes {
namespace {

class Markup : public ::testing::Test {
 protected:
  std::string Mark(const std::string& bytes, int* result = nullptr) {
    kstest::WriteFile(path, bytes);
    const int r = SetMessageHeader(path.c_str(), "X-KS-Bayesian", "99.331100", 0);
    if (result != nullptr) *result = r;
    return kstest::ReadFile(path);
  }
  kstest::TestEnv env;
  test::ConsoleCapture console;
  const std::string path = env.path("Q1.EML");
};

TEST_F(Markup, HeaderPlacement) {
  const std::string h = "X-KS-Bayesian: 99.331100\r\n";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"From: a\r\nX-KS-Bayesian: 1.0\r\nTo: b\r\n\r\nbody\r\n",
       "From: a\r\n" + h + "To: b\r\n\r\nbody\r\n"},
      {"x-ks-bayesian: 1.0\r\n\r\nbody", h + "\r\nbody"},
      {"From: a\r\nTo: b\r\n\r\nbody\r\nX-KS-Bayesian: in body\r\n",
       "From: a\r\nTo: b\r\n" + h + "\r\nbody\r\nX-KS-Bayesian: in body\r\n"},
      {"From: a\r\nTo: b\r\n", "From: a\r\nTo: b\r\n" + h},
      {"", h},
  };
  for (const Case& c : cases) {
    int r = 0;
    EXPECT_EQ(Mark(c.in, &r), c.out) << c.in;
    EXPECT_EQ(r, 1);
  }
  // A second scan replaces the line and never adds another.
  EXPECT_EQ(SetMessageHeader(path.c_str(), "X-KS-Bayesian", "1.000000", 0), 1);
  EXPECT_EQ(kstest::ReadFile(path), "X-KS-Bayesian: 1.000000\r\n");
}

TEST_F(Markup, AScanNeverListsTheQueueFolderWhateverItHolds) {
  // The message is read and marked through names the filter knows exactly:
  // its work costs the same beside no neighbours and beside many, a stale
  // copy of another case included.
  for (int neighbours : {0, 400}) {
    const std::string folder = env.path("queue" + std::to_string(neighbours));
    std::filesystem::create_directories(folder);
    for (int i = 0; i < neighbours; ++i)
      kstest::WriteFile(folder + "/N" + std::to_string(i) + ".EML", "x");
    if (neighbours > 0) kstest::WriteFile(folder + "/_q1.eml", "stale variant");
    const std::string message = folder + "/Q1.EML";
    kstest::WriteFile(message, "Subject: hi\r\n\r\nbody\r\n");
    kstest::listings::Watch(folder);
    auto m = std::make_unique<MessageTokens>();
    m->SetPath(message.c_str());
    EXPECT_EQ(ParseMessageFile(*m), 1);
    EXPECT_EQ(SetMessageHeader(message.c_str(), "X-KS-Bayesian", "99.331100", 0), 1);
    EXPECT_EQ(kstest::listings::OfWatched().load(), 0) << neighbours;
    EXPECT_EQ(kstest::ReadFile(message), "Subject: hi\r\nX-KS-Bayesian: 99.331100\r\n\r\nbody\r\n");
    if (neighbours > 0) {
      EXPECT_EQ(kstest::ReadFile(folder + "/_q1.eml"), "stale variant");
    }
  }
}

TEST_F(Markup, LongLinesAndNulBytesAreCopiedByteForByte) {
  // "X-Long: " is 8 characters, so the line has 2047 characters before its CRLF.
  const std::string longHeader = "X-Long: " + std::string(2047 - 8, 'x') + "\r\n";
  // The explicit lengths (9, 5, 12) keep the embedded NUL bytes, which a plain literal would cut
  // off.
  std::string body("bin\0ary\r\n", 9);
  body += std::string("\xff\0\x1a\r\n", 5);
  const std::string nul("X-Nul: a\0b\r\n", 12);
  const std::string in = "From: a\r\n" + longHeader + nul + "\r\n" + body;
  const std::string expected =
      "From: a\r\n" + longHeader + nul + "X-KS-Bayesian: 99.331100\r\n\r\n" + body;
  EXPECT_TRUE(Mark(in) == expected);
}

TEST_F(Markup, FailuresLeaveTheMessageAsItWas) {
  // Missing message: input error, 0; with the create flag it is created.
  const std::string missing = env.path("NEW.EML");
  // Error code 2 is the missing-file code printed by the input error.
  EXPECT_EQ(SetMessageHeader(missing.c_str(), "X-KS-Bayesian", "5", 0), 0);
  EXPECT_NE(console.text().find("Error: Could not open message file for input. Error Code: 2\r\n"),
            std::string::npos);
  EXPECT_EQ(SetMessageHeader(missing.c_str(), "X-KS-Bayesian", "5", 1), 1);
  EXPECT_EQ(kstest::ReadFile(missing), "X-KS-Bayesian: 5\r\n");
  // A path without a folder part makes no copy in the working folder.
  EXPECT_EQ(SetMessageHeader("Q1.EML", "X-KS-Bayesian", "5", 0), 0);

  // Read-only: the text, the copy removed, the message unchanged, result 1.
  kstest::WriteFile(path, "From: a\r\n\r\nbody\r\n");
  // The message is made read-only, so the copy gets written but must not be committed.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  console.clear();
  EXPECT_EQ(SetMessageHeader(path.c_str(), "X-KS-Bayesian", "5", 0), 1);
  EXPECT_EQ(kstest::ReadFile(path), "From: a\r\n\r\nbody\r\n");
  EXPECT_NE(console.text().find("Could not remove original copy of message file."),
            std::string::npos);
  // access failing means the abandoned copy _Q1.EML no longer exists.
  EXPECT_NE(::access(env.path("_Q1.EML").c_str(), F_OK), 0);
  ::chmod(path.c_str(), 0644);

  // A link planted under the copy's name is not followed.
  const std::string victim = env.path("victim");
  kstest::WriteFile(victim, "precious");
  // A symbolic link sits under the copy's name. The victim must keep its text while the message is
  // still marked.
  ASSERT_EQ(::symlink(victim.c_str(), env.path("_Q1.EML").c_str()), 0);
  EXPECT_EQ(SetMessageHeader(path.c_str(), "X-KS-Bayesian", "5", 0), 1);
  EXPECT_EQ(kstest::ReadFile(victim), "precious");
  EXPECT_EQ(kstest::ReadFile(path), "From: a\r\nX-KS-Bayesian: 5\r\n\r\nbody\r\n");
}

}  // namespace
}  // namespace bayes
