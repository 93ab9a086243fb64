/*
 * Checks the dictionary maintenance routines against real message folders written into a private
 * test environment: training from spam and ham folders, listing message files, creating, merging
 * and pruning a dictionary file, and verifying a folder. Each test builds folders with Folder,
 * runs a routine on the shared heap-held dictionary, then checks the dictionary's counters, the
 * saved file's text or the captured console output. EngineDefaults puts the engine values back
 * around each test. ProgressLines pulls the "Ham added=" lines out of the console capture.
 */
#include "bayes/maintenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bayes/dictionary_files.h"
#include "ksp/fault.h"
#include "test_support.h"

namespace bayes {
namespace {

class Maintenance : public ::testing::Test {
 protected:
  Maintenance() : dict(std::make_unique<BayesDictionary>()) {}
  // Writes `files` messages named m100.eml, m101.eml and so on, so that for up to 900 files name
  // order matches creation order. Each subject ends with "number<i>", so the first message's
  // subject ends with "number0".
  std::string Folder(const std::string& name, int files, const std::string& body) {
    const std::string dir = env.path(name);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < files; ++i) {
      kstest::WriteFile(
          dir + "/m" + std::to_string(100 + i) + ".eml",
          "Subject: " + name + " number" + std::to_string(i) + "\r\n\r\n" + body + "\r\n");
    }
    return dir;
  }
  // Each match runs up to the next line feed. A final line without one makes e npos, so substr
  // takes the rest, and the next find from npos ends the loop.
  std::vector<std::string> ProgressLines() {
    std::vector<std::string> out;
    size_t p = 0;
    while ((p = console.text().find("Ham added=", p)) != std::string::npos) {
      const size_t e = console.text().find('\n', p);
      out.push_back(console.text().substr(p, e - p));
      p = e;
    }
    return out;
  }
  kstest::TestEnv env;
  test::EngineDefaults defaults;
  test::ConsoleCapture console;
  std::unique_ptr<BayesDictionary> dict;
};

TEST_F(Maintenance, FoldersAreInterleavedInProportion) {
  struct Case {
    int spam, ham;
    size_t lines;
    const char* first;
    const char* last;
  } cases[] = {
      {30, 10, 11, "Ham added=1, Spam added=3", "Ham added=10, Spam added=30"},
      {5, 10, 12, "Ham added=1, Spam added=0", "Ham added=10, Spam added=5"},
      {3, 0, 1, "Ham added=0, Spam added=0", "Ham added=0, Spam added=0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The tag gives each case its own folders, so messages written for an earlier case are not
    // counted again.
    const std::string tag = std::to_string(n++);
    const std::string spam = Folder("spam" + tag, c.spam, "viagra offer");
    const std::string ham = Folder("ham" + tag, c.ham, "meeting agenda");
    // Clearing the console and resetting the header limits both the lines and the counters to this
    // case.
    console.clear();
    ResetDictionaryHeader(*dict);
    TrainFromFolders(*dict, spam.c_str(), ham.c_str());
    const std::vector<std::string> lines = ProgressLines();
    ASSERT_EQ(lines.size(), c.lines) << c.spam << "/" << c.ham;
    EXPECT_EQ(lines.front(), c.first);
    EXPECT_EQ(lines.back(), c.last);
    // When the ham folder is empty, the spam messages are not counted either.
    EXPECT_EQ(dict->spamMessages, c.ham > 0 ? c.spam : 0);
    EXPECT_EQ(dict->hamMessages, c.ham);
  }
}

TEST_F(Maintenance, ListingsSkipWhatIsNoMessageAndSortByName) {
  const std::string dir = Folder("mixed", 0, "");
  // A dot file, a subfolder and a named pipe are all expected to be left out of the listing and
  // the count.
  for (const char* name : {"b.eml", "A.eml", "c.eml", ".hidden"})
    kstest::WriteFile(dir + "/" + name, "x");
  std::filesystem::create_directories(dir + "/sub");
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0600), 0);
  const auto files = ListMessageFiles(dir.c_str());
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(*files, (std::vector<std::string>{"A.eml", "b.eml", "c.eml"}));
  EXPECT_EQ(CountFiles(dir.c_str()), 3);
  // A missing folder gives no listing at all, which is not the same as an empty one, and a count
  // of 0.
  EXPECT_FALSE(ListMessageFiles(env.path("nowhere").c_str()).has_value());
  EXPECT_EQ(CountFiles(env.path("nowhere").c_str()), 0);
}

TEST_F(Maintenance, CreatePurgesMergeAddsAndPruneKeepsStrongTokens) {
  const std::string spam = Folder("s", 4, "viagra offer cheap");
  const std::string ham = Folder("h", 4, "meeting agenda");
  const std::string once = Folder("once", 1, "singular");
  const std::string path = env.path("d.txt");
  CreateDictionary(*dict, spam.c_str(), ham.c_str(), path.c_str());
  EXPECT_NE(console.text().find("Files Parsed: 8\n"), std::string::npos);
  std::string file = kstest::ReadFile(path);
  // rfind at position 0 tests that the file begins with this line. The header holds 4 spam
  // messages, then 4 ham.
  EXPECT_EQ(file.rfind("Token\t4\t4\r\n", 0), 0u);
  EXPECT_NE(file.find("offer\t4\t0\r\n"), std::string::npos);
  // The first phrase after the reset joins two words ("number0 viagra"); seen
  // once, it is purged before the save.
  EXPECT_NE(file.find("viagra\t3\t0\r\n"), std::string::npos);
  EXPECT_EQ(file.find("number0"), std::string::npos);

  MergeIntoDictionary(*dict, once.c_str(), ham.c_str(), path.c_str());
  file = kstest::ReadFile(path);
  // The merge adds the 1 message from "once" and the 4 ham again: 4+1 = 5 spam and 4+4 = 8 ham.
  EXPECT_EQ(file.rfind("Token\t5\t8\r\n", 0), 0u);
  EXPECT_NE(file.find("offer\t4\t0\r\n"), std::string::npos);
  EXPECT_NE(file.find("meeting\t0\t7\r\n"), std::string::npos);   // one more joined into a phrase
  EXPECT_NE(file.find("singular\t1\t0\r\n"), std::string::npos);  // a merge purges nothing

  // Pruning drops "singular", which was seen only once, and keeps "offer" with its 4.
  PruneDictionary(*dict, path.c_str());
  file = kstest::ReadFile(path);
  EXPECT_EQ(file.find("singular"), std::string::npos);
  EXPECT_NE(file.find("offer\t4\t0\r\n"), std::string::npos);
}

TEST_F(Maintenance, VerifyCountsBucketsAndFailures) {
  ResetDictionaryHeader(*dict);
  // Ten messages of each kind, plus nine tokens each loaded with counts 0 and 5, make the first
  // message score 100.
  dict->hamMessages = 10;
  dict->spamMessages = 10;
  std::string spamWords;
  for (int i = 0; i < 9; ++i) {
    const std::string t = "spamword" + std::to_string(i);
    AddLoadedToken(*dict, t.c_str(), t.size(), 0, 5);
    spamWords += t + " ";
  }
  dict->loaded = 1;
  const std::string dir = Folder("verify", 0, "");
  kstest::WriteFile(dir + "/1.eml", "Subject: x\r\n\r\n" + spamWords + "\r\n");   // SP 100
  kstest::WriteFile(dir + "/2.eml", "Subject: x\r\n\r\nunknown words only\r\n");  // SP 40
  kstest::WriteFile(dir + "/3.eml", "Subject: x\r\n\r\nunreadable\r\n");          // FAIL
  // The open fault makes the third message unreadable, yet VerifyFolder still reports 3 files.
  ksp::fault::Arm(ksp::fault::Op::kOpen, 3, 13 /* EACCES */);
  EXPECT_EQ(VerifyFolder(*dict, dir.c_str()), 3);
  // Disarmed at once so the fault cannot reach later opens.
  ksp::fault::DisarmAll();
  const std::string& out = console.text();
  EXPECT_NE(out.find("Results: \r\n"), std::string::npos);
  EXPECT_NE(out.find("Percentile: 40% 1\n"), std::string::npos);
  EXPECT_NE(out.find("Percentile: 90% 1\n"), std::string::npos);
  // Ten percentile buckets in all: the 40% and 90% buckets hold one message each, the other eight
  // hold none, and the failed message falls in no bucket.
  EXPECT_EQ(test::CountOf(out, "% 0\n"), 8u);
  EXPECT_NE(out.find("Verified: 3 files\n"), std::string::npos);
  EXPECT_EQ(VerifyFolder(*dict, env.path("nowhere").c_str()), 0);
}

}  // namespace
}  // namespace bayes
