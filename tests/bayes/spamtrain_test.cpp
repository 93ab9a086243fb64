// spamtrain run as a separate process on the bundled samples.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bayes/settings.h"
#include "ks/module.h"
#include "ks_test_env.h"
#include "ksp/registry.h"

// Declared so that posix_spawn can hand the test's own environment to spamtrain unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The environment variable wins over the compile-time KS_SOURCE_DIR macro. With neither set,
// sample paths are taken relative to the working directory ".".
std::string SourceDir() {
  const char* d = std::getenv("KS_SOURCE_DIR");
#ifdef KS_SOURCE_DIR
  if (d == nullptr) d = KS_SOURCE_DIR;
#endif
  return d != nullptr ? d : ".";
}

// One spamtrain run: its standard output only, and its exit code. status stays -1 when the pipe or
// spawn fails or the child does not exit normally.
struct Outcome {
  std::string out;
  int status = -1;
};

// Runs the built binary with argv[0] set to its own path and a null-terminated argument list. The
// child's standard output is redirected into a pipe, and standard error is not captured.
Outcome RunSpamtrain(const std::vector<std::string>& args) {
  const std::string exe = kstest::BuildDir() + "/bin/spamtrain";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  // If no pipe can be made, the result is an empty Outcome with status -1.
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  Outcome run;
  // On a spawn failure, run still holds status -1 and empty output.
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) return run;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copy of the write end. Otherwise read never reaches end-of-file and
  // the loop below blocks forever.
  close(fds[1]);
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  // Reaping happens only after the pipe is drained. Waiting first could stall if the child filled
  // the pipe buffer and blocked on write.
  waitpid(pid, &st, 0);
  // A child killed by a signal reports -1, the same value as a failed spawn.
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

bool Has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The SP value of a "Result=" line.
double Sp(const std::string& out) {
  // Parses the number after the first "<SP>". atof stops at the next '<', so "<SP>95.5</SP>" gives
  // 95.5. The result is -1 when no "<SP>" appears.
  const size_t p = out.find("<SP>");
  return p == std::string::npos ? -1 : std::atof(out.c_str() + p + 4);
}

class Spamtrain : public ::testing::Test {
 protected:
  // The sample trees are copied recursively into the environment's folder, so tests may add
  // entries and dictionaries without touching the sources.
  Spamtrain() {
    // The samples are copied, so folders of the test may gain odd entries.
    for (const char* d : {"spam", "ham", "verify"}) {
      fs::copy(SourceDir() + "/tests/bayes/samples/" + d, env.path(d), fs::copy_options::recursive);
    }
  }
  // The registry key the tests preset (training mode, write protection) and read back (the reload
  // and save flags spamtrain writes).
  ksp::reg::Key FilterKey() {
    return ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, bayes::MtaFilterKey(),
                                 ks::kRegistryFlavour);
  }
  kstest::TestEnv env;
};

// sizeof counts the terminating NUL, which is why the tail check below adds 1 back.
const char kUsage[] =
    "Usage: spamtrain [options] [dictionary, paths]\n\n"
    "    -c dictionary spampath hampath \n\tCreate Dictionary\n"
    "    -v dictionary messagepath \n\tVerify messages in the folder against the nominated "
    "Dictionary\n"
    "    -s dictionary message \n\tScore a single message against the nominated Dictionary\n"
    "    -m dictionary spampath hampath \n\tMerge Spam and NoSpam folders into nominated "
    "Dictionary\n"
    "    -r \n\tNotifies spam Filter to reload all dictionaries\n"
    "    -w \n\tNotifies MTA to save out current dictionary being trained\n"
    "    -p dictionary \n\tPrunes the Dictionary to allow insertion of more words\n"
    "\n";

TEST_F(Spamtrain, UsageForEveryWrongCommandLine) {
  const Outcome none = RunSpamtrain({});
  EXPECT_EQ(none.status, 1);
  // rfind with position 0 acts as a starts-with check on the banner.
  EXPECT_EQ(none.out.rfind("Spam Training Command Line Utility. Version 3.5\n", 0), 0u);
  // Takes exactly the last strlen(kUsage) bytes, so the usage text must end the output.
  EXPECT_EQ(none.out.substr(none.out.size() - sizeof(kUsage) + 1), kUsage);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-s", "d.txt"},
                                             {"-S", "d.txt", "m.eml"},
                                             {"-x"},
                                             {"-r", "extra"},
                                             {"-c", "a", "b"},
                                             {"-ss", "d", "m"}}) {
    // The cases cover a missing argument, a wrong-case option, an unknown option, an extra
    // argument, a missing hampath and a doubled option letter. Each must exit 1 with the usage
    // text.
    const Outcome r = RunSpamtrain(args);
    EXPECT_EQ(r.status, 1);
    // args[0] names the failing case in the test log.
    EXPECT_TRUE(Has(r.out, kUsage)) << args[0];
  }
}

TEST_F(Spamtrain, CreateScoreVerifyMergePrune) {
  const std::string dict = env.path("dict.txt");
  Outcome r = RunSpamtrain({"-c", dict, env.path("spam"), env.path("ham")});
  EXPECT_TRUE(Has(r.out, "Creating " + dict + " from Spam=" + env.path("spam") +
                             " and NoSpam=" + env.path("ham") + "\n"));
  EXPECT_TRUE(Has(r.out, "Ham added=4, Spam added=4\n"));
  EXPECT_TRUE(Has(r.out, "Files Parsed: 8\n"));
  ASSERT_TRUE(fs::exists(dict));
  // The dictionary's first line carries both totals, here 4 and 4, matching the counts reported
  // above.
  EXPECT_EQ(kstest::ReadFile(dict).rfind("Token\t4\t4\r\n", 0), 0u);

  r = RunSpamtrain({"-s", dict, env.path("verify/v01.eml")});
  EXPECT_TRUE(
      Has(r.out, "Testing " + env.path("verify/v01.eml") + " against dictionary " + dict + "\n"));
  EXPECT_TRUE(Has(r.out, "Result=<RESULT><WC>"));
  // v01 must score as spam and v02 as ham.
  EXPECT_GT(Sp(r.out), 90.0) << r.out;
  r = RunSpamtrain({"-s", dict, env.path("verify/v02.eml")});
  EXPECT_LT(Sp(r.out), 10.0) << r.out;
  r = RunSpamtrain({"-s", dict, env.path("verify")});  // a folder is no message
  EXPECT_TRUE(Has(r.out, "Result=<RESULT>FAIL</RESULT>\n"));

  r = RunSpamtrain({"-v", dict, env.path("verify")});
  EXPECT_TRUE(Has(r.out, "Verify " + dict + " against directory =" + env.path("verify") + "\n"));
  // One verified message falls in the 90% bucket and one in the 0% bucket.
  EXPECT_TRUE(Has(r.out, "Percentile: 90% 1\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Percentile: 0% 1\n"));
  EXPECT_TRUE(Has(r.out, "Verified: 2 files\n"));

  r = RunSpamtrain({"-m", dict, env.path("spam"), env.path("ham")});
  EXPECT_TRUE(Has(r.out, "Merge " + dict + " from Spam="));
  // Merging the same eight samples again doubles both totals to 8.
  EXPECT_EQ(kstest::ReadFile(dict).rfind("Token\t8\t8\r\n", 0), 0u);

  const size_t before = kstest::ReadFile(dict).size();
  r = RunSpamtrain({"-p", dict});
  EXPECT_TRUE(Has(r.out, "Prune " + dict + " \n"));
  EXPECT_TRUE(Has(r.out, "Clensing Dictionary\n"));
  // Pruning may shrink the file but keeps the totals line unchanged.
  EXPECT_LE(kstest::ReadFile(dict).size(), before);
  EXPECT_EQ(kstest::ReadFile(dict).rfind("Token\t8\t8\r\n", 0), 0u);
}

TEST_F(Spamtrain, XmlDictionaryAndTrainingModeWriteBack) {
  const std::string dict = env.path("dict.xml");
  RunSpamtrain({"-c", dict, env.path("spam"), env.path("ham")});
  // The .xml name yields an XML dictionary whose ENTRIES element holds the totals as W and B.
  ASSERT_EQ(kstest::ReadFile(dict).rfind("<ELEMENTS><ENTRIES W=\"4\" B=\"4\">", 0), 0u);
  Outcome r = RunSpamtrain({"-s", dict, env.path("verify/v01.eml")});
  EXPECT_TRUE(Has(r.out, "Loading Dictionary Completed. ("));
  EXPECT_GT(Sp(r.out), 90.0) << r.out;

  // With training mode 1, scoring writes the dictionary back on release.
  const std::string text = env.path("t.txt");
  RunSpamtrain({"-c", text, env.path("spam"), env.path("ham")});
  // An extra token is added by hand. Its survival after scoring shows the write-back saves what
  // was loaded.
  kstest::WriteFile(text, kstest::ReadFile(text) + "added\t7\t7\r\n");
  FilterKey().SetDword("Bayesian Training Mode", 1);
  r = RunSpamtrain({"-s", text, env.path("verify/v02.eml")});
  EXPECT_TRUE(Has(r.out, "Saving Dictionary...\nDictionary Saved.\n"));
  EXPECT_TRUE(Has(kstest::ReadFile(text), "added\t7\t7\r\n"));
}

TEST_F(Spamtrain, SignalsReachTheRegistryOfOtherProcesses) {
  // -r sets only Bayesian-Reload, and Bayesian-Save must stay absent.
  Outcome r = RunSpamtrain({"-r"});
  EXPECT_TRUE(Has(r.out, "Notifying clients to reload\n"));
  uint32_t v = 0;
  ASSERT_TRUE(FilterKey().GetDword("Bayesian-Reload", &v));
  EXPECT_EQ(v, 1u);
  EXPECT_FALSE(FilterKey().GetDword("Bayesian-Save", &v));

  // Clearing the reload flag shows that -w leaves it alone.
  FilterKey().SetDword("Bayesian-Reload", 0);
  r = RunSpamtrain({"-w"});
  EXPECT_TRUE(Has(r.out, "Notifying MTA to save out current dictionary\n"));
  ASSERT_TRUE(FilterKey().GetDword("Bayesian-Save", &v));
  EXPECT_EQ(v, 1u);
  ASSERT_TRUE(FilterKey().GetDword("Bayesian-Reload", &v));
  EXPECT_EQ(v, 0u);
  std::vector<std::string> names;
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // EnumValue returns 0 while the index is valid. The key must then hold exactly these two values,
  // in this order.
  for (uint32_t i = 0; FilterKey().EnumValue(i, &name, &type, &data) == 0; ++i)
    names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Bayesian-Reload", "Bayesian-Save"}));

  // A refused write is reported.
  ksp::reg::SetWriteProtected(ksp::reg::Hive::kLocalMachine, FilterKey().path(), true);
  r = RunSpamtrain({"-r"});
  EXPECT_TRUE(
      Has(r.out, "Notifying clients to reload\nError: could not write Bayesian-Reload (error 5: "));
}

TEST_F(Spamtrain, HostileFoldersAndDictionaries) {
  const std::string spam = env.path("spam");
  // A subfolder and a FIFO sit beside the samples. Opening a FIFO for reading with no writer would
  // block.
  fs::create_directories(spam + "/subfolder");
  ASSERT_EQ(mkfifo((spam + "/fifo.eml").c_str(), 0600), 0);
  std::string binary;
  for (int i = 0; i < 300000; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xFF));
  kstest::WriteFile(spam + "/binary.eml", binary);
  // 5 << 20 is 5 MiB of body text.
  kstest::WriteFile(spam + "/huge.eml",
                    "Subject: huge\r\n\r\n" + std::string(5 << 20, 'a') + "\r\n");
  kstest::WriteFile(spam + "/broken.eml",
                    "Content-Type: multipart/mixed; "
                    "boundary=\"X\"\r\n\r\n--X\r\nContent-Transfer-Encoding: base64\r\n"
                    "Content-Type: text/plain\r\n\r\n!!!notbase64\r\nSGk=\r\n");
  const std::string dict = env.path("d.txt");
  Outcome r = RunSpamtrain({"-c", dict, spam, env.path("ham")});
  // 11 is the eight samples plus the binary, huge and broken files. The subfolder and FIFO are not
  // counted.
  EXPECT_TRUE(Has(r.out, "Files Parsed: 11\n")) << r.out.substr(0, 2000);

  // Garbage and truncated dictionaries load as (partly) empty ones.
  kstest::WriteFile(dict, binary);
  r = RunSpamtrain({"-s", dict, env.path("verify/v01.eml")});
  EXPECT_TRUE(Has(r.out, "Result=<RESULT><WC>"));
  const std::string xml = env.path("d.xml");
  // The XML is cut off inside an attribute. Loading reports an error but scoring still yields a
  // score.
  kstest::WriteFile(xml, "<ELEMENTS><ENTRIES W=\"3\" B=\"3\"><E W=\"2\" B=\"2\">cheap</E><E W=");
  r = RunSpamtrain({"-s", xml, env.path("verify/v01.eml")});
  EXPECT_TRUE(Has(r.out, "Error:\nCode = 0x"));
  EXPECT_TRUE(Has(r.out, "<SP>40.000000</SP>"));
}

// On a terminal, control bytes that tokens carry from mail are shown escaped;
// redirected output keeps them as they are.
TEST_F(Spamtrain, ControlBytesAreEscapedOnlyOnATerminal) {
  const std::string dict = env.path("ctl.txt");
  // The literal is split so that "cd" is not read as more hex digits of \x07.
  kstest::WriteFile(dict,
                    "Token\t1\t1\r\nab\x1b]0;owned\x07"
                    "cd\t3\t3\r\n");
  const std::string exe = kstest::BuildDir() + "/bin/spamtrain";
  const std::string message = env.path("verify/v01.eml");
  int master = -1;
  // The child gets a pseudo-terminal as its standard streams, so spamtrain sees a terminal.
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), "-s", dict.c_str(), message.c_str(),
          static_cast<char*>(nullptr));
    // If exec fails, the child leaves at once without running the test framework's teardown.
    _exit(127);
  }
  std::string tty;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) tty.append(buf, static_cast<size_t>(n));
  // Reading stops once the child closes its side and read on the master returns 0 or an error.
  close(master);
  waitpid(pid, nullptr, 0);
  // On the terminal, the control bytes appear as backslash-x escapes with uppercase hex, and no
  // raw ESC byte is left.
  EXPECT_TRUE(Has(tty, "Element: ab\\x1B]0;owned\\x07cd")) << tty;
  EXPECT_FALSE(Has(tty, "\x1b"));
  // The same run through a pipe must keep the raw bytes.
  const Outcome piped = RunSpamtrain({"-s", dict, message});
  EXPECT_TRUE(Has(piped.out,
                  "Element: ab\x1b]0;owned\x07"
                  "cd\n"));
}

}  // namespace
