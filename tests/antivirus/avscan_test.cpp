/*
 * Drives avscan.so through its two exports, FilterExecute and ProviderExecute, on messages queued
 * in each test's own folder, and judges each call by its return code, the result buffer, what is
 * left in the queue, the notices queued beside it, the activity log and the scratch root. Each
 * test writes its registry values, queues one or more messages, calls Load and then Run, and may
 * change values or queue again between runs. The Handling suite covers the handlings, notices and
 * logging; Forms covers non-multipart message shapes; Evasions covers MIME forms that must still
 * reach clamscan; Agents covers plug-ins, scanner programs, exit codes, timeouts and threads.
 * Failures are injected with ksp::fault. Each Arm makes the nth call of one operation fail with a
 * given errno, and DisarmAll follows each run so that a fault which did not fire cannot reach the
 * next case. Waits run on the test clock (ksp::testclock), which tests reset when they are done.
 */
#include "avscan/avscan.h"
#include "avscan_fixture.h"
#include "ksp/fault.h"
#include "ksp/time.h"

#include <functional>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

namespace avtest {
namespace {

// Each test starts with M1 queued, three base64 attachments of which only the second holds the
// marker, and with clamscan as agent CLAM.
class Handling : public AvscanTest {
 protected:
  // Three attachments, the second infected.
  void SetUp() override {
    AvscanTest::SetUp();
    mp_.parts = {Multipart::Attachment("one.bin", "first clean attachment\n"),
                 Multipart::Attachment("two.bin", std::string("payload ") + kMarker + " end\n"),
                 Multipart::Attachment("three.bin", "third clean attachment\n")};
    Queue("M1", mp_.Build());
    // With this address and the return notification on, an infected message gives two notices, one
    // to admin and one to the sender; NotificationAddressEmptyQueuesOnlyTheSenderNotice clears the
    // address to drop the first.
    Set(Key("CLAM"), "Notification Address", "admin@example.net");
    SetDword(Key("CLAM"), "Send return notification", 1);
    Clamscan("CLAM");
  }
  // The admin notice as it reads after Masked; outcome is the sentence that names what was done,
  // and the addresses come from kCommandFile.
  std::string PostmasterNotice(const char* outcome) const {
    return std::string("From: \"Postmaster\" <mailer@example.net>\r\nTo: admin@example.net\r\n") +
           "Subject: Notification - Virus detected in email\r\nMessage-ID: "
           "<GUID.KSD@mail.example.net>\r\n"
           "Date: DATE\r\nX-AVAgent: CLAM\r\n\r\n"
           "Email sent from alice@example.com to [SMTP:bob@example.org],[SMTP:carol@example.org] "
           "contained a "
           "virus.\r\n\r\n" +
           outcome + "\r\n";
  }
  // The sender's notice, with Date after X-AVAgent, unlike the admin notice.
  std::string SenderNotice(const char* outcome) const {
    return std::string("From: \"Postmaster\" <mailer@example.net>\r\nTo: alice@example.com\r\n") +
           "Subject: Warning - Virus detected in email\r\nMessage-ID: "
           "<GUID.KSD@mail.example.net>\r\n"
           "X-AVAgent: CLAM\r\nDate: DATE\r\n\r\n"
           "Our viruschecker detected a virus in your email sent to "
           "[SMTP:bob@example.org],[SMTP:carol@example.org].\r\n\r\n" +
           outcome + "\r\n\r\nPlease check your system for viruses.\r\n";
  }
  // A notice's command file has no AuthenticationStatus, ClientIP or Account lines, and its
  // MessageID is the masked name of the notice itself.
  static std::string CommandFile(const std::string& recipients, const std::string& sender) {
    return "Recipients=" + recipients + "\r\nServer=mx1.example.org\r\nSender=" + sender +
           "\r\nTimeAcquired=1734180000\r\nNextSendTime=1734180000\r\nMessageID=GUID.KSD\r\nStatus="
           "UnDelivered\r\n";
  }
  // Postmaster notice first, then the sender's.
  void ExpectNotices(const char* postmaster, const char* sender) {
    std::vector<Notice> n = Notices();
    ASSERT_EQ(n.size(), 2u);
    // The pair is ordered by its To: line rather than by trusting the sort in Notices.
    if (n[0].message.find("To: admin@") == std::string::npos) std::swap(n[0], n[1]);
    EXPECT_EQ(Masked(n[0].message), PostmasterNotice(postmaster));
    EXPECT_EQ(Masked(n[0].command),
              CommandFile("[SMTP:admin@example.net]", "[SMTP:mailer@example.net]"));
    EXPECT_EQ(Masked(n[1].message), SenderNotice(sender));
    EXPECT_EQ(Masked(n[1].command),
              CommandFile("[SMTP:alice@example.com]", "[SMTP:mailer@example.net]"));
  }

  Multipart mp_;
};

TEST_F(Handling, CleanReplacesTheInfectedPartAndNotifies) {
  // Handling 0: clean.
  Filter("CLAM", 0);
  // An unusual mode is set so that the check below shows the cleaned copy took the original's
  // mode.
  std::filesystem::permissions(MessagePath("M1"), std::filesystem::perms(0640));
  Load();
  std::string result;
  EXPECT_EQ(Run("CLAM", "M1", &result), 0);
  // Returned=[1] is clamscan's exit code; account, sender and IP come from the queued command
  // file.
  EXPECT_EQ(
      result,
      "Alert=[Cleaned] Message=[M1] Connector=[SMTP] Filter=[CLAM] Returned=[1] Account=[PO1] "
      "Sender=[alice@example.com] IPAddress=[192.0.2.10]\n");
  // The first and third attachments unchanged, the replacement in place of the second, every
  // delimiter as it was.
  EXPECT_EQ(kstest::ReadFile(MessagePath("M1")),
            mp_.BuildWith({mp_.parts[0], Replacement(kDefaultNotice), mp_.parts[2]}));
  EXPECT_EQ(std::filesystem::status(MessagePath("M1")).permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(kstest::ReadFile(CommandPath("M1")), kCommandFile);  // left to the MTA
  ExpectNotices("The email was cleaned.", "The email was cleaned.");
  // The first log file opens with a header and a Start line, with "-" for every field that has no
  // value, then one line per action with the alert's fields.
  EXPECT_EQ(Masked(LogText()),
            "Time\tAction\tMessageID\tConnector\tFilter\tResult\tAccount\tSender\tClientIP\r\n"
            "STAMP\tStart\t-\t-\t-\t-\t-\t-\t-\r\n"
            "STAMP\tCleaned\tM1\tSMTP\tCLAM\t1\tPO1\talice@example.com\t192.0.2.10\r\n");
  EXPECT_TRUE(ScratchEmpty());
  // The End line is written only when the library is unloaded, so it is looked for after Unload.
  Unload();
  EXPECT_NE(LogText().find("\tEnd\t-\t-\t-\t-\t-\t-\t-\r\n"), std::string::npos);
}

TEST_F(Handling, DeleteRemovesTheMessageAndKeepsTheCommandFile) {
  // Handling 1: delete.
  Filter("CLAM", 1);
  Load();
  std::string result;
  EXPECT_EQ(Run("CLAM", "M1", &result), 0);
  // rfind with position 0 tests that the result begins with the text.
  EXPECT_EQ(result.rfind("Alert=[Message Deleted] Message=[M1]", 0), 0u) << result;
  EXPECT_FALSE(std::filesystem::exists(MessagePath("M1")));
  // Delete leaves the command file, whereas quarantine moves it too.
  EXPECT_TRUE(std::filesystem::exists(CommandPath("M1")));
  ExpectNotices("The email was deleted.", "The email was deleted.");
  EXPECT_NE(LogText().find("\tDeleted\tM1\tSMTP\tCLAM\t1\tPO1\t"), std::string::npos);
  EXPECT_TRUE(ScratchEmpty());
}

TEST_F(Handling, QuarantineMovesAcrossFileSystems) {
  // /dev/shm is another file system than the test folder on most machines;
  // the move must work either way.
  const std::string quarantine = "/dev/shm/kstest-quarantine-" + std::to_string(getpid());
  // The quarantine mirrors the queue: the message goes to Inbound/MESSAGES and its command file to
  // Inbound.
  std::filesystem::create_directories(quarantine + "/Inbound/MESSAGES");
  Set(Root(), "Quarantine Directory", quarantine);
  Filter("CLAM", 2);
  Load();
  std::string result;
  EXPECT_EQ(Run("CLAM", "M1", &result), 0);
  EXPECT_EQ(result.rfind("Alert=[Message Quarantined] Message=[M1]", 0), 0u) << result;
  EXPECT_FALSE(std::filesystem::exists(MessagePath("M1")));
  EXPECT_FALSE(std::filesystem::exists(CommandPath("M1")));
  // The quarantined message keeps its original bytes.
  EXPECT_EQ(kstest::ReadFile(quarantine + "/Inbound/MESSAGES/M1"), mp_.Build());
  EXPECT_EQ(kstest::ReadFile(quarantine + "/Inbound/M1"), kCommandFile);
  // The sender is told "deleted" even though admin learns the message was quarantined.
  ExpectNotices("The email was quarantined.", "The email was deleted.");

  // A quarantined message of the same name is never replaced: the move fails
  // and is logged, the message stays in the queue.
  Queue("M1", mp_.Build());
  // The call still returns 0 though the move fails.
  EXPECT_EQ(Run("CLAM", "M1"), 0);
  EXPECT_TRUE(std::filesystem::exists(MessagePath("M1")));
  EXPECT_NE(LogText().find(
                "->QuarantineInfectedFile::Could not move message file to quarantine (Error: 183)"),
            std::string::npos);
  std::filesystem::remove_all(quarantine);
}

TEST_F(Handling, QuarantineWithoutFolderDeletes) {
  // With no Quarantine Directory value, handling 2 acts as delete: the message goes, its command
  // file stays.
  Filter("CLAM", 2);
  Load();
  EXPECT_EQ(Run("CLAM", "M1"), 0);
  EXPECT_FALSE(std::filesystem::exists(MessagePath("M1")));
  EXPECT_TRUE(std::filesystem::exists(CommandPath("M1")));
}

TEST_F(Handling, CleanMessagePassesAndOtherHandlingsDoNothing) {
  // A designated initializer keeps the default head and replaces only the parts.
  Queue("M2", Multipart{.parts = {Multipart::Attachment("a.bin", "harmless\n")}}.Build());
  // Each handling runs under its own Load; none of them changes a clean message or writes a
  // result.
  for (int handling : {0, 1, 2, 5}) {
    Filter("CLAM", handling);
    Load();
    std::string result;
    EXPECT_EQ(Run("CLAM", "M2", &result), 1) << handling;
    EXPECT_EQ(result, "untouched");
    Unload();
  }
  // Unknown handling 5 returns 1, as for a clean message.
  Filter("CLAM", 5);  // an unknown handling leaves even an infected message alone
  Load();
  EXPECT_EQ(Run("CLAM", "M1"), 1);
  EXPECT_EQ(kstest::ReadFile(MessagePath("M1")), mp_.Build());
  EXPECT_TRUE(Notices().empty());
  EXPECT_TRUE(ScratchEmpty());
}

TEST_F(Handling, NotificationAddressEmptyQueuesOnlyTheSenderNotice) {
  Set(Key("CLAM"), "Notification Address", "");
  Filter("CLAM", 0);
  Load();
  EXPECT_EQ(Run("CLAM", "M1"), 0);
  const std::vector<Notice> n = Notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(Masked(n[0].message), SenderNotice("The email was cleaned."));
}

// The options file lists account PO1, which the command file names, with Antivirus set to 0; with
// Check Service Access on, neither export scans, changes or logs the infected message.
TEST_F(Handling, AccessSwitchedOffPassesUnlogged) {
  kstest::WriteFile(env_.path("options.txt"), "1\tPO1\tAntivirus\t0\n");
  setenv("KESTRUM_OPTIONS_FILE", env_.path("options.txt").c_str(), 1);
  SetDword(Root() + "\\System", "Check Service Access", 1);
  Filter("CLAM", 0);
  Load();
  EXPECT_EQ(Run("CLAM", "M1"), 1);
  // ProviderExecute returns 0 here: no cleaned copy was left.
  EXPECT_EQ(Run("CLAM", "M1", nullptr, true), 0);
  EXPECT_EQ(kstest::ReadFile(MessagePath("M1")), mp_.Build());
  EXPECT_EQ(LogText(), "");
  EXPECT_TRUE(ScratchEmpty());
  // Unset so later tests in the process do not read this options file.
  unsetenv("KESTRUM_OPTIONS_FILE");
}

TEST_F(Handling, ProviderExecuteCleansWithATaggedResult) {
  Filter("CLAM", 1);  // not read by ProviderExecute
  // The mask names the text before and after the virus name, split at "||": from clamscan's "file:
  // name FOUND" line it takes what lies between ": " and " FOUND", here kVirusName.
  SetDword(Key("CLAM"), "Parse Result Status", 1);
  Set(Key("CLAM"), "Parse Result Mask", ": || FOUND");
  Load();
  std::string result;
  // clamscan writes to the test's stdout, where its FOUND line is looked for below.
  testing::internal::CaptureStdout();
  EXPECT_EQ(Run("CLAM", "M1", &result, true), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  // ProviderExecute reports in tags, the parsed name in AVSTR, and sends no notices.
  EXPECT_EQ(
      result,
      std::string(
          "<AVACTION>Cleaned</AVACTION><AVAGENT>CLAM</AVAGENT><AVRESULT>1</AVRESULT><AVSTR>") +
          kVirusName + "</AVSTR>");
  EXPECT_NE(out.find(std::string(": ") + kVirusName + " FOUND"), std::string::npos) << out;
  EXPECT_EQ(kstest::ReadFile(MessagePath("M1")),
            mp_.BuildWith({mp_.parts[0], Replacement(kDefaultNotice), mp_.parts[2]}));
  EXPECT_TRUE(Notices().empty());
  // The log line ends with a tenth field, the parsed virus name.
  EXPECT_NE(LogText().find(
                std::string("\tCleaned\tM1\tSMTP\tCLAM\t1\tPO1\talice@example.com\t192.0.2.10\t") +
                kVirusName + "\r\n"),
            std::string::npos);
}

// An infected leaf inside a container gives way alone: the HTML body beside
// an infected inline image, the text of a forwarded message beside its
// infected attachment, and every header and delimiter stay byte for byte.
TEST_F(Handling, CleaningReplacesOnlyTheInfectedLeafInsideItsContainer) {
  const std::string bad = Multipart::Attachment("v.bin", std::string("payload ") + kMarker + "\n");
  // The inline image also holds the marker, so two leaves are infected, one in each container.
  const std::string image =
      "Content-Type: image/gif\r\nContent-ID: <a>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      kstest::MimeBase64(std::string("GIF89a ") + kMarker + "\n");
  // Outer multipart O opens a multipart/related R holding the HTML, whose next delimiter leads to
  // the image.
  const std::string before =
      "From: alice@example.com\r\nSubject: fwd\r\nContent-Type: multipart/mixed; boundary=O\r\n\r\n"
      "--O\r\nContent-Type: multipart/related; boundary=R\r\n\r\n--R\r\nContent-Type: text/html; "
      "charset=us-ascii\r\n\r\n<p>see <img src=\"cid:a\"></p>\r\n--R\r\n";
  const std::string middle =
      "--R--\r\n\r\n--O\r\nContent-Type: message/rfc822\r\n\r\nFrom: carol@example.org\r\n"
      "Subject: the file\r\nContent-Type: multipart/mixed; boundary=I\r\n\r\n--I\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n\r\nforwarded text\r\n--I\r\n";
  const std::string after = "--I--\r\n\r\n--O--\r\n";
  Filter("CLAM", 0);
  Queue("L1", before + image + middle + bad + after);
  Load();
  std::string result;
  EXPECT_EQ(Run("CLAM", "L1", &result), 0);
  EXPECT_EQ(result.rfind("Alert=[Cleaned]", 0), 0u) << result;
  // Only the two infected leaves give way; the HTML, the forwarded text, every header and every
  // delimiter remain.
  EXPECT_EQ(kstest::ReadFile(MessagePath("L1")),
            before + Replacement(kDefaultNotice) + middle + Replacement(kDefaultNotice) + after);
  // ProviderExecute alike.
  Queue("L2", before + image + middle + bad + after);
  EXPECT_EQ(Run("CLAM", "L2", &result, true), 1);
  EXPECT_EQ(kstest::ReadFile(MessagePath("L2")),
            before + Replacement(kDefaultNotice) + middle + Replacement(kDefaultNotice) + after);
  // An attachment after a container whose leaves were found is a part of its
  // own.
  const std::string alternative =
      "From: alice@example.com\r\nContent-Type: multipart/mixed; boundary=O\r\n\r\n--O\r\n"
      "Content-Type: multipart/alternative; boundary=A\r\n\r\n--A\r\nContent-Type: "
      "application/octet-stream\r\n\r\nclean leaf\r\n--A\r\nContent-Type: text/html;\r\n\r\n"
      "<p>hi</p>\r\n--A--\r\n--O\r\n";
  Queue("L3", alternative + bad + "--O--\r\n");
  EXPECT_EQ(Run("CLAM", "L3", &result), 0);
  EXPECT_EQ(kstest::ReadFile(MessagePath("L3")),
            alternative + Replacement(kDefaultNotice) + "--O--\r\n");
}

TEST_F(Handling, WholeMessageInfectionUnderCleanIsDeleted) {
  // Scan mode 2: the whole message (0.ATT) goes to the agents of MTAFILTER
  // first; clamscan reads the MIME structure itself.
  SetDword(Key("MTAFILTER"), "Antivirus Scan Mode", 2);
  Set(Filters(), "Processing Order", "CLAM");
  SetDword(Key("CLAM"), "Status", 1);
  // Handling 0, yet the result is deletion, because the whole message is infected.
  Filter("MTAFILTER", 0);
  Load();
  std::string result;
  EXPECT_EQ(Run("MTAFILTER", "M1", &result), 0);
  EXPECT_EQ(result.rfind("Alert=[Message Deleted] Message=[M1]", 0), 0u) << result;
  EXPECT_FALSE(std::filesystem::exists(MessagePath("M1")));
  Unload();

  // ProviderExecute cannot clean it either: it must not be delivered.
  Queue("M1", mp_.Build());
  Load();
  EXPECT_EQ(Run("MTAFILTER", "M1", &result, true), 0);
  EXPECT_FALSE(std::filesystem::exists(MessagePath("M1")));
  EXPECT_NE(LogText().find("\tDeleted\tM1\tSMTP\tMTAFILTER\t"), std::string::npos) << LogText();
  // Neither export logged a cleaning across the two runs.
  EXPECT_EQ(LogText().find("Cleaned"), std::string::npos);
}

TEST_F(Handling, ACleanedCopyThatCannotBeWrittenOrPutInPlaceIsNeverReportedCleaned) {
  // The disk fills while the copy is written (the sixth write: the copy of
  // the whole message, three part files and the file that holds them
  // together come first), or the copy cannot
  // take the message's mode, or the rename fails (a read-only queue): the
  // message is deleted as for a whole-message infection, by both exports.
  struct Case {
    // The operation to fail, which call of it fails (1 is the first after Arm), the errno it gets,
    // and a log line expected after it.
    ksp::fault::Op op;
    int nth;
    int errnum;
    const char* log;
  } cases[] = {
      {ksp::fault::Op::kWrite, 6, ENOSPC,
       "->CleanMessageFile::[CLAM] Could not write the cleaned copy of F0\r\n"},
      {ksp::fault::Op::kChmod, 1, EPERM,
       "->UpdateMessageFile::Could not rename temporary file to actual file. (Error: 5)"},
      {ksp::fault::Op::kRename, 1, EACCES,
       "->UpdateMessageFile::Could not rename temporary file to actual file. (Error: 5)"},
  };
  Filter("CLAM", 0);
  Load();
  for (const bool provider : {false, true}) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      // F0..F2 for FilterExecute, P0..P2 for ProviderExecute; the write case's log line names its
      // message, so F0 there is swapped for the actual name.
      std::string name = (provider ? "P" : "F") + std::to_string(i);
      std::string log = c.log;
      if (const size_t at = log.find("F0"); at != std::string::npos) log.replace(at, 2, name);
      Queue(name, mp_.Build());
      // Armed just for this run and disarmed after it, so that an unfired fault cannot hit the
      // next case.
      ksp::fault::Arm(c.op, c.nth, c.errnum);
      std::string result;
      EXPECT_EQ(Run("CLAM", name, &result, provider), 0) << name;
      ksp::fault::DisarmAll();
      EXPECT_EQ(result.rfind("Alert=[Message Deleted] Message=[" + name + "]", 0), 0u) << result;
      EXPECT_FALSE(std::filesystem::exists(MessagePath(name))) << name;
      const std::string text = LogText();
      EXPECT_NE(text.find(log), std::string::npos) << text;
      EXPECT_NE(text.find("\tDeleted\t" + name + "\t"), std::string::npos) << text;
      EXPECT_TRUE(ScratchEmpty());
    }
  }
  EXPECT_EQ(LogText().find("Cleaned"), std::string::npos);
  // Only FilterExecute sends notices, and none says "cleaned".
  EXPECT_EQ(Notices().size(), 2 * std::size(cases));
  for (const Notice& n : Notices())
    EXPECT_EQ(n.message.find("cleaned"), std::string::npos) << n.message;
}

// A read of the message that fails at any point (the first read, or part way
// through a message larger than one read) is never taken for its end: the
// infected message is never passed, and what stays in the queue is the
// message as it was or its whole cleaned copy, never a copy cut short.
TEST_F(Handling, AReadThatFailsPartWayNeverCutsTheMessageShort) {
  Multipart big = mp_;
  std::string lines;
  // Numbered by the running size so no two lines match, until at least 300000 bytes.
  while (lines.size() < 300000)
    lines += "Quarterly figures, line " + std::to_string(lines.size()) + "\r\n";
  // A large first part, and as large an epilogue after the closing delimiter.
  big.parts.insert(big.parts.begin(), Multipart::TextPart(lines));
  // The same lines follow the close delimiter as an epilogue, which a cleaned copy must keep
  // whole.
  const std::string message = big.Build() + lines;
  // The inserted text part moves the infected attachment to index 2, so parts 0, 1 and 3 stay.
  const std::string cleaned =
      big.BuildWith({big.parts[0], big.parts[1], Replacement(kDefaultNotice), big.parts[3]}) +
      lines;
  Filter("CLAM", 0);
  Load();
  int kept = 0, deleted = 0, cleanedCopies = 0;
  bool fired = true;
  // n picks the failing read: 1, 2, and so on. The loop ends after the first n whose fault stayed
  // pending, i.e. the run made fewer than n reads.
  for (int n = 1; fired; ++n) {
    SCOPED_TRACE("read " + std::to_string(n));
    const std::string name = "R" + std::to_string(n);
    Queue(name, message);
    ksp::fault::Arm(ksp::fault::Op::kRead, n, EIO);
    std::string result;
    const int r = Run("CLAM", name, &result);
    // Read before DisarmAll, which clears what is pending.
    fired = ksp::fault::PendingCount(ksp::fault::Op::kRead) == 0;
    ksp::fault::DisarmAll();
    // Every outcome returns 0: acted on or not scanned, never passed.
    EXPECT_EQ(r, 0) << result;
    if (!std::filesystem::exists(MessagePath(name))) {
      ++deleted;
      continue;
    }
    const std::string now = kstest::ReadFile(MessagePath(name));
    if (now == message) {
      ++kept;
      // An unchanged message must be reported as not scanned.
      EXPECT_EQ(result.rfind("Alert=[Message Not Scanned]", 0), 0u) << result;
    } else {
      ++cleanedCopies;
      // Anything else left in the queue must be the whole cleaned copy; the sizes in the message
      // show how short a cut copy fell.
      EXPECT_EQ(now, cleaned) << now.size() << " bytes of " << cleaned.size();
    }
  }
  std::printf("a failed read at each of the reads: %d kept, %d deleted, %d cleaned\n", kept,
              deleted, cleanedCopies);
  // At least one failed read left the message untouched or deleted it rather than cleaning.
  EXPECT_GT(kept + deleted, 0);
}

TEST_F(Handling, DeleteThatKeepsFailingTellsTheMta) {
  ksp::testclock::SetVirtualSleep(true);  // the six attempts wait on the test clock
  Filter("CLAM", 1);
  Load();
  // One armed failure per attempt, so each of the six unlink attempts fails with EBUSY.
  for (int i = 0; i < 6; ++i) ksp::fault::Arm(ksp::fault::Op::kUnlink, 1, EBUSY);
  const uint64_t before = ksp::MonotonicMs();
  std::string result;
  EXPECT_EQ(Run("CLAM", "M1", &result), 0);
  // Under virtual sleep the waits move MonotonicMs without real time passing; 5000 ms or more
  // means the waits between attempts added up to at least five seconds.
  const uint64_t waited = ksp::MonotonicMs() - before;
  ksp::fault::DisarmAll();
  ksp::testclock::Reset();
  // The result is this error text, not an alert, and the message stays in the queue.
  EXPECT_EQ(result,
            "Could not delete infected file. Make sure no resident scanner is active. File: " +
                MessagePath("M1") + "\n");
  EXPECT_GE(waited, 5000u);
  EXPECT_TRUE(std::filesystem::exists(MessagePath("M1")));
  EXPECT_NE(
      LogText().find(
          "->DeleteInfectedFile::Could not delete infected file. Make sure no resident scanner is "
          "active. File: " +
          MessagePath("M1") + "\r\n (Error: 32)\r\n"),
      std::string::npos)
      << LogText();
}

TEST_F(Handling, CleanAfterAWaitWaitsTheConfiguredTime) {
  ksp::testclock::SetVirtualSleep(true);
  // Handling 3: clean after a wait.
  Filter("CLAM", 3);
  Load();
  uint64_t before = ksp::MonotonicMs();
  EXPECT_EQ(Run("CLAM", "M1"), 0);
  EXPECT_GE(ksp::MonotonicMs() - before, 10000u);  // "Wait Time" absent: 10 s
  Queue("M1", mp_.Build());
  // The second run sets Wait Time to 0.
  SetDword(Key("CLAM"), "Wait Time", 0);
  before = ksp::MonotonicMs();
  const auto real_before = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("CLAM", "M1"), 0);
  // The clocks move by the real time of three clamscan runs, however slow the machine, plus
  // any wait the filter slept; with "Wait Time" 0 there is none.
  const uint64_t moved = ksp::MonotonicMs() - before;
  const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - real_before)
                        .count();
  // One second of slack over the real time spent.
  EXPECT_LT(moved, static_cast<uint64_t>(real) + 1000u);
  ksp::testclock::Reset();
}

TEST_F(Handling, TheLogMovesToANewFileAtMidnight) {
  Filter("CLAM", 0);
  Load();
  EXPECT_EQ(Run("CLAM", "M1"), 0);
  // One day on the test clock, so the next entry falls on the next date.
  ksp::testclock::Advance(24ull * 3600 * 1000);
  Queue("M1", mp_.Build());
  EXPECT_EQ(Run("CLAM", "M1"), 0);
  ksp::testclock::Reset();
  std::vector<std::string> days;
  for (const auto& e : std::filesystem::directory_iterator(env_.path("log")))
    days.push_back(e.path().string());
  // Sorting by name is expected to put the first day's file first.
  std::sort(days.begin(), days.end());
  ASSERT_EQ(days.size(), 2u);
  const std::string header =
      "Time\tAction\tMessageID\tConnector\tFilter\tResult\tAccount\tSender\tClientIP\r\n"
      "STAMP\tStart\t-\t-\t-\t-\t-\t-\t-\r\n";
  const std::string entry =
      "STAMP\tCleaned\tM1\tSMTP\tCLAM\t1\tPO1\talice@example.com\t192.0.2.10\r\n";
  // The first day's file ends with End, written when the log moved on; the second has none, since
  // the library is still loaded.
  EXPECT_EQ(Masked(kstest::ReadFile(days[0])),
            header + entry + "STAMP\tEnd\t-\t-\t-\t-\t-\t-\t-\r\n");
  EXPECT_EQ(Masked(kstest::ReadFile(days[1])), header + entry);
}

TEST_F(Handling, ConsoleModesPrintTheEntries) {
  Filter("CLAM", 0);
  // Mode 2 prints each entry to stdout, the stamp followed by a blank, with no header.
  SetDword(Filters(), "Activity Log Enabled", 2);
  Load();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Run("CLAM", "M1"), 0);
  // (clamscan's own lines share the console.)
  EXPECT_NE(Masked(testing::internal::GetCapturedStdout())
                .find("\nSTAMP Cleaned\tM1\tSMTP\tCLAM\t1\tPO1\talice@example.com\t192.0.2.10\n"),
            std::string::npos);
  Queue("M1", mp_.Build());
  // Mode 3 prints to stderr without a stamp.
  SetDword(Filters(), "Activity Log Enabled", 3);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run("CLAM", "M1"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cleaned\tM1\tSMTP\tCLAM\t1\tPO1\talice@example.com\t192.0.2.10\n");
  // Neither console mode leaves a non-empty log folder.
  EXPECT_FALSE(std::filesystem::exists(env_.path("log")) &&
               !std::filesystem::is_empty(env_.path("log")));
}

// Message forms other than multipart, with the marker plug-in as the agent.
class Forms : public AvscanTest {
 protected:
  // The marker plug-in avplugin.so under cleaning, with "Removed." as its notice text.
  void SetUp() override {
    AvscanTest::SetUp();
    Filter("PLUG", 0);
    Plugin("PLUG", "avplugin.so");
    Set(Key("PLUG"), "Antivirus Notification Message", "Removed.");
  }
  // The data lines of a uuencoded block, without begin and end, each ended by CR LF; the length
  // character is 32 plus the line's byte count, e.g. 45 gives 'M'.
  static std::string Uu(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 45) {
      const std::string chunk = bytes.substr(i, 45);
      out += static_cast<char>(32 + chunk.size());
      for (size_t k = 0; k < chunk.size(); k += 3) {
        unsigned char b[3] = {0, 0, 0};
        for (size_t j = 0; j < 3 && k + j < chunk.size(); ++j)
          b[j] = static_cast<unsigned char>(chunk[k + j]);
        const unsigned v[4] = {
            static_cast<unsigned>(b[0] >> 2), static_cast<unsigned>((b[0] & 3) << 4 | b[1] >> 4),
            static_cast<unsigned>((b[1] & 15) << 2 | b[2] >> 6), static_cast<unsigned>(b[2] & 63)};
        for (unsigned c : v) out += static_cast<char>(c ? c + 32 : '`');
      }
      out += "\r\n";
    }
    return out + "`\r\n";
  }
};

TEST_F(Forms, InfectedApplicationBodyKeepsOnlyTheOtherHeaders) {
  const std::string head = "From: a@example.com\r\nSubject: zip\r\n";
  // The whole body is the attachment: cleaning drops Content-Type, Content-Transfer-Encoding and
  // the folded Content-Disposition, keeps X-Tail, and appends the replacement part.
  Queue("A1",
        head +
            "Content-Type: "
            "application/octet-stream;\r\n\tname=\"x.bin\"\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment;\r\n filename=\"x.bin\"\r\nX-Tail: kept\r\n\r\n" +
            kstest::MimeBase64(std::string("zz ") + kMarker));
  Load();
  EXPECT_EQ(Run("PLUG", "A1"), 0);
  EXPECT_EQ(kstest::ReadFile(MessagePath("A1")),
            head + "X-Tail: kept\r\n" + Replacement("Removed."));
}

TEST_F(Forms, InlineBlocksInfectedOnesReplacedCleanOnesKept) {
  const std::string clean = "begin 644 clean.txt\r\n" + Uu("harmless text") + "end\r\n";
  const std::string bad = "begin 644 bad.exe\r\n" + Uu(std::string("MZ ") + kMarker) + "end\r\n";
  // Only the infected block becomes the notice text; the clean block, the text between and the
  // "Begin forwarded message:" line stay as they were.
  const std::string body = "Hello,\r\nBegin forwarded message:\r\nmore text\r\n" + clean +
                           "between\r\n" + bad + "bye\r\n";
  Queue("U1", "From: a@example.com\r\nSubject: uu\r\n\r\n" + body);
  Load();
  EXPECT_EQ(Run("PLUG", "U1"), 0);
  // Inline, the notice stands alone, followed by a blank line, without Replacement's headers.
  EXPECT_EQ(kstest::ReadFile(MessagePath("U1")),
            "From: a@example.com\r\nSubject: uu\r\n\r\nHello,\r\nBegin forwarded message:\r\nmore "
            "text\r\n" +
                clean + "between\r\nRemoved.\r\n\r\nbye\r\n");
  // Under delete the inline block is found too.
  Queue("U2", "Subject: uu\r\n\r\n" + bad);
  // Handling is read on each call, so the change made after Load applies to the next Run.
  SetDword(Key("PLUG"), "Message Handling", 1);
  EXPECT_EQ(Run("PLUG", "U2"), 0);
  EXPECT_FALSE(std::filesystem::exists(MessagePath("U2")));
}

TEST_F(Forms, ThirtyTwoBitFlavourUsesItsOwnRegistryViewAndStatus) {
  Set(Key("PLUG"), "Notification Address", "admin@example.net");
  Queue("B1", Multipart{.parts = {Multipart::Attachment("b.bin", kMarker)}}.Build());
  // The 32-bit flavour writes "Undelivered" in a notice's command file, where the 64-bit one
  // writes "UnDelivered".
  Load("lib");
  EXPECT_EQ(Run("PLUG", "B1"), 0);
  const std::vector<Notice> n = Notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_NE(n[0].command.find("\r\nStatus=Undelivered\r\n"), std::string::npos) << n[0].command;
}

TEST_F(Forms, ASubfolderInTheScratchFolderIsLoggedAndLeft) {
  ksp::testclock::SetVirtualSleep(true);
  // A folder inside the message's scratch folder, which the cleanup cannot delete.
  std::filesystem::create_directories(scratch_ + "/S1/sub");
  Queue("S1", Multipart{.parts = {Multipart::Attachment("b.bin", "clean")}}.Build());
  Load();
  // The clean message still passes.
  EXPECT_EQ(Run("PLUG", "S1"), 1);
  ksp::testclock::Reset();
  const std::string log = LogText();
  EXPECT_NE(log.find("->DeleteFiles::[PLUG] Could not delete file " + scratch_ +
                     "/S1/sub (Error: 5)\r\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("->CleanupScratchArea:: [PLUG] Could not remove directory " + scratch_ +
                     "/S1 (Error: 145)\r\n"),
            std::string::npos)
      << log;
  // The part file itself was removed although its folder stays.
  EXPECT_FALSE(std::filesystem::exists(scratch_ + "/S1/1.ATT"));
}

// Messages built to slip an infected attachment past the walk, each of which
// clamscan must be shown in a form it decodes.
class Evasions : public AvscanTest {
 protected:
  static constexpr char kHashed[] = "bytes known only by their hash\n";
  void SetUp() override {
    AvscanTest::SetUp();
    // A hash signature of kHashed: it matches only the exact attachment bytes.
    const std::string sample = env_.path("hashed.bin");
    kstest::WriteFile(sample, kHashed);
    // sigtool --md5 prints a hash-signature line for the file; the database folder then holds the
    // .ndb and this .hdb.
    const std::string hdb = DatabaseDir() + "/kstest.hdb";
    ASSERT_EQ(std::system(("sigtool --md5 '" + sample + "' > '" + hdb + "'").c_str()), 0);
    Filter("CLAM", 1);
    Set(Key("CLAM"), "Antivirus Agent", "clamscan");
    Set(Key("CLAM"), "Antivirus Parameters",
        "[AGENT] --no-summary -d \"" + DatabaseDir() + "\" [FILENAME]");
    SetDword(Key("CLAM"), "Exit Code Enabled", 1);
    Set(Key("CLAM"), "Exit Codes", "1");
    SetDword(Key("CLAM"), "Exit Codes Error Inclusive", 1);
  }
  // Removed so other suites sharing the database folder never load it.
  void TearDown() override {
    std::filesystem::remove(DatabaseDir() + "/kstest.hdb");
    AvscanTest::TearDown();
  }
};

TEST_F(Evasions, EveryFormIsFoundByClamscan) {
  const std::string head =
      "From: alice@example.com\r\nTo: bob@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n";
  // The base64 of the marker payload, written into parts by hand below.
  const std::string b64 = kstest::MimeBase64(std::string("payload ") + kMarker + " end\n");
  const std::string attachment =
      Multipart::Attachment("v.bin", std::string("payload ") + kMarker + " end\n");
  const std::string text =
      "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\nhi\r\n";
  // A header folded into 1000 continuation lines of a tab, 70 characters and CR LF: 73000 bytes,
  // past 64 KiB (65536).
  std::string pad = "X-Pad: start\r\n";
  for (int i = 0; i < 1000; ++i) pad += "\t" + std::string(70, 'p') + "\r\n";
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"part header over 64 KiB",
       head + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" + text + "--B\r\n" +
           pad +
           "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           b64 + "--B--\r\n"},
      {"boundary in the subject",
       "Subject: re: boundary=\"FAKE\"\r\nFrom: alice@example.com\r\nContent-Type: "
       "multipart/mixed; boundary=\"REAL\"\r\n"
       "\r\n--REAL\r\n" +
           attachment + "--REAL--\r\n"},
      {"a parameter ending in boundary", head +
                                             "Content-Type: multipart/mixed; xboundary=\"FAKE\"; "
                                             "boundary=\"REAL\"\r\n\r\n--REAL\r\n" +
                                             attachment + "--REAL--\r\n"},
      {"unquoted boundary before a parameter",
       head + "Content-Type: multipart/mixed; boundary=UQ; foo=bar\r\n\r\n--UQ\r\n" + attachment +
           "--UQ--\r\n"},
      {"boundary the walk cannot read",
       head + "Content-Type: multipart/mixed; boundary*0=\"R\"\r\n\r\n--R\r\n" + attachment +
           "--R--\r\n"},
      {"nested multipart",
       head + "Content-Type: multipart/alternative; boundary=\"O\"\r\n\r\n--O\r\n" + text +
           "--O\r\nContent-Type: multipart/mixed; boundary=\"I\"\r\n\r\n--I\r\n" + attachment +
           "--I--\r\n\r\n--O--\r\n"},
      {"message/rfc822 part",
       head + "Content-Type: multipart/mixed; boundary=\"O\"\r\n\r\n--O\r\n" + text +
           "--O\r\nContent-Type: message/rfc822\r\n\r\nContent-Type: multipart/mixed; "
           "boundary=\"I\"\r\n\r\n--I\r\n" +
           attachment + "--I--\r\n\r\n--O--\r\n"},
      {"7bit part after a base64 part",
       head + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" +
           Multipart::Attachment("a.bin", "clean\n") +
           "--B\r\nContent-Type: application/octet-stream\r\n\r\npayload " + kMarker +
           " end\r\n--B--\r\n"},
      {"CR LF message with an unquoted boundary (hash signature)",
       head + "Content-Type: multipart/mixed; boundary=HB\r\n\r\n--HB\r\n" +
           Multipart::Attachment("h.bin", kHashed) + "--HB--\r\n\r\nepilogue\r\n"},
  };
  Load();
  // E0, E1, ... so each case has its own files.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "E" + std::to_string(i);
    Queue(name, cases[i].message);
    std::string result;
    EXPECT_EQ(Run("CLAM", name, &result), 0) << cases[i].name;
    EXPECT_FALSE(std::filesystem::exists(MessagePath(name))) << cases[i].name;
  }
  EXPECT_TRUE(ScratchEmpty());
}

// Drops every CR, so CR LF becomes LF and a lone CR disappears.
std::string LfOnly(std::string s) {
  std::string out;
  for (char ch : s)
    if (ch != '\r') out.push_back(ch);
  return out;
}

// Header, delimiter, encoding and line-end forms that once carried an
// infected attachment past the walk although clamscan finds it in the raw
// message; with a plain control that must be caught and a clean one that must
// pass untouched.
TEST_F(Evasions, HeaderDelimiterEncodingAndLineEndFormsAreCaught) {
  const std::string head =
      "From: alice@example.com\r\nTo: bob@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n";
  const std::string payload = std::string("payload ") + kMarker + " end\n";
  const std::string b64 = kstest::MimeBase64(payload);
  const std::string attachment = Multipart::Attachment("v.bin", payload);
  const std::string decoy = "--FAKE\r\nContent-Type: text/plain\r\n\r\ndecoy\r\n--FAKE--\r\n";
  const std::string text = "Content-Type: text/plain;\r\n\tcharset=us-ascii\r\n\r\nhi\r\n";
  const std::string octet = "Content-Type: application/octet-stream; name=\"v.bin\"\r\n";
  // The boundary is always quoted, and the close delimiter follows the parts.
  auto mixed = [&](const std::string& boundary, const std::string& parts) {
    return head + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n" + parts +
           "--" + boundary + "--\r\n";
  };
  // The text part's trailing delimiter and the octet part's header lines end in lone CRs; "\r\r"
  // ends that part's header block.
  std::string lone = mixed(
      "B", "--B\r\n" + text + "--B\r" + octet + "Content-Transfer-Encoding: base64\r\r" + b64);
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"plain control", mixed("B", "--B\r\n" + text + "--B\r\n" + attachment)},
      {"two Content-Types, a decoy in the preamble",
       head +
           "Content-Type: multipart/mixed; boundary=\"REAL\"\r\nContent-Type: multipart/mixed; "
           "boundary=\"FAKE\"\r\n\r\n" +
           decoy + "--REAL\r\n" + attachment + "--REAL--\r\n"},
      {"a line that is no header before a second Content-Type",
       head +
           "Content-Type: multipart/mixed; boundary=\"REAL\"\r\nno header here\r\nContent-Type: "
           "multipart/mixed; boundary=\"FAKE\"\r\n\r\n" +
           decoy + "--REAL\r\n" + attachment + "--REAL--\r\n"},
      {"a body line that only begins with the delimiter",
       mixed("(:)",
             "--(:)\r\n" + octet + "Content-Transfer-Encoding: base64\r\n\r\n--(:).\r\n" + b64)},
      {"text/plain body in base64", head +
                                        "Content-Type: text/plain; charset=us-ascii\r\n"
                                        "Content-Transfer-Encoding: base64\r\n\r\n" +
                                        b64},
      {"image/gif body in base64",
       head + "Content-Type: image/gif\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64},
      {"message/rfc822 body holding a multipart",
       head + "Content-Type: message/rfc822\r\n\r\n" +
           mixed("I", "--I\r\n" + text + "--I\r\n" + attachment)},
      {"a comment before the type",
       head + "Content-Type: (comment) multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" +
           attachment + "--B--\r\n"},
      {"folded transfer encoding",
       mixed("B", "--B\r\n" + octet + "Content-Transfer-Encoding:\r\n base64\r\n\r\n" + b64)},
      {"a comment before the transfer encoding",
       mixed("B", "--B\r\n" + octet + "Content-Transfer-Encoding: (c) base64\r\n\r\n" + b64)},
      {"base64, then a second 7bit transfer encoding",
       mixed("B", "--B\r\n" + octet +
                      "Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: "
                      "7bit\r\n\r\n" +
                      b64)},
      {"LF-only text part with a base64 file",
       LfOnly(mixed("B",
                    "--B\r\nContent-Type: text/plain;\r\n\tname=\"v.txt\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" +
                        b64))},
      {"CR LF text part with a base64 file",
       mixed("B",
             "--B\r\nContent-Type: text/plain;\r\n\tname=\"v.txt\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
                 b64)},
      {"uuencoded block in a text part",
       mixed("B", "--B\r\nContent-Type: text/plain;\r\n\tcharset=us-ascii\r\n\r\nsee:\r\n" +
                      UUEncoded("v.bin", payload, "\r\n"))},
      {"uuencoded block in an LF-only text part",
       LfOnly(mixed("B", "--B\r\nContent-Type: text/plain;\r\n\tcharset=us-ascii\r\n\r\nsee:\r\n" +
                             UUEncoded("v.bin", payload, "\r\n")))},
      {"lone CR line ends in a CR LF message", lone},
      // Found by the differential test.
      {"image/gif body, 7bit", head + "Content-Type: image/gif; name=\"v.gif\"\r\n\r\n" + payload},
      {"text body with a file name, an attachment, 7bit",
       head +
           "Content-Type: text/plain;\r\n\tname=\"v.txt\"\r\nContent-Disposition: attachment; "
           "filename=\"v.bin\"\r\n\r\n" +
           payload},
      {"7bit, then a second base64 transfer encoding",
       mixed("B", "--B\r\n" + octet +
                      "Content-Transfer-Encoding: 7bit\r\nContent-Transfer-Encoding: "
                      "base64\r\n\r\n" +
                      b64)},
      {"LF-only message/rfc822 part holding a multipart",
       LfOnly(mixed(
           "O", "--O\r\n" + text + "--O\r\nContent-Type: message/rfc822\r\n\r\n" +
                    "From: carol@example.org\r\n" +
                    mixed("I", "--I\r\n" + text + "--I\r\n" + attachment).substr(head.size())))},
      {"nested multipart with folded and commented headers",
       mixed("O",
             "--O\r\nContent-Type:\tmultipart/mixed;\r\n\tboundary=I\r\n\r\n--I\r\n"
             "content-type:\r\n (c) IMAGE/GIF;\r\n name=\"v.bin\"\r\n"
             "Content-Transfer-Encoding:(c) base64\r\n\r\n" +
                 b64 + "--I--\r\n")},
  };
  Load();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "F" + std::to_string(i);
    Queue(name, cases[i].message);
    EXPECT_EQ(Run("CLAM", name), 0) << cases[i].name;
    EXPECT_FALSE(std::filesystem::exists(MessagePath(name))) << cases[i].name;
  }
  // The same forms without the payload pass byte for byte, cleaning or not.
  Filter("CLAM", 0);
  // Text after the close delimiter on the same line; the message must pass byte for byte.
  const std::string clean = mixed("(:)", "--(:)\r\n" + text + "--(:)\r\n" +
                                             Multipart::Attachment("c.bin", "clean bytes\n") +
                                             "--(:)--</BODY></HTML>\r\n");
  Queue("C1", clean);
  EXPECT_EQ(Run("CLAM", "C1"), 1);
  EXPECT_EQ(kstest::ReadFile(MessagePath("C1")), clean);
  EXPECT_TRUE(ScratchEmpty());
}

// Forms that mail readers decode, each with a clean text part beside the
// infected one: under cleaning the infected part alone gives way, which shows
// that the walk itself found it (the whole message would only be deleted).
TEST_F(Evasions, ReaderFormsAreCleanedPartByPart) {
  // A signature that holds an "=", for the quoted-printable form.
  const std::string eqMarker = "KSTEST-EQ=MARK-7f3a9c";
  // Written into the shared database folder and removed once the cases are done.
  kstest::WriteFile(DatabaseDir() + "/kstest-eq.ndb", "KsTest.Eq:0:*:" + Hex(eqMarker) + "\n");
  const std::string head =
      "From: alice@example.com\r\nTo: bob@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n";
  const std::string payload = std::string("payload ") + kMarker + " end\n";
  const std::string b64 = kstest::MimeBase64(payload);
  const std::string text = "Content-Type: text/plain;\r\n\tcharset=us-ascii\r\n\r\nkeep me\r\n";
  const std::string octet = "Content-Type: application/octet-stream; name=\"v.bin\"\r\n";
  const std::string attachment = Multipart::Attachment("v.bin", payload);
  // An "=" after the first base64 character.
  const std::string stray = b64.substr(0, 1) + "=" + b64.substr(1);
  // A 300-character boundary; the decoy delimiter uses only its first 250 characters.
  const std::string longB(300, 'L');
  // A forwarded message with its own multipart, put in a digest part that has no headers, for
  // which RFC 2046 makes message/rfc822 the default type.
  const std::string inner =
      "From: carol@example.org\r\nSubject: fwd\r\n"
      "Content-Type: multipart/mixed; boundary=\"I\"\r\n\r\n--I\r\n" +
      text + "--I\r\n";
  // The message is before + infected + after; the expected cleaned copy is before + Replacement +
  // after.
  struct Case {
    const char* name;
    std::string before, infected, after;  // the infected part gives way
  } cases[] = {
      {"a line beginning with ':' before the type",
       head + ":x\r\n:: y\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" + text +
           "--B\r\n",
       attachment, "--B--\r\n"},
      {"a 'From ' line inside the header block",
       head + "From someone\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" +
           text + "--B\r\n",
       attachment, "--B--\r\n"},
      {"a ':' line before a part's transfer encoding",
       head + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" + text + "--B\r\n",
       octet + ":x\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64, "--B--\r\n"},
      {"a boundary longer than 250 characters, a decoy cut short",
       head + "Content-Type: multipart/mixed; boundary=\"" + longB + "\"\r\n\r\n--" +
           longB.substr(0, 250) + "\r\n\r\n--" + longB + "\r\n" + text + "--" + longB + "\r\n",
       attachment, "--" + longB + "--\r\n"},
      {"a boundary in RFC 2231 sections, one of them encoded",
       head +
           "Content-Type: multipart/mixed; "
           "boundary*0=\"ab\";\r\n\tboundary*1*=c%64\r\n\r\n--ab\r\n" +
           text + "--abcd\r\n" + text + "--abcd\r\n",
       attachment, "--abcd--\r\n"},
      {"a stray '=' inside base64",
       head + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" + text + "--B\r\n",
       octet + "Content-Transfer-Encoding: base64\r\n\r\n" + stray, "--B--\r\n"},
      {"an '=' that quoted-printable keeps",
       head + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" + text + "--B\r\n",
       octet + "Content-Transfer-Encoding: quoted-printable\r\n\r\npayload " + eqMarker +
           " end\r\n",
       "--B--\r\n"},
      {"uuencode named 'uue', text before 'begin'",
       head + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" + text + "--B\r\n",
       octet + "Content-Transfer-Encoding: UUE\r\n\r\nsee:\r\n" +
           UUEncoded("v.bin", payload, "\r\n"),
       "--B--\r\n"},
      {"a digest part without a type",
       head + "Content-Type: multipart/digest; boundary=\"D\"\r\n\r\n--D\r\n\r\n" + inner,
       attachment, "--I--\r\n--D--\r\n"},
  };
  Filter("CLAM", 0);
  Load();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string name = "R" + std::to_string(i);
    Queue(name, c.before + c.infected + c.after);
    std::string result;
    EXPECT_EQ(Run("CLAM", name, &result), 0) << c.name;
    // find rather than a prefix check, since only a cleaning is required here.
    EXPECT_NE(result.find("Alert=[Cleaned]"), std::string::npos) << c.name << ": " << result;
    EXPECT_EQ(kstest::ReadFile(MessagePath(name)), c.before + Replacement(kDefaultNotice) + c.after)
        << c.name;
  }
  std::filesystem::remove(DatabaseDir() + "/kstest-eq.ndb");
  EXPECT_TRUE(ScratchEmpty());
}

// Content the walk does not hand over by design, which clamscan reads in the
// raw message: the whole message is judged, and such a message is infected as
// a whole (deleted, never cleaned), under every handling and ProviderExecute.
TEST_F(Evasions, WhatOnlyTheScannerReadsIsJudgedWithTheWhole) {
  const std::string head =
      "From: alice@example.com\r\nTo: bob@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n";
  const std::string payload = std::string("payload ") + kMarker + " end\n";
  const std::string b64 = kstest::MimeBase64(payload);
  const std::string text = "Content-Type: text/plain;\r\n\tcharset=us-ascii\r\n\r\n";
  const std::string clean = Multipart::Attachment("c.bin", "clean bytes\n");
  // Every case but the HTML one uses this multipart with boundary B.
  auto mixed = [&](const std::string& parts) {
    return head + "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n" + parts + "--B--\r\n";
  };
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"uuencode in the preamble", mixed(UUEncoded("v.bin", payload, "\r\n") + "--B\r\n" + clean)},
      {"the payload in clear in a text part",
       mixed("--B\r\n" + text + payload + "--B\r\n" + clean)},
      {"uuencode with mode 000 in a text part",
       mixed("--B\r\n" + text + UUEncoded("v.bin", payload, "\r\n").replace(6, 3, "000") +
             "--B\r\n" + clean)},
      {"base64 under an unknown name", mixed("--B\r\n" + clean +
                                             "--B\r\nContent-Type: application/octet-stream\r\n"
                                             "Content-Transfer-Encoding: base-64\r\n\r\n" +
                                             b64)},
      {"an HTML script in clear",
       head + "Content-Type: text/html\r\n\r\n<script>" + payload + "</script>\r\n"},
  };
  Load();
  // Delete, then cleaning: both must delete the whole message.
  for (int handling : {1, 0}) {
    Filter("CLAM", handling);
    for (size_t i = 0; i < std::size(cases); ++i) {
      // Handling and index, e.g. W03.
      const std::string name = "W" + std::to_string(handling) + std::to_string(i);
      Queue(name, cases[i].message);
      std::string result;
      EXPECT_EQ(Run("CLAM", name, &result), 0) << cases[i].name;
      EXPECT_EQ(result.rfind("Alert=[Message Deleted]", 0), 0u) << cases[i].name << result;
      EXPECT_FALSE(std::filesystem::exists(MessagePath(name))) << cases[i].name;
    }
  }
  // ProviderExecute on the preamble case deletes too and logs no cleaning.
  Queue("P1", cases[0].message);
  EXPECT_EQ(Run("CLAM", "P1", nullptr, true), 0);
  EXPECT_FALSE(std::filesystem::exists(MessagePath("P1")));
  EXPECT_EQ(LogText().find("Cleaned"), std::string::npos) << LogText();
  EXPECT_TRUE(ScratchEmpty());
}

// Forms deeper than clamscan reads mail (about 17 levels), which the walk
// must follow itself: message parts under any transfer encoding token,
// delimiter lines longer than a line piece, a part whose types disagree on a
// container. The infected variant is caught under delete and cleaning, its
// clean twin passes byte for byte. A message nested deeper than the walk
// follows is infected as a whole.
TEST_F(Evasions, FormsDeeperThanTheScannerReadsAreCaught) {
  const std::string head =
      "From: alice@example.com\r\nTo: bob@example.org\r\nSubject: test\r\nMIME-Version: 1.0\r\n";
  const std::string text = "Content-Type: text/plain;\r\n\tcharset=us-ascii\r\n\r\nkeep me\r\n";
  auto attachment = [](bool infected) {
    return Multipart::Attachment("v.bin", infected ? std::string("payload ") + kMarker + " end\n"
                                                   : std::string("clean bytes\n"));
  };
  // Wraps m in depth multipart layers; the loop counts down, so D1 ends up outermost.
  auto deep = [](std::string m, int depth) {
    for (int i = depth; i >= 1; --i) {
      const std::string b = "D" + std::to_string(i);
      m = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + m +
          "--" + b + "--\r\n";
    }
    return m;
  };
  // A multipart of a text and the attachment, delimited by open + pad.
  auto entity = [&](bool infected, const std::string& boundary, const std::string& pad) {
    return "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary +
           pad + "\r\n" + text + "--" + boundary + pad + "\r\n" + attachment(infected) + "--" +
           boundary + "--" + pad + "\r\n";
  };
  // Escapes only "=" as =3D and leaves every other byte as it is, so the decoded part equals the
  // input.
  auto quotedPrintable = [](const std::string& m) {
    std::string out;
    for (char c : m) out += c == '=' ? std::string("=3D") : std::string(1, c);
    return out;
  };
  // A forwarded message 20 levels deep inside, under a transfer encoding.
  auto forwarded = [&](bool infected, const std::string& cte) {
    std::string inner =
        "From: carol@example.org\r\nSubject: fwd\r\n" + deep(entity(infected, "I", ""), 20);
    if (cte == "base64") inner = kstest::MimeBase64(inner);
    if (cte == "quoted-printable") inner = quotedPrintable(inner);
    return head + "Content-Type: multipart/mixed; boundary=\"O\"\r\n\r\n--O\r\n" + text +
           "--O\r\nContent-Type: message/rfc822\r\nContent-Transfer-Encoding: " + cte + "\r\n\r\n" +
           inner + "--O--\r\n";
  };
  const std::string longB(2100, 'L'), pad(2100, ' ');
  // Removes every LF, leaving lone CRs as line ends.
  auto crOnly = [](std::string m) {
    std::erase(m, '\n');
    return m;
  };
  const struct {
    const char* name;
    std::function<std::string(bool)> message;
  } cases[] = {
      {"a quoted-printable message part", [&](bool i) { return forwarded(i, "quoted-printable"); }},
      {"a base64 message part", [&](bool i) { return forwarded(i, "base64"); }},
      {"a message part under an unknown token", [&](bool i) { return forwarded(i, "x-unknown"); }},
      {"a message part under a misspelt token", [&](bool i) { return forwarded(i, "7-bit"); }},
      {"a boundary longer than a line piece, 20 levels deep",
       [&](bool i) { return head + deep(entity(i, longB, ""), 20); }},
      {"transport padding longer than a line piece, 20 levels deep",
       [&](bool i) { return head + deep(entity(i, "P", pad), 20); }},
      {"a boundary longer than a line piece, lone CRs",
       [&](bool i) { return crOnly(head + entity(i, longB, "")); }},
      {"transport padding longer than a line piece, lone CRs",
       [&](bool i) { return crOnly(head + entity(i, "P", pad)); }},
      {"a part whose types disagree on a container, 20 levels deep",
       [&](bool i) {
         // The part declares application/octet-stream and then, in the same header block, the
         // multipart Content-Type of entity.
         return head + deep("Content-Type: multipart/mixed; boundary=\"C\"\r\n\r\n--C\r\n" + text +
                                "--C\r\nContent-Type: application/octet-stream\r\n" +
                                entity(i, "I", "") + "--C--\r\n",
                            20);
       }},
  };
  Load();
  for (size_t k = 0; k < std::size(cases); ++k) {
    // Both variants are built once per case.
    const std::string infected = cases[k].message(true), clean = cases[k].message(false);
    for (int handling : {1, 0}) {
      Filter("CLAM", handling);
      const std::string name = "D" + std::to_string(handling) + "_" + std::to_string(k);
      Queue(name, infected);
      EXPECT_EQ(Run("CLAM", name), 0) << cases[k].name << ", handling " << handling;
      const std::string left = kstest::ReadFile(MessagePath(name));
      // Whatever either handling leaves in the queue must not hold the payload's base64.
      EXPECT_EQ(left.find(kstest::MimeBase64(std::string("payload ") + kMarker + " end\n")),
                std::string::npos)
          << cases[k].name << ", handling " << handling;
    }
    Filter("CLAM", 0);
    const std::string name = "DC" + std::to_string(k);
    Queue(name, clean);
    // Under cleaning the clean twin passes, unchanged.
    EXPECT_EQ(Run("CLAM", name), 1) << cases[k].name;
    EXPECT_TRUE(kstest::ReadFile(MessagePath(name)) == clean) << cases[k].name << " changed";
  }
  // Past the nesting the walk follows (as deep as mail readers go), the
  // message is infected as a whole whatever the scanner says: deleted under
  // every handling and by ProviderExecute, with a log line that says why.
  const std::string tooDeep = head + deep(entity(true, "I", ""), 1100);
  for (int handling : {1, 0}) {
    Filter("CLAM", handling);
    const std::string name = "T" + std::to_string(handling);
    Queue(name, tooDeep);
    std::string result;
    EXPECT_EQ(Run("CLAM", name, &result), 0) << handling;
    EXPECT_EQ(result.rfind("Alert=[Message Deleted]", 0), 0u) << result;
    EXPECT_FALSE(std::filesystem::exists(MessagePath(name))) << handling;
  }
  Queue("TP", tooDeep);
  EXPECT_EQ(Run("CLAM", "TP", nullptr, true), 0);
  EXPECT_FALSE(std::filesystem::exists(MessagePath("TP")));
  // The log line gives the reason.
  EXPECT_NE(LogText().find("cannot follow to its end"), std::string::npos) << LogText();
  EXPECT_TRUE(ScratchEmpty());
}

// An infected part behind a boundary the walk cannot read: the cleaned copy is
// not left multipart with no part in it.
TEST_F(Evasions, CleaningAMessageWithAnUnreadBoundaryRewritesItsContentHeaders) {
  Filter("CLAM", 0);
  const std::string head = "From: alice@example.com\r\nSubject: test\r\n";
  // boundary*x is not a form the walk reads as the boundary.
  const std::string message = head +
                              "Content-Type: multipart/mixed; boundary*x=\"R\"\r\n"
                              "Content-Transfer-Encoding: 7bit\r\n\r\n--R\r\n" +
                              Multipart::Attachment("v.bin", std::string(kMarker) + "\n") +
                              "--R--\r\n";
  Queue("W1", message);
  Load();
  std::string result;
  EXPECT_EQ(Run("CLAM", "W1", &result), 0);
  EXPECT_NE(result.find("Alert=[Cleaned]"), std::string::npos) << result;
  // The cleaned copy drops the multipart Content-Type and the transfer encoding, so it is not left
  // a multipart with no parts.
  EXPECT_EQ(kstest::ReadFile(MessagePath("W1")), head + Replacement(kDefaultNotice));
}

TEST_F(AvscanTest, PlainMessagePassesWithoutTrace) {
  // No attachment at all.
  Queue("P1", "From: a@example.com\r\nSubject: hi\r\n\r\nJust text.\r\n");
  Filter("CLAM", 0);
  Clamscan("CLAM");
  Load();
  std::string result;
  EXPECT_EQ(Run("CLAM", "P1", &result), 1);
  EXPECT_EQ(result, "untouched");
  EXPECT_TRUE(ScratchEmpty());
  // Not even the log's header and Start line are written.
  EXPECT_EQ(LogText(), "");
}

TEST_F(AvscanTest, NamesThatAreNotSingleComponentsAreRefused) {
  Filter("CLAM", 0);
  Clamscan("CLAM");
  Load();
  // ".." and names with a slash or backslash are not single components, nor is the empty name.
  for (const char* bad : {"..", "a/b", "a\\b", ""}) {
    char result[1024] = "untouched";
    // A refused message or filter name makes FilterExecute return 1, as a pass.
    EXPECT_EQ(filterExecute_("CLAM", bad, "SMTP", result), 1) << bad;
    EXPECT_EQ(filterExecute_(bad, "M1", "SMTP", result), 1) << bad;
    // A refused connector makes ProviderExecute return 0; every refused call leaves the buffer
    // untouched.
    EXPECT_EQ(providerExecute_("CLAM", "M1", bad, result), 0) << bad;
    EXPECT_STREQ(result, "untouched");
  }
  EXPECT_NE(LogText().find("Refused the call"), std::string::npos);
}

// One attachment per message, agents of every kind.
class Agents : public AvscanTest {
 protected:
  // Opens a filter call makes before it creates the first part file (the
  // copy of the whole message, 0.ATT, comes first).
  static constexpr int kOpensBeforeFirstPart = 7;
  // Each message has one attachment, infected or clean.
  void SetUp() override {
    AvscanTest::SetUp();
    infected_.parts = {Multipart::Attachment("bad.bin", std::string("x ") + kMarker + "\n")};
    clean_.parts = {Multipart::Attachment("good.bin", "nothing to see\n")};
  }
  // The filter puts the scratch file where [FILENAME] stands; the other arguments are fakescan's
  // own.
  void Fake(const std::string& agent, const std::string& arguments) {
    Set(Key(agent), "Antivirus Agent", Tool("fakescan"));
    Set(Key(agent), "Antivirus Parameters", "[AGENT] " + arguments);
  }
  std::string Journal() const { return kstest::ReadFile(env_.path("plugin-journal")); }
  // Processes whose command line names the test's folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string cmd = kstest::ReadFile(e.path().string() + "/cmdline");
      if (cmd.find(env_.root()) != std::string::npos && cmd.find("fakescan") != std::string::npos) {
        found.push_back(e.path().filename().string());
      }
    }
    return found;
  }
  Multipart infected_, clean_;
};

TEST_F(Agents, ProcessingOrderAsksEnabledAgentsEachWithItsOwnLibrary) {
  Filter("MTAFILTER", 0);
  // Only agents with Status 1 are asked, in this order.
  Set(Filters(), "Processing Order", "OFF,TWO,ONE,MTAFILTER,LAST");
  for (const char* a : {"TWO", "ONE", "LAST"}) SetDword(Key(a), "Status", 1);
  Plugin("OFF", "avplugin.so");       // Status 0: never asked
  Plugin("TWO", "avplugin2.so");      // answers 2: not infected for cleaning
  Plugin("ONE", "avplugin.so");       // answers 1: decides
  Plugin("LAST", "avclamplugin.so");  // not asked once ONE decided
  Set(Key("ONE"), "Antivirus Notification Message", "Removed by ONE.");
  Queue("M1", infected_.Build());
  Load();
  std::string result;
  // ProviderExecute cleaned with ONE's verdict; ONE's notice text is in the copy.
  EXPECT_EQ(Run("MTAFILTER", "M1", &result, true), 1);
  EXPECT_EQ(result, "<AVACTION>Cleaned</AVACTION><AVAGENT>ONE</AVAGENT><AVRESULT>0</AVRESULT>");
  EXPECT_EQ(kstest::ReadFile(MessagePath("M1")),
            infected_.BuildWith({Replacement("Removed by ONE.")}));
  const std::string journal = Journal();
  // Each journal line holds the library, the judged file and its answer.
  EXPECT_NE(journal.find("avplugin2\t" + scratch_ + "/M1/1.ATT\t2\n"), std::string::npos)
      << journal;
  EXPECT_NE(journal.find("avplugin\t" + scratch_ + "/M1/1.ATT\t1\n"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("avclamplugin\t" + scratch_ + "/M1/1.ATT"), std::string::npos) << journal;
  // The empty epilogue part (2) is never handed to an agent.
  EXPECT_EQ(journal.find("/M1/2.ATT"), std::string::npos) << journal;
}

// No Processing Order: nobody is asked and the infected message passes unchanged.
TEST_F(Agents, EmptyProcessingOrderAsksNobody) {
  Filter("MTAFILTER", 0);
  Queue("M1", infected_.Build());
  Load();
  EXPECT_EQ(Run("MTAFILTER", "M1"), 1);
  EXPECT_EQ(kstest::ReadFile(MessagePath("M1")), infected_.Build());
}

TEST_F(Agents, PluginAnswersByHandling) {
  Plugin("TWO", "avplugin2.so");
  Plugin("NOSCAN", "avplugin_noscan.so");
  Plugin("CLAMLIB", "avclamplugin.so");
  struct Case {
    const char* agent;
    int handling;
    int expected;
  } cases[] = {
      {"TWO", 0, 1},      // 2 is clean for cleaning
      {"TWO", 1, 0},      // and infected for deleting
      {"NOSCAN", 1, 0},   // no PluginScanFile: no verdict, not scanned
      {"CLAMLIB", 0, 0},  // libclamav behind the plug-in interface
  };
  int k = 0;
  for (const Case& c : cases) {
    Filter(c.agent, c.handling);
    const std::string m = "C" + std::to_string(k++);
    Queue(m, infected_.Build());
    // Each case loads anew with its own handling.
    Load();
    EXPECT_EQ(Run(c.agent, m), c.expected) << c.agent << " " << c.handling;
    Unload();
  }
}

// A message cannot make the agents run without bound: at most
// kScannedPartsMax parts are handed over one by one, the parts past them are
// judged together in one file, and the whole message (or the cleaned copy,
// when there is one) once more. Only parts with content count, and the walk
// goes on past the limit, so what only the walk reads (lone CRs, a stray "="
// in base64, which the scanner misses in the whole) is found there too.
TEST_F(Agents, ScannerRunsPerMessageAreBounded) {
  Plugin("ONE", "avclamplugin.so");  // reads mail, as the whole message needs
  // 150 attachments; only the numbered ones hold the marker.
  auto many = [](std::set<int> infected) {
    Multipart m;
    for (int i = 1; i <= 150; ++i) {
      m.parts.push_back(Multipart::Attachment("f" + std::to_string(i) + ".bin",
                                              infected.count(i)
                                                  ? std::string("x ") + kMarker + "\n"
                                                  : "clean " + std::to_string(i) + "\n"));
    }
    return m.Build();
  };
  // Boundaries B1 ... Bn, each nested in the one before, and an attachment
  // at the bottom (base64, or the marker as it stands).
  auto nested = [](int depth, const std::string& eol, bool encoded = true) {
    std::string m =
        encoded ? "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
                      kstest::MimeBase64(std::string("x ") + kMarker + "\n")
                : "Content-Type: application/octet-stream\n\n" + std::string(kMarker) + "\n";
    for (int i = depth; i >= 1; --i) {
      const std::string b = "B" + std::to_string(i);
      m = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n\n--" + b + "\n" + m + "--" + b +
          "--\n";
    }
    m = "From: alice@example.com\nSubject: deep\n" + m;
    std::string out;
    for (char c : m) {
      if (c == '\r') continue;
      out += c == '\n' ? eol : std::string(1, c);
    }
    return out;
  };
  // 100 empty parts in front of the infected one, all line ends a lone CR
  // (which the scanner does not read as mail).
  std::string empties = "From: alice@example.com\rContent-Type: multipart/mixed; boundary=E\r\r";
  // 100 bare delimiters give 100 empty parts before the infected one.
  for (int i = 0; i < 100; ++i) empties += "--E\r";
  empties += "--E\rContent-Type: application/octet-stream\rContent-Transfer-Encoding: base64\r\r" +
             kstest::MimeBase64(std::string("x ") + kMarker + "\n") + "--E--\r";
  for (char& c : empties) c = c == '\n' ? '\r' : c;
  std::erase(empties, '\n');
  auto loneCr = [](std::string m) {
    std::erase(m, '\n');
    return m;
  };
  // The infected part's base64 with a stray "=" after its first character.
  auto strayEq = [](std::string m) {
    const size_t at = m.find(kstest::MimeBase64(std::string("x ") + kMarker + "\n"));
    return m.insert(at + 1, "=");
  };
  // Each journal line is one judged file.
  auto scans = [&] {
    const std::string journal = Journal();
    return std::count(journal.begin(), journal.end(), '\n');
  };
  enum Outcome { kUnchanged, kCleaned, kDeleted };
  // Rows marked "again" take a path of an earlier row with other input forms:
  // the sanitized build leaves them out.
  constexpr bool again = true;
  const struct {
    const char* name;
    std::string message;
    int handling;
    bool provider;
    Outcome outcome;
    bool again = false;
  } cases[] = {
      {"clean, 150 attachments", many({}), 0, false, kUnchanged},
      {"clean, 150 attachments, ProviderExecute", many({}), 0, true, kUnchanged, again},
      {"infected past the limit", many({140}), 1, false, kDeleted},
      {"infected past the limit, cleaning", many({140}), 0, false, kDeleted},
      {"infected past the limit, ProviderExecute", many({140}), 0, true, kDeleted},
      {"infected within and past the limit, cleaning", many({10, 140}), 0, false, kDeleted, again},
      {"infected within the limit, cleaning", many({10}), 0, false, kCleaned},
      {"infected past the limit, lone CRs", loneCr(many({140})), 1, false, kDeleted},
      {"infected past the limit, lone CRs, cleaning", loneCr(many({10, 140})), 0, false, kDeleted,
       again},
      {"infected past the limit, lone CRs, ProviderExecute", loneCr(many({140})), 0, true, kDeleted,
       again},
      {"infected past the limit, stray base64 padding", strayEq(many({140})), 1, false, kDeleted,
       again},
      {"clean past the limit, lone CRs", loneCr(many({})), 0, false, kUnchanged, again},
      {"100 empty parts in front, lone CRs", empties, 0, false, kCleaned},
      {"25 nested multiparts, lone CRs", nested(25, "\r"), 0, false, kCleaned},
      {"90 nested multiparts", nested(90, "\r\n"), 1, false, kDeleted},
      {"900 nested multiparts", nested(900, "\r\n"), 1, false, kDeleted},
      {"2000 nested multiparts, the marker in clear", nested(2000, "\r\n", false), 1, false,
       kDeleted},
  };
  Load();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    if (kSanitized && c.again) continue;
    Filter("ONE", c.handling);
    // The journal is removed so each case counts only its own scans.
    std::filesystem::remove(env_.path("plugin-journal"));
    const std::string name = "N" + std::to_string(i);
    Queue(name, c.message);
    // FilterExecute: 1 passed; ProviderExecute: 1 replaced by a cleaned copy.
    const int expected = c.provider ? c.outcome == kCleaned : c.outcome == kUnchanged;
    EXPECT_EQ(Run("ONE", name, nullptr, c.provider), expected) << c.name;
    if (c.outcome == kDeleted) {
      EXPECT_FALSE(std::filesystem::exists(MessagePath(name))) << c.name;
    } else {
      const std::string now = kstest::ReadFile(MessagePath(name));
      EXPECT_EQ(now.find(kDefaultNotice) != std::string::npos, c.outcome == kCleaned) << c.name;
      EXPECT_TRUE(c.outcome == kCleaned || now == c.message) << c.name;
    }
    // The parts within the limit, those past it, and the whole message or
    // the cleaned copy.
    EXPECT_LE(scans(), av::kScannedPartsMax + 2) << c.name;
    if (c.outcome == kUnchanged) {
      // An unchanged message was judged whole, as 0.ATT.
      EXPECT_NE(Journal().find("/0.ATT"), std::string::npos) << c.name;
    }
  }
  EXPECT_TRUE(ScratchEmpty());
}

// Scanner runs of one message: the parts handed over are judged together
// first, and one by one only to find the infected one when cleaning; delete
// stops at the first verdict that decides; a part that holds only line ends
// and blanks is no part.
TEST_F(Agents, ScannerRunsStopAtTheFirstVerdictAndSkipEmptyParts) {
  Plugin("ONE", "avclamplugin.so");
  // When infected, only the first attachment holds the marker; a part of blanks and a CR LF
  // epilogue follow the attachments.
  auto message = [](bool infected, int attachments) {
    Multipart m;
    for (int i = 1; i <= attachments; ++i)
      m.parts.push_back(Multipart::Attachment(
          "f" + std::to_string(i) + ".bin",
          infected && i == 1 ? std::string("x ") + kMarker + "\n" : "clean " + std::to_string(i)));
    m.parts.push_back("\r\n \t\r\n");  // a part of blanks and line ends
    return m.Build() + "\r\n";         // and an epilogue of a line end
  };
  const struct {
    const char* name;
    std::string message;
    int handling;
    const char* files;  // judged, in order (6: the parts together)
  } cases[] = {
      {"clean, delete", message(false, 3), 1, "6 0"},
      {"infected, delete: the parts together decide", message(true, 3), 1, "6"},
      {"clean, cleaning", message(false, 3), 0, "6 0"},
      {"infected, cleaning: each part to find it, then the copy", message(true, 3), 0, "6 1 2 3 0"},
      {"one attachment, cleaning", message(false, 1), 0, "1 0"},
  };
  Load();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Filter("ONE", c.handling);
    std::filesystem::remove(env_.path("plugin-journal"));
    const std::string name = "R" + std::to_string(i);
    Queue(name, c.message);
    // The return value is not checked here; only the order of the judged files is.
    Run("ONE", name);
    std::string files;
    std::istringstream journal(Journal());
    for (std::string line; std::getline(journal, line);) {
      // Takes the file stem between the last "/" and ".ATT", e.g. "6" from .../R1/6.ATT.
      const size_t slash = line.rfind('/'), dot = line.rfind(".ATT");
      if (slash == std::string::npos || dot == std::string::npos) continue;
      files += (files.empty() ? "" : " ") + line.substr(slash + 1, dot - slash - 1);
    }
    EXPECT_EQ(files, c.files) << c.name << "\n" << Journal();
  }
  EXPECT_TRUE(ScratchEmpty());
}

// Inclusive 0 makes the listed codes clean and all others infected; inclusive 1 makes only the
// listed codes infected. Codes match as whole numbers: 2 is not in "12".
TEST_F(Agents, ExitCodeRules) {
  struct Case {
    int code;
    const char* codes;  // null: "Exit Codes" absent
    int inclusive;
    bool infected;
  } cases[] = {
      {3, "0 1", 0, true}, {3, "0 1", 1, false},  {1, "0 1", 1, true},   {0, "any", 0, false},
      {2, "any", 0, true}, {0, nullptr, 0, true}, {12, "2 12", 1, true}, {2, "12", 1, false},
  };
  Filter("FAKE", 1);
  SetDword(Key("FAKE"), "Exit Code Enabled", 1);
  Load();
  int k = 0;
  for (const Case& c : cases) {
    Fake("FAKE", "exit " + std::to_string(c.code) + " [FILENAME]");
    if (c.codes) {
      Set(Key("FAKE"), "Exit Codes", c.codes);
    } else {
      // Opened rather than created, and the value deleted, so the list is absent.
      ksp::reg::Key::Open(ksp::reg::Hive::kLocalMachine, Key("FAKE"), ks::kRegistryFlavour)
          .DeleteValue("Exit Codes");
    }
    SetDword(Key("FAKE"), "Exit Codes Error Inclusive", static_cast<uint32_t>(c.inclusive));
    const std::string m = "E" + std::to_string(k++);
    Queue(m, clean_.Build());
    testing::internal::CaptureStdout();
    std::string result;
    const int r = Run("FAKE", m, &result);
    const std::string out = testing::internal::GetCapturedStdout();
    // Delete handling: 0 for an infected verdict (acted on), 1 for a pass.
    EXPECT_EQ(r, c.infected ? 0 : 1)
        << c.code << " " << (c.codes ? c.codes : "(absent)") << " " << c.inclusive;
    // The captured output must hold a Returned line with the code.
    EXPECT_NE(out.find("Returned " + std::to_string(c.code) + "\n"), std::string::npos) << out;
    if (c.infected) {
      EXPECT_NE(result.find("Returned=[" + std::to_string(c.code) + "]"), std::string::npos)
          << result;
    }
  }
}

TEST_F(Agents, WithoutExitCodesTheVanishedFileDecides) {
  Filter("FAKE", 1);
  Queue("R1", infected_.Build());
  Queue("R2", infected_.Build());
  Load();
  // With no exit codes set, the part file being gone means infected.
  Fake("FAKE", "remove [FILENAME]");
  EXPECT_EQ(Run("FAKE", "R1"), 0);
  Fake("FAKE", "exit 3 [FILENAME]");  // leaves the file: clean whatever the code
  EXPECT_EQ(Run("FAKE", "R2"), 1);
}

TEST_F(Agents, APartThatWasNeverWrittenIsNotInfected) {
  // The scanner leaves every file, and without exit codes a file that is gone
  // means infected: a part whose file could not be created by the extraction
  // is logged and gets no verdict rather than counting as gone (and being
  // cleaned away); the message stays as it is, not scanned.
  Filter("FAKE", 0);
  Queue("W1", clean_.Build());
  Load();
  Fake("FAKE", "exit 0 [FILENAME]");
  // The seventh open is the first part file's, so that part is never written.
  ksp::fault::Arm(ksp::fault::Op::kOpen, kOpensBeforeFirstPart, ENOSPC);
  std::string result;
  EXPECT_EQ(Run("FAKE", "W1", &result), 0);
  EXPECT_EQ(result.rfind("Alert=[Message Not Scanned] Message=[W1]", 0), 0u) << result;
  ksp::fault::DisarmAll();
  EXPECT_EQ(kstest::ReadFile(MessagePath("W1")), clean_.Build());
  EXPECT_NE(
      LogText().find(
          "->ScanAttachmentFile::[FAKE] Part 1 of W1 could not be written and was not scanned\r\n"),
      std::string::npos)
      << LogText();
}

TEST_F(Agents, ClamscanRemovingTheFileAndItsErrors) {
  Filter("CLAM", 1);
  Set(Key("CLAM"), "Antivirus Agent", "clamscan");
  // Removal decides (no exit codes).
  Set(Key("CLAM"), "Antivirus Parameters",
      "[AGENT] --no-summary --remove=yes -d \"" + Database() + "\" [FILENAME]");
  Queue("K1", infected_.Build());
  Queue("K2", clean_.Build());
  Load();
  EXPECT_EQ(Run("CLAM", "K1"), 0);
  EXPECT_EQ(Run("CLAM", "K2"), 1);
  // Every non-zero code but the listed 0 is infected: a missing database (2) too.
  SetDword(Key("CLAM"), "Exit Code Enabled", 1);
  Set(Key("CLAM"), "Exit Codes", "0");
  // clamscan cannot load this database.
  Set(Key("CLAM"), "Antivirus Parameters", "[AGENT] --no-summary -d /nonexistent.ndb [FILENAME]");
  Queue("K3", clean_.Build());
  testing::internal::CaptureStdout();
  std::string result;
  EXPECT_EQ(Run("CLAM", "K3", &result), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(result.find("Returned=[2]"), std::string::npos) << result;
}

TEST_F(Agents, TimeoutEndsTheScannerAndItsChildren) {
  Filter("FAKE", 1);
  // Process Timeout 300, and the whole run is expected to take under ten seconds.
  Fake("FAKE", "forksleep [FILENAME]");
  SetDword(Filters(), "Process Timeout", 300);
  Queue("T1", infected_.Build());
  Load();
  const auto start = std::chrono::steady_clock::now();
  std::string result;
  EXPECT_EQ(Run("FAKE", "T1", &result), 0);  // an overrun scanner gives no verdict
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(result.rfind("Alert=[Message Not Scanned] Message=[T1]", 0), 0u) << result;
  EXPECT_EQ(kstest::ReadFile(MessagePath("T1")), infected_.Build());
  std::vector<std::string> left;
  // Up to 100 polls 20 ms apart, two seconds in all, for the scanner's processes to go.
  for (int i = 0; i < 100; ++i) {
    left = Leftovers();
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(left.empty()) << left.size() << " scanner processes left";
  const std::string log = LogText();
  EXPECT_NE(
      log.find("Error scanning attachment - Command Line Scanner Process (" + Tool("fakescan") +
               " forksleep " + scratch_ + "/T1/1.ATT) took too long and was terminated\r\n"),
      std::string::npos)
      << log;
}

TEST_F(Agents, StartFailuresAreLoggedAndLeaveTheMessageUnjudged) {
  Filter("FAKE", 1);
  // A path to a scanner that does not exist.
  Set(Key("FAKE"), "Antivirus Agent", env_.path("missing/scanner"));
  Set(Key("FAKE"), "Antivirus Parameters", "[AGENT] [FILENAME]");
  Queue("S1", infected_.Build());
  Load();
  EXPECT_EQ(Run("FAKE", "S1"), 0);
  EXPECT_EQ(kstest::ReadFile(MessagePath("S1")), infected_.Build());
  EXPECT_NE(LogText().find("Could not find path to antivirus executable (3): (" +
                           env_.path("missing/scanner") + " " + scratch_ + "/S1/1.ATT)"),
            std::string::npos)
      << LogText();
}

// An agent that gives no verdict (it cannot start, is ended by a signal or
// overruns its time) or a message that cannot be read never lets a message
// pass as judged, under any handling: an infected one stays in the queue as it
// is, answered "not scanned" (ProviderExecute: 0, logged), and so does a clean
// one; a verdict that was had elsewhere still acts.
TEST_F(Agents, NoVerdictNeverPasses) {
  struct Case {
    const char* name;
    std::function<void()> agent;
  };
  // Returns an action that points all four NV filters at fakescan with the same arguments.
  auto fake = [this](const std::string& arguments) {
    return [this, arguments] {
      for (const char* f : {"NV0", "NV1", "NV2", "NV3"}) Fake(f, arguments);
    };
  };
  const std::vector<Case> cases = {
      {"missing scanner",
       [this] {
         for (const char* f : {"NV0", "NV1", "NV2", "NV3"}) {
           Set(Key(f), "Antivirus Agent", env_.path("missing/scanner"));
           Set(Key(f), "Antivirus Parameters", "[AGENT] [FILENAME]");
         }
       }},
      {"ended by SIGKILL", fake("signal 9 [FILENAME]")},
      {"ended by SIGSEGV", fake("signal 11 [FILENAME]")},
      {"overran its time", fake("sleep 5000 [FILENAME]")},
      {"message is a folder", fake("remove [FILENAME]")},
  };
  SetDword(Filters(), "Process Timeout", 200);
  // NV0..NV3 take handlings 0..3; Wait Time 0 keeps handling 3 from waiting.
  for (int h = 0; h < 4; ++h) {
    Filter("NV" + std::to_string(h), h);
    SetDword(Key("NV" + std::to_string(h)), "Wait Time", 0);
  }
  Load();
  int serial = 0;
  for (const Case& c : cases) {
    c.agent();
    for (const bool infected : {true, false}) {
      const std::string message = (infected ? infected_ : clean_).Build();
      // h = 4 runs ProviderExecute with NV0.
      for (int h = 0; h <= 4; ++h) {  // 4: ProviderExecute
        SCOPED_TRACE(std::string(c.name) + (infected ? ", infected" : ", clean") + ", handling " +
                     std::to_string(h));
        const std::string name = "N" + std::to_string(++serial);
        const bool folder = std::string(c.name) == "message is a folder";
        // The message path is a directory, so there is no message to read.
        if (folder) {
          std::filesystem::create_directories(MessagePath(name));
        } else {
          Queue(name, message);
        }
        std::string result;
        const bool provider = h == 4;
        const int r = Run("NV" + std::to_string(provider ? 0 : h), name, &result, provider);
        EXPECT_EQ(r, 0);
        if (folder) {
          EXPECT_TRUE(std::filesystem::is_directory(MessagePath(name)));
        } else {
          EXPECT_EQ(kstest::ReadFile(MessagePath(name)), message);
        }
        if (!provider) {
          EXPECT_EQ(result.rfind("Alert=[Message Not Scanned]", 0), 0u) << result;
        }
      }
    }
  }
  EXPECT_NE(LogText().find("was not scanned: no verdict could be had on all of it"),
            std::string::npos);
  EXPECT_NE(LogText().find("was ended by signal 9"), std::string::npos);
}

// A blank in the scratch path must not split the file argument.
TEST_F(Agents, ArgumentsKeepBlanksInOneArgument) {
  scratch_ = env_.path("scratch with blanks");
  Filter("FAKE", 1);
  // The quoted file argument stays one argument, and tail\"q becomes tail"q.
  Fake("FAKE", "args \"" + env_.path("args.txt") + "\" -x \"[FILENAME]\" tail\\\"q");
  Queue("A1", infected_.Build());
  Load();
  // Without exit codes and with every file left, the infected message passes.
  EXPECT_EQ(Run("FAKE", "A1"), 1);
  // The last run judged the whole message.
  EXPECT_EQ(kstest::ReadFile(env_.path("args.txt")), "-x\n" + scratch_ + "/A1/0.ATT\ntail\"q\n");
}

TEST_F(Agents, ParsedVirusNameComesFromTheFirstOutputBytesOnly) {
  Filter("FAKE", 1);
  SetDword(Key("FAKE"), "Exit Code Enabled", 1);
  SetDword(Key("FAKE"), "Parse Result Status", 1);
  // The name is taken after "FOUND: " and up to a CR LF, written here as escapes.
  Set(Key("FAKE"), "Parse Result Mask", "FOUND: ||\\r\\n");
  Queue("V1", infected_.Build());
  Queue("V2", infected_.Build());
  Load();
  testing::internal::CaptureStdout();
  Fake("FAKE", "chatty 100 Evil.Name [FILENAME]");
  std::string result;
  EXPECT_EQ(Run("FAKE", "V1", &result), 0);
  EXPECT_NE(result.find(" Virus=[Evil.Name]\n"), std::string::npos) << result;
  // With 200000 bytes of output the name is no longer parsed, yet the verdict still deletes.
  Fake("FAKE", "chatty 200000 Evil.Name [FILENAME]");  // far more than a pipe holds
  EXPECT_EQ(Run("FAKE", "V2", &result), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.find("Virus="), std::string::npos) << result;
}

// Six threads each scan one message; every run must end before the next begins.
TEST_F(Agents, SingleInstanceScansOneAtATime) {
  Filter("FAKE", 0);
  Fake("FAKE", "single " + env_.path("runs.txt") + " [FILENAME]");
  SetDword(Key("FAKE"), "Single Instance", 1);
  for (int i = 0; i < 6; ++i) Queue("S" + std::to_string(i), clean_.Build());
  Load();
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([this, i] { Run("FAKE", "S" + std::to_string(i)); });
  for (auto& t : threads) t.join();
  const std::string runs = kstest::ReadFile(env_.path("runs.txt"));
  std::string expected;  // the part and the whole message of each
  for (int i = 0; i < 12; ++i) expected += "begin\nend\n";
  EXPECT_EQ(runs, expected);
}

TEST_F(Agents, ResidentScannerRemovesWhatTheWaitLetsItSee) {
  std::filesystem::create_directories(scratch_);
  const std::string ready = env_.path("resident.ready");
  const pid_t pid = fork();
  if (pid == 0) {
    execl(Tool("resident").c_str(), "resident", scratch_.c_str(), ready.c_str(),
          static_cast<char*>(nullptr));
    // _exit skips the parent's atexit handlers, which would remove the shared database folder.
    _exit(127);
  }
  // Up to 500 polls 10 ms apart, five seconds in all, for the resident program to write its ready
  // file.
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Filter("RES", 3);
  SetDword(Key("RES"), "Wait Time", 1);
  // Plug-in value 2 with a Resident key of Status 1: the resident program removes what it sees in
  // the scratch root, and the one-second waits give it time to do so.
  SetDword(Key("RES"), "Antivirus Agent Plugin Enabled", 2);
  SetDword(Filters() + "\\Resident", "Status", 1);
  SetDword(Filters() + "\\Resident", "Wait Time", 1);
  Queue("Q1", infected_.Build());
  Queue("Q2", infected_.Build());
  Queue("Q3", clean_.Build());
  Load();
  EXPECT_EQ(Run("RES", "Q1"), 0);
  EXPECT_EQ(kstest::ReadFile(MessagePath("Q1")),
            infected_.BuildWith({Replacement(kDefaultNotice)}));
  std::string result;
  EXPECT_EQ(Run("RES", "Q2", &result, true), 1);
  EXPECT_EQ(result, "<AVACTION>Cleaned</AVACTION><AVAGENT>RES</AVAGENT><AVRESULT>0</AVRESULT>");
  EXPECT_EQ(Run("RES", "Q3"), 1);
  // Killed and reaped so it outlives no test.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(Agents, EightThreadsManyMessages) {
  Filter("MTAFILTER", 0);
  // Two agents, both enabled; odd-numbered messages are infected.
  Set(Filters(), "Processing Order", "PLUG,FAKE");
  SetDword(Key("PLUG"), "Status", 1);
  SetDword(Key("FAKE"), "Status", 1);
  Plugin("PLUG", "avplugin.so");
  Fake("FAKE", "exit 0 [FILENAME]");
  Set(Key("MTAFILTER"), "Notification Address", "admin@example.net");
  // 8 threads × 12 messages give 96, of which 48 are infected; under the sanitizers 8 × 4 give 32.
  constexpr int kThreads = 8, kEach = kSanitized ? 4 : 12;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      Queue("T" + std::to_string(t) + "-" + std::to_string(i),
            (i % 2 ? infected_ : clean_).Build());
    }
  }
  Load();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string m = "T" + std::to_string(t) + "-" + std::to_string(i);
        if (Run("MTAFILTER", m) != (i % 2 ? 0 : 1)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // One notice per infected message: only the admin address is set, and Send return notification
  // is not.
  EXPECT_EQ(Notices().size(), static_cast<size_t>(kThreads * kEach / 2));
  EXPECT_TRUE(ScratchEmpty());
  size_t cleaned = 0;
  const std::string log = LogText();
  // ++at moves past each match so that it is counted once.
  for (size_t at = 0; (at = log.find("\tCleaned\t", at)) != std::string::npos; ++at) ++cleaned;
  EXPECT_EQ(cleaned, static_cast<size_t>(kThreads * kEach / 2));
}

}  // namespace
}  // namespace avtest

// The libclamav plug-in keeps its engine for the life of the process, as
// plug-ins are never unloaded; libclamav's own allocations are not this
// system's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libclamav.so\n"; }
