// The spam filter plug-in as the mail transfer agent uses it: loaded through
// the platform loader, with its own registry and files per test; spamtrain and
// a second filter host run as real child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "ks_test_env.h"
#include "ks_test_registry.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using InitializeFn = int (*)(const char*, void*, void*, void*);
using ExecuteFn = int (*)(const char*, int, char*, int*);
using CleanUpFn = int (*)(void*, int, void*, void*);

constexpr char kFilterKey[] = KS_PRODUCT_ROOT_64 "\\Agents\\MTA\\Filters\\MTAFILTER";
constexpr char kCountersKey[] = KS_PRODUCT_ROOT_64 "\\Agents\\MTA\\Filters\\MTAFILTER\\Counters";

// The dictionary of the classifier's worked example (10 ham, 10 spam messages)
// and a message whose bag is cheap, meeting, offer, viagra (twice).
constexpr char kExampleDictionary[] =
    "Token\t10\t10\r\ncheap\t9\t1\r\nmeeting\t2\t8\r\nviagra\t5\t0\r\n";
constexpr char kExampleMessage[] =
    "From: a@example.com\r\n\r\ncheap meeting offer viagra viagra\r\n";
constexpr char kExampleResult[] =
    "<RESULT><WC>5</WC><WF>4</WF><SV>0.200000</SV><CV>0.800000</CV><SP>99.331100</SP></RESULT>";
constexpr char kFail[] = "<RESULT>FAIL</RESULT>";

std::string BuildPath(const std::string& rel) { return kstest::BuildDir() + "/" + rel; }

ksp::reg::Key FilterKey(const char* path = kFilterKey) {
  return kstest::reg::LocalMachineKey(path);
}

void SetDword(const char* name, uint32_t value) { FilterKey().SetDword(name, value); }
void SetString(const char* name, const std::string& value) { FilterKey().SetString(name, value); }

// The DWORD value, or -1 when it is missing.
int64_t GetDword(const char* name, const char* key = kFilterKey) {
  uint32_t v = 0;
  return FilterKey(key).GetDword(name, &v) ? static_cast<int64_t>(v) : -1;
}

// Waits until the clock has just entered a new second, so that the next few
// calls happen within one second.
void WaitForNextSecond() {
  const std::time_t now = std::time(nullptr);
  while (std::time(nullptr) == now) std::this_thread::sleep_for(2ms);
}

// The token lines of a text dictionary: token -> "spam TAB ham"; the header
// line under "Token".
std::map<std::string, std::string> ReadDictionary(const std::string& path) {
  std::map<std::string, std::string> lines;
  std::istringstream in(kstest::ReadFile(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) lines[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return lines;
}

class BayesfltTest : public ::testing::Test {
 protected:
  void TearDown() override { Unload(); }

  // Loads the filter; settings read at load time (the markup status) must be
  // in the registry before.
  void Load(const char* build = "lib64/bayesflt.so") {
    module_ = ksp::LoadLibrary(BuildPath(build));
    ASSERT_NE(module_, nullptr) << ksp::LoadErrorDetail();
    init_ = reinterpret_cast<InitializeFn>(ksp::GetProcAddress(module_, "KS_Initialize"));
    execute_ = reinterpret_cast<ExecuteFn>(ksp::GetProcAddress(module_, "KS_Execute"));
    cleanup_ = reinterpret_cast<CleanUpFn>(ksp::GetProcAddress(module_, "KS_CleanUp"));
    ASSERT_TRUE(init_ && execute_ && cleanup_);
  }
  void Unload() {
    if (module_ != nullptr) ksp::FreeLibrary(module_);
    module_ = nullptr;
  }

  int Init(const std::string& request) { return init_(request.c_str(), nullptr, nullptr, nullptr); }
  int InitWith(const std::string& dictionary) {
    return Init("<FILENAME>" + dictionary + "</FILENAME>");
  }
  int CleanUp() { return cleanup_(nullptr, 0, nullptr, nullptr); }

  // Sends a request; the result text (or "(unchanged)") and its length.
  std::string Execute(const std::string& request, int* length = nullptr) {
    char result[1024];
    std::strcpy(result, "(unchanged)");
    int len = -7;
    EXPECT_EQ(execute_(request.c_str(), 0, result, &len), 1);
    if (length) *length = len;
    return result;
  }
  std::string Scan(const std::string& path, int* length = nullptr) {
    return Execute("<FILENAME>" + path + "</FILENAME>", length);
  }

  std::string Write(const std::string& rel, const std::string& bytes) {
    const std::string p = env_.path(rel);
    fs::create_directories(fs::path(p).parent_path());
    kstest::WriteFile(p, bytes);
    return p;
  }

  // Runs spamtrain with the arguments; its standard output.
  std::string Spamtrain(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BuildPath("bin/spamtrain")};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = env_.path("spamtrain.out");
    EXPECT_NE(kstest::RunProcess(argv, out), -1);
    return kstest::ReadFile(out);
  }

  kstest::TestEnv env_;
  ksp::Module module_ = nullptr;
  InitializeFn init_ = nullptr;
  ExecuteFn execute_ = nullptr;
  CleanUpFn cleanup_ = nullptr;
};

TEST_F(BayesfltTest, ExportsOnlyItsThreeEntryPoints) {
  Load();
  for (const char* hidden : {"DllMain", "ProcessScanRequest", "ScoreMessageFile", "TrainHam"}) {
    EXPECT_EQ(ksp::GetProcAddress(module_, hidden), nullptr) << hidden;
  }
}

TEST_F(BayesfltTest, ScanRequestsAnswerWithTheResultText) {
  SetDword("Bayesian Markup Status", 0);  // leave the fixtures as they are
  Load();
  const std::string msg = Write("q/example.eml", kExampleMessage);
  const std::string unknown = Write("q/unknown.eml", "From: x\r\n\r\nnothing known here\r\n");
  const std::string dict = Write("dict.txt", kExampleDictionary);

  // Before any initialisation no dictionary is loaded: tokens are counted, SP is 40.
  EXPECT_EQ(Scan(msg),
            "<RESULT><WC>5</WC><WF>0</WF><SV>0.000000</SV><CV>0.000000</CV><SP>40.000000</SP>"
            "</RESULT>");

  ASSERT_EQ(InitWith(dict), 1);
  const std::string tooLong = env_.path(std::string(1100, 'x'));
  struct Case {
    const char* name;
    std::string request;
    std::string result;
  } cases[] = {
      {"worked example", "<FILENAME>" + msg + "</FILENAME>", kExampleResult},
      {"another word as ACTION scans", "<ACTION>SCAN</ACTION><FILENAME>" + msg + "</FILENAME>",
       kExampleResult},
      {"empty ACTION scans", "<FILENAME>" + msg + "</FILENAME><ACTION></ACTION>", kExampleResult},
      {"no token known", "<FILENAME>" + unknown + "</FILENAME>",
       "<RESULT><WC>3</WC><WF>0</WF><SV>0.000000</SV><CV>0.000000</CV><SP>40.000000</SP></RESULT>"},
      {"missing message", "<FILENAME>" + env_.path("q/none.eml") + "</FILENAME>", kFail},
      {"folder as message", "<FILENAME>" + env_.path("q") + "</FILENAME>", kFail},
      {"no FILENAME tag", "<CMDFILE>x</CMDFILE>", kFail},
      {"unclosed FILENAME tag", "<FILENAME>" + msg, kFail},
      {"path too long for the request buffer", "<FILENAME>" + tooLong + "</FILENAME>", kFail},
  };
  for (const Case& c : cases) {
    int length = 0;
    EXPECT_EQ(Execute(c.request, &length), c.result) << c.name;
    EXPECT_EQ(length, static_cast<int>(c.result.size())) << c.name;
  }
  EXPECT_EQ(kstest::ReadFile(msg), kExampleMessage);
  EXPECT_EQ(CleanUp(), 1);
}

TEST_F(BayesfltTest, InitialisationFallsBackToTheConfiguredDictionary) {
  SetDword("Bayesian Markup Status", 0);
  Load();
  const std::string msg = Write("q/example.eml", kExampleMessage);
  SetString("Bayesian Filtering Default Dictionary", Write("default.txt", kExampleDictionary));
  // A request path that does not fit is refused, never cut to another name.
  for (const std::string& request :
       {std::string(), std::string("<FILENAME></FILENAME>"),
        "<FILENAME>" + env_.path(std::string(1030, 'd')) + "</FILENAME>"}) {
    ASSERT_EQ(Init(request), 1);
    EXPECT_EQ(Scan(msg), kExampleResult) << request.size();
  }
  // Counters written at initialisation.
  EXPECT_EQ(GetDword("Bayesian Dictionary Current Spam", kCountersKey), 10);
  EXPECT_EQ(GetDword("Bayesian Dictionary Current Ham", kCountersKey), 10);
}

TEST_F(BayesfltTest, ScanWritesTheScoreIntoTheMessage) {
  Load();  // markup on by default
  const std::string msg = Write("q/example.eml", kExampleMessage);
  ASSERT_EQ(InitWith(Write("dict.txt", kExampleDictionary)), 1);
  EXPECT_EQ(Scan(msg), kExampleResult);
  EXPECT_EQ(kstest::ReadFile(msg),
            "From: a@example.com\r\nX-KS-Bayesian: 99.331100\r\n\r\n"
            "cheap meeting offer viagra viagra\r\n");
  // A second scan replaces the header line rather than adding one.
  EXPECT_EQ(Scan(msg), kExampleResult);
  EXPECT_EQ(kstest::ReadFile(msg),
            "From: a@example.com\r\nX-KS-Bayesian: 99.331100\r\n\r\n"
            "cheap meeting offer viagra viagra\r\n");
  EXPECT_FALSE(fs::exists(env_.path("q/_example.eml")));
}

// A message is 8-bit data to its last byte: a Ctrl-Z early in the headers
// neither ends the scan's reading nor the marked copy.
TEST_F(BayesfltTest, ACtrlZByteInTheHeadersHidesNothingFromTheScan) {
  Load();
  const std::string bytes = std::string("From: a@example.com\r\nX-Pad: \x1A\r\n\r\n") +
                            "cheap meeting offer viagra viagra\r\n";
  const std::string msg = Write("q/pad.eml", bytes);
  ASSERT_EQ(InitWith(Write("dict.txt", kExampleDictionary)), 1);
  EXPECT_EQ(Scan(msg), kExampleResult);
  EXPECT_EQ(kstest::ReadFile(msg), std::string("From: a@example.com\r\nX-Pad: \x1A\r\n") +
                                       "X-KS-Bayesian: 99.331100\r\n\r\n" +
                                       "cheap meeting offer viagra viagra\r\n");
}

// A hive that cannot be read while the filter attaches and initialises, and
// can be read later: every setting read during the fault is unknown, so scans
// fail (no score, no header) until all of them are read again; then the
// configured dictionary is loaded, the markup is off as configured and the
// configured flush interval rules the training queue.
TEST_F(BayesfltTest, SettingsReadDuringAHiveFaultAreReadAgainBeforeAnyScore) {
  SetDword("Bayesian Markup Status", 0);
  SetDword("Auto Train Update Interval", 0);
  const std::string msg = Write("q/example.eml", kExampleMessage);
  SetString("Bayesian Filtering Default Dictionary", Write("default.txt", kExampleDictionary));
  const std::string hive = env_.path("hklm.db");
  setenv("KESTRUM_REGISTRY", Write("damaged.db", "").c_str(), 1);
  Load();
  ASSERT_EQ(Init(""), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Scan(msg), kFail);
  EXPECT_EQ(kstest::ReadFile(msg), kExampleMessage);

  setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
  EXPECT_EQ(Scan(msg), kExampleResult);
  EXPECT_EQ(kstest::ReadFile(msg), kExampleMessage);  // markup off, as configured
  EXPECT_EQ(GetDword("Bayesian Dictionary Current Spam", kCountersKey), 10);
  const std::string events = kstest::ReadFile(env_.eventLogPath());
  size_t reports = 0;
  for (size_t p = events.find("settings could not be read"); p != std::string::npos;
       p = events.find("settings could not be read", p + 1))
    ++reports;
  EXPECT_EQ(reports, 1u) << events;

  // The interval is 0, not the default of half an hour: a queued verdict is
  // trained at the first request of the next second.
  Execute("<ACTION>TRAIN-SPAM</ACTION><FILENAME>" + msg + "</FILENAME>");
  WaitForNextSecond();
  Scan(msg);
  EXPECT_NE(Scan(msg), kExampleResult);
}

// The 32-bit flavour names the filter's key in its own form, which the
// registry's view rule maps onto the same key: it takes the same settings and
// signals as the 64-bit flavour and spamtrain.
TEST_F(BayesfltTest, ThirtyTwoBitFlavourSharesTheSettingsAndSignals) {
  SetDword("Bayesian Markup Status", 0);
  Load("lib/bayesflt.so");
  const std::string msg = Write("q/example.eml", kExampleMessage);
  const std::string dict = Write("dict.txt", kExampleDictionary);
  ASSERT_EQ(InitWith(dict), 1);
  EXPECT_EQ(Scan(msg), kExampleResult);
  EXPECT_EQ(kstest::ReadFile(msg), kExampleMessage);  // markup off, as set
  fs::remove(dict);
  Spamtrain({"-r"});
  EXPECT_EQ(Scan(msg),
            "<RESULT><WC>5</WC><WF>0</WF><SV>0.000000</SV><CV>0.000000</CV><SP>40.000000</SP>"
            "</RESULT>");
  EXPECT_EQ(GetDword("Bayesian-Reload"), 0);
}

// Training requests are queued and trained at the next flush: a key (file name
// plus "_HAM" / "_SPAM") is queued once, and only the suffix decides ham or spam.
TEST_F(BayesfltTest, TrainingRequestsQueueUntilTheFlushInterval) {
  struct Case {
    uint32_t interval;
    bool flushed;
  } cases[] = {{0, true}, {4294967295u, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    SetDword("Bayesian Training Mode", 1);  // KS_CleanUp then saves the dictionary
    SetDword("Auto Train Update Interval", c.interval);
    Load();
    const std::string dict = Write("dict.txt", "Token\t0\t0\r\n");
    const std::string b1 = Write("one/B.EML", "Subject: x\r\n\r\nfirstham words\r\n");
    const std::string b2 = Write("two/B.EML", "Subject: x\r\n\r\nsecondham words\r\n");
    const std::string a = Write("one/A.EML", "Subject: x\r\n\r\nspamalpha\r\n");
    const std::string news = Write("one/NEWS_HAMBURG.EML", "Subject: x\r\n\r\nburgerspam\r\n");

    // The requests below must not see the interval pass before the last one.
    if (c.flushed) WaitForNextSecond();
    ASSERT_EQ(InitWith(dict), 1);
    int length = 0;
    EXPECT_EQ(Execute("<ACTION>TRAIN-HAM</ACTION><FILENAME>" + b1 + "</FILENAME>", &length),
              "(unchanged)");
    EXPECT_EQ(length, -7);
    Execute("<ACTION>TRAIN-HAM</ACTION><FILENAME>" + b2 + "</FILENAME>");
    Execute("<ACTION>train-spam</ACTION><FILENAME>" + a + "</FILENAME>");
    Execute("<ACTION>Train-Spam</ACTION><FILENAME>" + news + "</FILENAME>");
    WaitForNextSecond();
    Scan(env_.path("none.eml"));  // any request checks the interval
    ASSERT_EQ(CleanUp(), 1);

    const auto saved = ReadDictionary(dict);
    if (c.flushed) {
      EXPECT_EQ(saved.at("Token"), "2\t1");
      EXPECT_EQ(saved.at("firstham"), "0\t1");
      EXPECT_EQ(saved.count("secondham"), 0u);  // the second B.EML_HAM was not queued
      EXPECT_EQ(saved.at("spamalpha"), "1\t0");
      EXPECT_EQ(saved.at("burgerspam"), "1\t0");  // trained as spam despite "_HAM" in its name
      EXPECT_EQ(GetDword("Bayesian Dictionary Current Ham", kCountersKey), 1);
      EXPECT_EQ(GetDword("Bayesian Dictionary Current Spam", kCountersKey), 2);
    } else {
      EXPECT_EQ(saved.at("Token"), "0\t0");
      EXPECT_EQ(saved.size(), 1u);
    }
    Unload();
  }
}

// "Bayesian-Reload" set by spamtrain in another process: the next scan reloads
// the dictionary file (in training mode after saving its own over it) and
// resets the signal, also when the file is gone.
TEST_F(BayesfltTest, ReloadSignalFromSpamtrainIsActedOnAndReset) {
  const std::string replacement = "Token\t10\t10\r\ncheap\t0\t4\r\n";
  const std::string replacedResult =
      "<RESULT><WC>5</WC><WF>1</WF><SV>0.000000</SV><CV>0.000000</CV><SP>0.298396</SP></RESULT>";
  struct Case {
    const char* name;
    uint32_t trainingMode;
    bool removeFile;
    std::string result;
  } cases[] = {
      {"reloads the new file", 0, false, replacedResult},
      {"training mode saves its own first", 1, false, kExampleResult},
      {"missing file gives an empty dictionary", 0, true,
       "<RESULT><WC>5</WC><WF>0</WF><SV>0.000000</SV><CV>0.000000</CV><SP>40.000000</SP>"
       "</RESULT>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDword("Bayesian Markup Status", 0);
    SetDword("Bayesian Training Mode", c.trainingMode);
    Load();
    const std::string msg = Write("q/example.eml", kExampleMessage);
    const std::string dict = Write("dict.txt", kExampleDictionary);
    ASSERT_EQ(InitWith(dict), 1);
    ASSERT_EQ(Scan(msg), kExampleResult);

    if (c.removeFile) {
      fs::remove(dict);
    } else {
      Write("dict.txt", replacement);
    }
    // Without the signal the filter keeps its dictionary.
    EXPECT_EQ(Scan(msg), kExampleResult);
    Spamtrain({"-r"});
    ASSERT_EQ(GetDword("Bayesian-Reload"), 1);
    EXPECT_EQ(Scan(msg), c.result);
    EXPECT_EQ(GetDword("Bayesian-Reload"), 0);
    EXPECT_EQ(Scan(msg), c.result);
    CleanUp();
    Unload();
  }
}

// "Bayesian-Save" set by spamtrain: honoured (and reset) only in training mode.
TEST_F(BayesfltTest, SaveSignalIsHonouredOnlyInTrainingMode) {
  for (uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    SetDword("Bayesian Markup Status", 0);
    SetDword("Bayesian Training Mode", mode);
    Load();
    const std::string msg = Write("q/example.eml", kExampleMessage);
    const std::string dict = Write("dict.txt", kExampleDictionary);
    ASSERT_EQ(InitWith(dict), 1);
    fs::remove(dict);
    Spamtrain({"-w"});
    ASSERT_EQ(GetDword("Bayesian-Save"), 1);
    EXPECT_EQ(Scan(msg), kExampleResult);
    if (mode == 1) {
      EXPECT_EQ(GetDword("Bayesian-Save"), 0);
      EXPECT_EQ(ReadDictionary(dict).at("viagra"), "5\t0");
    } else {
      EXPECT_EQ(GetDword("Bayesian-Save"), 1);
      EXPECT_FALSE(fs::exists(dict));
    }
    Unload();  // no KS_CleanUp: nothing is saved at unload
    SetDword("Bayesian-Save", 0);
  }
}

// In training mode a scan trains its message from the queue command file: ham
// for an authenticated good sender, spam for a known-spammer recipient.
TEST_F(BayesfltTest, ScansAutoTrainFromTheCommandFile) {
  struct Case {
    const char* name;
    uint32_t trainingMode;
    const char* commandFile;
    int64_t ham, spam;
  } cases[] = {
      {"good sender", 1,
       "Sender=[SMTP:alice@good.example]\r\nAuthenticationStatus=1\r\nRecipients=[SMTP:b@x.example]"
       "\r\n",
       1, 0},
      {"good sender not authenticated, spam trap recipient", 1,
       "Sender=[SMTP:alice@good.example]\r\nAuthenticationStatus=0\r\n"
       "Recipients=[SMTP:b@x.example],[SMTP:trap@spam.example]\r\n",
       0, 1},
      {"neither", 1, "Sender=[SMTP:carol@else.example]\r\nAuthenticationStatus=1\r\n", 0, 0},
      {"not in training mode", 0, "Sender=[SMTP:alice@good.example]\r\nAuthenticationStatus=1\r\n",
       0, 0},
  };
  SetString("Good Mail Addresses", "*@good.example");
  SetString("Known Spammer Addresses", "[SMTP:trap@spam.example]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDword("Bayesian Markup Status", 0);
    SetDword("Bayesian Training Mode", c.trainingMode);
    Load();
    const std::string msg = Write("q/example.eml", kExampleMessage);
    const std::string cmd = Write("q/example.cmd", c.commandFile);
    ASSERT_EQ(InitWith(Write("dict.txt", "Token\t0\t0\r\n")), 1);
    Execute("<FILENAME>" + msg + "</FILENAME><CMDFILE>" + cmd + "</CMDFILE>");
    EXPECT_EQ(GetDword("Bayesian Dictionary Current Ham", kCountersKey), c.ham);
    EXPECT_EQ(GetDword("Bayesian Dictionary Current Spam", kCountersKey), c.spam);
    Unload();
  }
}

// A deterministic corpus: ham and spam training folders and messages to score
// that mix both vocabularies in different proportions.
struct Corpus {
  std::string spamDir, hamDir;
  std::vector<std::string> messages;
};

Corpus MakeCorpus(const std::string& root, int toScore) {
  static const char* const kHam[] = {"meeting",   "agenda",  "project",  "budget",     "review",
                                     "schedule",  "report",  "minutes",  "deadline",   "colleague",
                                     "quarterly", "invoice", "lunch",    "conference", "proposal",
                                     "thanks",    "regards", "attached", "calendar",   "weekend"};
  static const char* const kSpam[] = {"viagra", "casino",  "winner",      "lottery",  "cheap",
                                      "pills",  "bonus",   "unsubscribe", "discount", "million",
                                      "prince", "crypto",  "guaranteed",  "offer",    "limited",
                                      "click",  "jackpot", "pharmacy",    "urgent",   "dollars"};
  uint32_t seed = 12345;
  auto rnd = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  auto message = [&](int spamPercent, int words) {
    std::string subject =
        rnd(100) < static_cast<uint32_t>(spamPercent) ? kSpam[rnd(20)] : kHam[rnd(20)];
    std::string body;
    for (int i = 0; i < words; ++i) {
      body += rnd(100) < static_cast<uint32_t>(spamPercent) ? kSpam[rnd(20)] : kHam[rnd(20)];
      body += (i % 9 == 8) ? "\r\n" : " ";
    }
    return "From: someone@example.com\r\nSubject: " + subject + " news\r\n\r\n" + body + "\r\n";
  };
  Corpus c{root + "/spam", root + "/ham", {}};
  fs::create_directories(c.spamDir);
  fs::create_directories(c.hamDir);
  fs::create_directories(root + "/score");
  for (int i = 0; i < 20; ++i) {
    kstest::WriteFile(c.spamDir + "/s" + std::to_string(i) + ".eml", message(90, 40));
    kstest::WriteFile(c.hamDir + "/h" + std::to_string(i) + ".eml", message(10, 40));
  }
  for (int i = 0; i < toScore; ++i) {
    const std::string p = root + "/score/m" + std::to_string(i) + ".eml";
    kstest::WriteFile(p, message(static_cast<int>(rnd(101)), 10 + static_cast<int>(rnd(60))));
    c.messages.push_back(p);
  }
  return c;
}

// Eight MTA threads scoring at once give what spamtrain gives for each
// message alone, and each message carries its own score afterwards. Each pass
// scans every message once (the MTA never hands one message to two threads).
TEST_F(BayesfltTest, EightThreadsScoreAsSpamtrainDoesOneByOne) {
  const Corpus corpus = MakeCorpus(env_.path("corpus"), 24);
  const std::string dict = env_.path("corpus.txt");
  Spamtrain({"-c", dict, corpus.spamDir, corpus.hamDir});
  ASSERT_TRUE(fs::exists(dict));

  std::vector<std::string> expected;
  for (const std::string& m : corpus.messages) {
    const std::string out = Spamtrain({"-s", dict, m});
    const size_t at = out.find("Result=");
    ASSERT_NE(at, std::string::npos) << out;
    expected.push_back(out.substr(at + 7, out.find('\n', at) - at - 7));
  }
  std::map<std::string, int> distinct;
  for (const std::string& e : expected) distinct[e]++;
  ASSERT_GT(distinct.size(), 12u) << "the corpus should give varied scores";

  Load();
  ASSERT_EQ(InitWith(dict), 1);
  const size_t n = corpus.messages.size();
  std::vector<std::string> got(3 * n);
  for (size_t pass = 0; pass < 3; ++pass) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (size_t i; (i = next.fetch_add(1)) < n;) {
          char result[1024] = "";
          int length = 0;
          execute_(("<FILENAME>" + corpus.messages[i] + "</FILENAME>").c_str(), 0, result, &length);
          got[pass * n + i] = result;
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  CleanUp();

  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], expected[i % n]) << corpus.messages[i % n];
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t sp = expected[i].find("<SP>");
    const std::string value = expected[i].substr(sp + 4, expected[i].find("</SP>") - sp - 4);
    const std::string marked = kstest::ReadFile(corpus.messages[i]);
    const size_t at = marked.find("\r\nX-KS-Bayesian: " + value + "\r\n\r\n");
    EXPECT_NE(at, std::string::npos) << corpus.messages[i];
    EXPECT_EQ(marked.find("X-KS-Bayesian", at + 3), std::string::npos) << "one header line only";
  }
}

// A reload writes one "Element:" line per token to the console. A console
// that nobody reads (here a FIFO whose reader never reads) stalls the writer
// once its buffer is full, but only after the update mutex is released:
// another process's scans go on meanwhile.
TEST_F(BayesfltTest, AConsoleNobodyReadsStallsNoOtherProcess) {
  SetDword("Bayesian Markup Status", 0);
  std::string text = "Token\t10\t10\r\ncheap\t9\t1\r\nmeeting\t2\t8\r\nviagra\t5\t0\r\n";
  for (int i = 0; i < 20000; ++i) text += "filler" + std::to_string(i) + "\t1\t1\r\n";
  const std::string dict = Write("dict.txt", text);
  const std::string msg = Write("q/example.eml", kExampleMessage);
  const std::string host = BuildPath("tests/bayesflt_host");
  const std::string init = "<FILENAME>" + dict + "</FILENAME>";
  const std::string fifo = env_.path("console");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);

  SetDword("Bayesian-Reload", 1);
  kstest::ChildProcess reloading({host, "--init", init, msg}, fifo);
  // Wait until the reload has filled the console's buffer.
  int queued = 0;
  for (int i = 0; i < 1000 && queued < 60000; ++i) {
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ioctl(reader, FIONREAD, &queued), 0);
  }
  ASSERT_GE(queued, 60000) << "the reload wrote no long console text";
  EXPECT_EQ(reloading.Wait(200ms), -1) << "the writer should be stalled";
  SetDword("Bayesian-Reload", 0);  // the other process must not reload too

  const std::string results = env_.path("results.txt");
  kstest::ChildProcess scanner({host, "--init", init, "--results", results, msg});
  EXPECT_EQ(scanner.Wait(20s), 0) << scanner.Stderr();
  EXPECT_EQ(kstest::ReadFile(results), msg + "\t" + kExampleResult + "\n");
  reloading.Kill();
  reloading.Wait(5s);
  close(reader);
}

// Two filter processes share the update mutex. One is killed while it holds
// the mutex; the other, waiting for it, takes it over and finishes its scans.
TEST_F(BayesfltTest, SecondProcessGoesOnWhenTheMutexHolderIsKilled) {
  SetDword("Bayesian Markup Status", 0);
  const std::string dict = Write("dict.txt", kExampleDictionary);
  const std::string msg = Write("q/example.eml", kExampleMessage);
  const std::string host = BuildPath("tests/bayesflt_host");
  const std::string init = "<FILENAME>" + dict + "</FILENAME>";

  kstest::ChildProcess holder({host, "--init", init, "--hold-mutex"});
  ASSERT_TRUE(holder.WaitForStderr("HOLDING", 10s)) << holder.Stderr();

  const std::string results = env_.path("results.txt");
  kstest::ChildProcess scanner(
      {host, "--init", init, "--threads", "4", "--repeat", "20", "--results", results, msg});
  // The scanner waits for the mutex the other process holds.
  EXPECT_EQ(scanner.Wait(300ms), -1) << "the mutex is not shared between the processes";
  holder.Kill();
  EXPECT_EQ(holder.Wait(5s), 128 + SIGKILL);
  EXPECT_EQ(scanner.Wait(10s), 0) << scanner.Stderr();
  EXPECT_EQ(kstest::ReadFile(results), msg + "\t" + kExampleResult + "\n");

  // Processes killed at random moments of busy scanning never leave the mutex
  // stuck for the next one.
  for (int round = 0; round < 3; ++round) {
    kstest::ChildProcess busy({host, "--init", init, "--threads", "4", "--seconds", "30", msg});
    std::this_thread::sleep_for(150ms + 50ms * round);
    busy.Kill();
    busy.Wait(5s);
    kstest::ChildProcess next({host, "--init", init, "--repeat", "5", "--results", results, msg});
    EXPECT_EQ(next.Wait(10s), 0) << "round " << round;
    EXPECT_EQ(kstest::ReadFile(results), msg + "\t" + kExampleResult + "\n");
  }
}

}  // namespace
