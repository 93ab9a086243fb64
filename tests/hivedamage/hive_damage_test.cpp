// Modules that read their settings at load or per call, each run in a fresh
// process (kshost, spamtrain) on a registry hive damaged in one of the ways a
// disk, an editor or an administrator damages it. A hive that cannot be read is
// never taken for an empty one: the antivirus filter answers "not scanned"
// (never "passed") and leaves the message as it is, the spam filter writes no
// score and no header, spamtrain refuses to work, and each says so in the event
// log beside the platform's own report of the hive. The undamaged row proves
// that the same setup scans, deletes and scores.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "avscan_fixture.h"
#include "damage.h"
#include "ksp/time.h"

namespace {

namespace fs = std::filesystem;
using hivedamage::Count;
using hivedamage::Damage;
using hivedamage::kNobody;
using hivedamage::Name;
using hivedamage::ProcessRun;
using hivedamage::Spawn;

// The spam filter's worked example: a dictionary and a message that scores
// 99.33 under the default settings.
constexpr char kDictionary[] = "Token\t10\t10\r\ncheap\t9\t1\r\nmeeting\t2\t8\r\nviagra\t5\t0\r\n";
constexpr char kSpam[] = "From: a@example.com\r\n\r\ncheap meeting offer viagra viagra\r\n";

class HiveDamage : public avtest::AvscanTest, public testing::WithParamInterface<Damage> {
 protected:
  void SetUp() override {
    AvscanTest::SetUp();
    if (GetParam() == Damage::kUnreadable && geteuid() != 0)
      GTEST_SKIP() << "needs root to run the modules as another account";
    if (GetParam() == Damage::kFullDisk && geteuid() != 0)
      GTEST_SKIP() << "needs root to mount a small file system";
    // Files the modules use, where the other account may reach them too.
    char shared[] = "/tmp/kstest-hive-XXXXXX";
    ASSERT_NE(mkdtemp(shared), nullptr);
    shared_ = shared;
    chmod(shared_.c_str(), 0777);
    dictionary_ = shared_ + "/dict.txt";
    spam_ = shared_ + "/spam.eml";
    events_ = shared_ + "/events.log";
    kstest::WriteFile(dictionary_, kDictionary);
    kstest::WriteFile(spam_, kSpam);
    chmod(dictionary_.c_str(), 0644);
    chmod(spam_.c_str(), 0666);
    setenv("KESTRUM_EVENT_LOG", events_.c_str(), 1);
    // The antivirus filter deletes an infected message; clamscan judges.
    Filter("VIRUS", 1);  // an infected message is deleted
    Clamscan("VIRUS");
    avtest::Multipart m;
    m.parts = {
        avtest::Multipart::TextPart("hello"),
        avtest::Multipart::Attachment("bad.bin", std::string("xx") + avtest::kMarker + "yy")};
    message_ = m.Build();
    Queue("M1.MSG", message_);
  }
  void TearDown() override {
    hivedamage::Unmount(env_.path("hklm.db"));
    unsetenv("KESTRUM_EVENT_LOG");
    if (!shared_.empty()) fs::remove_all(shared_);
    AvscanTest::TearDown();
  }

  // Damages the hive as the row says; no process of the modules has it open.
  void DamageHive() {
    std::string why;
    bool skip = false;
    const bool done = hivedamage::DamageHive(env_.path("hklm.db"), GetParam(), &why, &skip);
    if (skip) GTEST_SKIP() << why;
    ASSERT_TRUE(done) << why;
  }

  uid_t Account() const { return GetParam() == Damage::kUnreadable ? kNobody : 0; }
  std::string Bin(const std::string& name) const { return kstest::BuildDir() + "/bin/" + name; }
  std::string Lib(const std::string& name) const { return kstest::BuildDir() + "/lib64/" + name; }

  ProcessRun Kshost(const std::string& script) {
    return Spawn(shared_, {Bin("kshost"), "-"}, script, Account());
  }

  std::string shared_, dictionary_, spam_, events_, message_;
};

TEST_P(HiveDamage, NoModuleRunsOnDefaultsOrPassesWhatItCouldNotJudge) {
  const bool damaged = GetParam() != Damage::kNone;
  DamageHive();
  if (IsSkipped() || HasFatalFailure()) return;

  // The antivirus filter, FilterExecute and ProviderExecute.
  ProcessRun filter =
      Kshost("load " + Lib("avscan.so") +
             "\ncall avscan FilterExecute str:VIRUS str:M1.MSG str:SMTP buf:1024\n");
  ProcessRun provider =
      Kshost("load " + Lib("avscan.so") +
             "\ncall avscan ProviderExecute str:VIRUS str:M1.MSG str:SMTP buf:1024\n");
  // The spam filter: initialised with the dictionary, then a scan.
  ProcessRun bayes =
      Kshost("load " + Lib("bayesflt.so") + "\ncall bayesflt KS_Initialize str:<FILENAME>" +
             dictionary_ + "</FILENAME> null null null\ncall bayesflt KS_Execute " +
             "str:<FILENAME>" + spam_ + "</FILENAME> int:0 buf:1024 out:int\n");
  // spamtrain scores the same message against the same dictionary.
  ProcessRun train = Spawn(shared_, {Bin("spamtrain"), "-s", dictionary_, spam_}, "", Account());
  // The registry editor's listings and its export agree on the hive.
  const std::string root = "HKLM\\SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum";
  ProcessRun list = Spawn(shared_, {Bin("ksreg"), "query", root}, "", Account());
  ProcessRun tree = Spawn(shared_, {Bin("ksreg"), "query", root, "/s"}, "", Account());
  ProcessRun exported =
      Spawn(shared_, {Bin("ksreg"), "export", root, shared_ + "/export.reg", "/y"}, "", Account());
  const std::string events = kstest::ReadFile(events_);

  if (!damaged) {
    // The filters read their settings: the message was scanned and deleted,
    // the spam was scored and marked, and spamtrain scored it alike.
    EXPECT_NE(filter.out.find("avscan.FilterExecute -> 0"), std::string::npos) << filter.out;
    EXPECT_NE(filter.out.find("Message Deleted"), std::string::npos) << filter.out;
    EXPECT_FALSE(fs::exists(MessagePath("M1.MSG")));
    EXPECT_NE(bayes.out.find("<SP>99.331100</SP>"), std::string::npos) << bayes.out;
    EXPECT_NE(kstest::ReadFile(spam_).find("X-KS-Bayesian"), std::string::npos);
    EXPECT_NE(train.out.find("Result=<RESULT><WC>5</WC>"), std::string::npos) << train.out;
    EXPECT_EQ(events.find("cannot be read"), std::string::npos) << events;
    for (const ProcessRun* run : {&list, &tree, &exported}) EXPECT_EQ(run->status, 0) << run->out;
    EXPECT_NE(tree.out.find("Connector Root Directory"), std::string::npos) << tree.out;
    return;
  }
  for (const ProcessRun* run : {&list, &tree, &exported}) {
    EXPECT_EQ(run->status, 1) << run->out;
    EXPECT_NE(run->out.find("ERROR: "), std::string::npos) << run->out;
    // Never the answer for a key that is not there: the hive failed.
    EXPECT_EQ(run->out.find("unable to find"), std::string::npos) << run->out;
  }
  // Where no hive is, none was made: not by the spam filter's counters, not
  // through the link.
  if (hivedamage::LeavesNoHive(GetParam())) {
    EXPECT_FALSE(fs::exists(env_.path("hklm.db")));
    EXPECT_FALSE(fs::exists(env_.path("hklm.db.volume")));
  }
  // Never "passed": 0 with a result text that says the message was not
  // scanned; the message and its command file stay as they were, and no
  // notice is queued.
  EXPECT_NE(filter.out.find("avscan.FilterExecute -> 0"), std::string::npos) << filter.out;
  EXPECT_NE(filter.out.find("Alert=[Message Not Scanned] Message=[M1.MSG]"), std::string::npos)
      << filter.out;
  EXPECT_NE(provider.out.find("avscan.ProviderExecute -> 0"), std::string::npos) << provider.out;
  EXPECT_EQ(kstest::ReadFile(MessagePath("M1.MSG")), message_);
  EXPECT_EQ(kstest::ReadFile(CommandPath("M1.MSG")), avtest::kCommandFile);
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(Count(events, "Message M1.MSG was not scanned"), 2u) << events;
  // No score from defaults, no header.
  EXPECT_NE(bayes.out.find("<RESULT>FAIL</RESULT>"), std::string::npos) << bayes.out;
  EXPECT_EQ(kstest::ReadFile(spam_), kSpam);
  EXPECT_EQ(Count(events, "The spam filter's settings could not be read"), 1u) << events;
  EXPECT_NE(train.out.find("settings could not be read"), std::string::npos) << train.out;
  EXPECT_EQ(train.out.find("Result="), std::string::npos) << train.out;
  // The platform names the hive and the error once in each of the seven
  // processes; the modules' own reports give the same error.
  EXPECT_EQ(Count(events, "The registry hive HKEY_LOCAL_MACHINE (" + env_.path("hklm.db") +
                              ") cannot be read"),
            7u)
      << events;
  EXPECT_EQ(Count(events, "(" + hivedamage::Status(GetParam()) + "). Settings kept there"), 7u)
      << events;
  if (GetParam() == Damage::kFullDisk) {
    // Nothing was lost: with room again, every value is back.
    hivedamage::RemoveFiller(env_.path("hklm.db"));
    const ProcessRun again = Spawn(shared_, {Bin("ksreg"), "query", root, "/s"}, "", Account());
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("Connector Root Directory"), std::string::npos) << again.out;
  }
}

// Read at attach but not at the call: the filter attached with its settings,
// then the hive it reads names a damaged file. The reads of the call (the
// filter's own ones and those deep in the walk) fail: the message is not
// judged, and is left as it is.
// The filter "VIRUS" deletes what clamscan finds; the message it gives
// carries the marker clamscan finds.
class Infected : public avtest::AvscanTest {
 protected:
  std::string InfectedMessage() {
    Filter("VIRUS", 1);
    Clamscan("VIRUS");
    avtest::Multipart m;
    m.parts = {avtest::Multipart::TextPart("hello"),
               avtest::Multipart::Attachment("bad.bin", std::string("xx") + avtest::kMarker)};
    return m.Build();
  }
};

using PerCall = Infected;

TEST_F(PerCall, SettingsThatCannotBeReadAtTheCallLeaveTheMessageUnjudged) {
  const std::string message = InfectedMessage();
  Queue("M2.MSG", message);
  Load();
  kstest::WriteFile(env_.path("damaged.db"), "");
  setenv("KESTRUM_REGISTRY", env_.path("damaged.db").c_str(), 1);
  std::string result;
  EXPECT_EQ(Run("VIRUS", "M2.MSG", &result), 0);
  EXPECT_EQ(result.rfind("Alert=[Message Not Scanned] Message=[M2.MSG]", 0), 0u) << result;
  EXPECT_EQ(Run("VIRUS", "M2.MSG", &result, true), 0);
  EXPECT_EQ(kstest::ReadFile(MessagePath("M2.MSG")), message);
  const std::string events = kstest::ReadFile(env_.eventLogPath());
  EXPECT_NE(events.find("->FilterExecute::[VIRUS] Message M2.MSG was not scanned"),
            std::string::npos)
      << events;
  EXPECT_NE(events.find("->ProviderExecute::[VIRUS] Message M2.MSG was not scanned"),
            std::string::npos)
      << events;
  setenv("KESTRUM_REGISTRY", env_.path("hklm.db").c_str(), 1);
}

// A filter that runs while its hive is deleted, or replaced by a FIFO: a
// running reader looks at the hive's name again once a second has passed, at
// its next batch of reads. Until then a message may still be judged on the
// settings it read from the file it holds open (an infected one is deleted);
// from then on every message is left unjudged. None is ever passed or hung
// on, and no hive is made in the deleted one's place.
class RunningFilter : public Infected, public testing::WithParamInterface<Damage> {};

TEST_P(RunningFilter, AHiveGoneUnderARunningFilterLeavesTheNextMessageUnjudged) {
  const std::string message = InfectedMessage();
  const std::vector<std::string> later = {"M2.MSG", "M3.MSG", "M4.MSG", "M5.MSG", "M6.MSG"};
  Queue("M1.MSG", message);
  for (const std::string& name : later) Queue(name, message);
  Load();
  std::string result;
  ASSERT_EQ(Run("VIRUS", "M1.MSG", &result), 0);
  ASSERT_NE(result.find("Message Deleted"), std::string::npos) << result;

  const std::string hive = env_.path("hklm.db");
  std::string why;
  ASSERT_TRUE(hivedamage::DamageHive(hive, GetParam(), &why)) << why;
  // Past the interval at which a running reader looks at the hive's name
  // again.
  ksp::testclock::Advance(1001);
  std::string unjudged;
  for (const std::string& name : later) {
    EXPECT_EQ(Run("VIRUS", name, &result), 0) << name;
    if (result.rfind("Alert=[Message Not Scanned] Message=[" + name + "]", 0) == 0) {
      unjudged = name;
      break;
    }
    // Judged on the settings read before the name was looked at again.
    EXPECT_EQ(result.rfind("Alert=[Message Deleted] Message=[" + name + "]", 0), 0u) << result;
  }
  ASSERT_FALSE(unjudged.empty()) << "every message was judged after the hive had gone";
  EXPECT_EQ(kstest::ReadFile(MessagePath(unjudged)), message);
  EXPECT_EQ(Run("VIRUS", unjudged, &result, true), 0);
  EXPECT_EQ(kstest::ReadFile(MessagePath(unjudged)), message);
  struct stat sb;
  if (GetParam() == Damage::kAbsent) {
    EXPECT_NE(lstat(hive.c_str(), &sb), 0);
  } else {
    EXPECT_TRUE(lstat(hive.c_str(), &sb) == 0 && S_ISFIFO(sb.st_mode));
  }
  ksp::testclock::Reset();
  const std::string events = kstest::ReadFile(env_.eventLogPath());
  EXPECT_EQ(Count(events, "The registry hive HKEY_LOCAL_MACHINE (" + hive + ") cannot be read"), 1u)
      << events;
  EXPECT_EQ(Count(events, "(" + hivedamage::Status(GetParam()) + "). Settings kept there"), 1u)
      << events;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RunningFilter, testing::Values(Damage::kAbsent, Damage::kFifo),
                         [](const auto& info) { return std::string(Name(info.param)); });

INSTANTIATE_TEST_SUITE_P(Kinds, HiveDamage,
                         testing::Values(Damage::kNone, Damage::kIndexPage, Damage::kHeader,
                                         Damage::kEmptyFile, Damage::kFolder, Damage::kUnreadable,
                                         Damage::kAbsent, Damage::kDanglingLink, Damage::kFifo,
                                         Damage::kCutShort, Damage::kFullDisk),
                         [](const auto& info) { return std::string(Name(info.param)); });

}  // namespace
