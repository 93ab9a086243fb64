#include "avscan_fixture.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace avtest {
namespace {

class Handling : public AvscanTest {
 protected:
  // Three attachments, the second infected.
  void SetUp() override {
    AvscanTest::SetUp();
    mp_.parts = {Multipart::Attachment("one.bin", "first clean attachment\n"),
                 Multipart::Attachment("two.bin", std::string("payload ") + kMarker + " end\n"),
                 Multipart::Attachment("three.bin", "third clean attachment\n")};
    Queue("M1", mp_.Build());
    Set(Key("CLAM"), "Notification Address", "admin@example.net");
    SetDword(Key("CLAM"), "Send return notification", 1);
    Clamscan("CLAM");
  }
  std::string PostmasterNotice(const char* outcome) const {
    return std::string("From: \"Postmaster\" <mailer@example.net>\r\nTo: admin@example.net\r\n") +
           "Subject: Notification - Virus detected in email\r\nMessage-ID: <GUID.KSD@mail.example.net>\r\n"
           "Date: DATE\r\nX-AVAgent: CLAM\r\n\r\n"
           "Email sent from alice@example.com to [SMTP:bob@example.org],[SMTP:carol@example.org] contained a "
           "virus.\r\n\r\n" +
           outcome + "\r\n";
  }
  std::string SenderNotice(const char* outcome) const {
    return std::string("From: \"Postmaster\" <mailer@example.net>\r\nTo: alice@example.com\r\n") +
           "Subject: Warning - Virus detected in email\r\nMessage-ID: <GUID.KSD@mail.example.net>\r\n"
           "X-AVAgent: CLAM\r\nDate: DATE\r\n\r\n"
           "Our viruschecker detected a virus in your email sent to "
           "[SMTP:bob@example.org],[SMTP:carol@example.org].\r\n\r\n" +
           outcome + "\r\n\r\nPlease check your system for viruses.\r\n";
  }
  static std::string CommandFile(const std::string& recipients, const std::string& sender) {
    return "Recipients=" + recipients + "\r\nServer=mx1.example.org\r\nSender=" + sender +
           "\r\nTimeAcquired=1734180000\r\nNextSendTime=1734180000\r\nMessageID=GUID.KSD\r\nStatus=UnDelivered\r\n";
  }
  // Postmaster notice first, then the sender's.
  void ExpectNotices(const char* postmaster, const char* sender) {
    std::vector<Notice> n = Notices();
    ASSERT_EQ(n.size(), 2u);
    if (n[0].message.find("To: admin@") == std::string::npos) std::swap(n[0], n[1]);
    EXPECT_EQ(Masked(n[0].message), PostmasterNotice(postmaster));
    EXPECT_EQ(Masked(n[0].command), CommandFile("[SMTP:admin@example.net]", "[SMTP:mailer@example.net]"));
    EXPECT_EQ(Masked(n[1].message), SenderNotice(sender));
    EXPECT_EQ(Masked(n[1].command), CommandFile("[SMTP:alice@example.com]", "[SMTP:mailer@example.net]"));
  }

  Multipart mp_;
};

TEST_F(Handling, CleanReplacesTheInfectedPartAndNotifies) {
  Filter("CLAM", 0);
  Load();
  std::string result;
  EXPECT_EQ(Run("CLAM", "M1", &result), 0);
  EXPECT_EQ(result,
            "Alert=[Cleaned] Message=[M1] Connector=[SMTP] Filter=[CLAM] Returned=[1] Account=[PO1] "
            "Sender=[alice@example.com] IPAddress=[192.0.2.10]\n");
  // Parts 1 and 3 unchanged, the replacement part in place of part 2, every
  // delimiter as it was.
  EXPECT_EQ(kstest::ReadFile(MessagePath("M1")),
            mp_.BuildWith({mp_.parts[0], Replacement(kDefaultNotice), mp_.parts[2]}));
  EXPECT_EQ(kstest::ReadFile(CommandPath("M1")), kCommandFile);  // left to the MTA
  ExpectNotices("The email was cleaned.", "The email was cleaned.");
  EXPECT_EQ(Masked(LogText()),
            "Time\tAction\tMessageID\tConnector\tFilter\tResult\tAccount\tSender\tClientIP\r\n"
            "STAMP\tStart\t-\t-\t-\t-\t-\t-\t-\r\n"
            "STAMP\tCleaned\tM1\tSMTP\tCLAM\t1\tPO1\talice@example.com\t192.0.2.10\r\n");
  EXPECT_TRUE(ScratchEmpty());
  Unload();
  EXPECT_NE(LogText().find("\tEnd\t-\t-\t-\t-\t-\t-\t-\r\n"), std::string::npos);
}

TEST_F(Handling, DeleteRemovesTheMessageAndKeepsTheCommandFile) {
  Filter("CLAM", 1);
  Load();
  std::string result;
  EXPECT_EQ(Run("CLAM", "M1", &result), 0);
  EXPECT_EQ(result.rfind("Alert=[Message Deleted] Message=[M1]", 0), 0u) << result;
  EXPECT_FALSE(std::filesystem::exists(MessagePath("M1")));
  EXPECT_TRUE(std::filesystem::exists(CommandPath("M1")));
  ExpectNotices("The email was deleted.", "The email was deleted.");
  EXPECT_NE(LogText().find("\tDeleted\tM1\tSMTP\tCLAM\t1\tPO1\t"), std::string::npos);
  EXPECT_TRUE(ScratchEmpty());
}

TEST_F(Handling, QuarantineMovesAcrossFileSystems) {
  // /dev/shm is another file system than the test folder on most machines;
  // the move must work either way.
  const std::string quarantine = "/dev/shm/kstest-quarantine-" + std::to_string(getpid());
  std::filesystem::create_directories(quarantine + "/Inbound/MESSAGES");
  Set(Root(), "Quarantine Directory", quarantine);
  Filter("CLAM", 2);
  Load();
  std::string result;
  EXPECT_EQ(Run("CLAM", "M1", &result), 0);
  EXPECT_EQ(result.rfind("Alert=[Message Quarantined] Message=[M1]", 0), 0u) << result;
  EXPECT_FALSE(std::filesystem::exists(MessagePath("M1")));
  EXPECT_FALSE(std::filesystem::exists(CommandPath("M1")));
  EXPECT_EQ(kstest::ReadFile(quarantine + "/Inbound/MESSAGES/M1"), mp_.Build());
  EXPECT_EQ(kstest::ReadFile(quarantine + "/Inbound/M1"), kCommandFile);
  ExpectNotices("The email was quarantined.", "The email was deleted.");

  // A quarantined message of the same name is never replaced: the move fails
  // and is logged, the message stays in the queue.
  Queue("M1", mp_.Build());
  EXPECT_EQ(Run("CLAM", "M1"), 0);
  EXPECT_TRUE(std::filesystem::exists(MessagePath("M1")));
  EXPECT_NE(LogText().find("->QuarantineInfectedFile::Could not move message file to quarantine (Error: 183)"),
            std::string::npos);
  std::filesystem::remove_all(quarantine);
}

TEST_F(Handling, QuarantineWithoutFolderDeletes) {
  Filter("CLAM", 2);
  Load();
  EXPECT_EQ(Run("CLAM", "M1"), 0);
  EXPECT_FALSE(std::filesystem::exists(MessagePath("M1")));
  EXPECT_TRUE(std::filesystem::exists(CommandPath("M1")));
}

TEST_F(Handling, CleanMessagePassesAndOtherHandlingsDoNothing) {
  Queue("M2", Multipart{.parts = {Multipart::Attachment("a.bin", "harmless\n")}}.Build());
  for (int handling : {0, 1, 2, 5}) {
    Filter("CLAM", handling);
    Load();
    std::string result;
    EXPECT_EQ(Run("CLAM", "M2", &result), 1) << handling;
    EXPECT_EQ(result, "untouched");
    Unload();
  }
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

TEST_F(Handling, AccessSwitchedOffPassesUnlogged) {
  kstest::WriteFile(env_.path("options.txt"), "1\tPO1\tAntivirus\t0\n");
  setenv("KESTRUM_OPTIONS_FILE", env_.path("options.txt").c_str(), 1);
  SetDword(Root() + "\\System", "Check Service Access", 1);
  Filter("CLAM", 0);
  Load();
  EXPECT_EQ(Run("CLAM", "M1"), 1);
  EXPECT_EQ(Run("CLAM", "M1", nullptr, true), 0);
  EXPECT_EQ(kstest::ReadFile(MessagePath("M1")), mp_.Build());
  EXPECT_EQ(LogText(), "");
  EXPECT_TRUE(ScratchEmpty());
  unsetenv("KESTRUM_OPTIONS_FILE");
}

TEST_F(Handling, ProviderExecuteCleansWithATaggedResult) {
  Filter("CLAM", 1);  // not read by ProviderExecute
  SetDword(Key("CLAM"), "Parse Result Status", 1);
  Set(Key("CLAM"), "Parse Result Mask", ": || FOUND");
  Load();
  std::string result;
  testing::internal::CaptureStdout();
  EXPECT_EQ(Run("CLAM", "M1", &result, true), 1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, std::string("<AVACTION>Cleaned</AVACTION><AVAGENT>CLAM</AVAGENT><AVRESULT>1</AVRESULT><AVSTR>") +
                        kVirusName + "</AVSTR>");
  EXPECT_NE(out.find(std::string(": ") + kVirusName + " FOUND"), std::string::npos) << out;
  EXPECT_EQ(kstest::ReadFile(MessagePath("M1")),
            mp_.BuildWith({mp_.parts[0], Replacement(kDefaultNotice), mp_.parts[2]}));
  EXPECT_TRUE(Notices().empty());
  EXPECT_NE(LogText().find(std::string("\tCleaned\tM1\tSMTP\tCLAM\t1\tPO1\talice@example.com\t192.0.2.10\t") +
                           kVirusName + "\r\n"),
            std::string::npos);
}

TEST_F(Handling, WholeMessageInfectionUnderCleanIsDeleted) {
  // Scan mode 2: the whole message (0.ATT) goes to the agents of MTAFILTER
  // first; clamscan reads the MIME structure itself.
  SetDword(Key("MTAFILTER"), "Antivirus Scan Mode", 2);
  Set(Filters(), "Processing Order", "CLAM");
  SetDword(Key("CLAM"), "Status", 1);
  Filter("MTAFILTER", 0);
  Load();
  std::string result;
  EXPECT_EQ(Run("MTAFILTER", "M1", &result), 0);
  EXPECT_EQ(result.rfind("Alert=[Message Deleted] Message=[M1]", 0), 0u) << result;
  EXPECT_FALSE(std::filesystem::exists(MessagePath("M1")));
  Unload();

  // ProviderExecute only cleans: it leaves such a message alone, and logs it.
  Queue("M1", mp_.Build());
  Load();
  EXPECT_EQ(Run("MTAFILTER", "M1", &result, true), 0);
  EXPECT_EQ(kstest::ReadFile(MessagePath("M1")), mp_.Build());
  EXPECT_NE(LogText().find("->ProviderExecute::[MTAFILTER] Message M1 is infected as a whole"), std::string::npos);
}

TEST_F(AvscanTest, PlainMessagePassesWithoutTrace) {
  Queue("P1", "From: a@example.com\r\nSubject: hi\r\n\r\nJust text.\r\n");
  Filter("CLAM", 0);
  Clamscan("CLAM");
  Load();
  std::string result;
  EXPECT_EQ(Run("CLAM", "P1", &result), 1);
  EXPECT_EQ(result, "untouched");
  EXPECT_TRUE(ScratchEmpty());
  EXPECT_EQ(LogText(), "");
}

TEST_F(AvscanTest, NamesThatAreNotSingleComponentsAreRefused) {
  Filter("CLAM", 0);
  Clamscan("CLAM");
  Load();
  for (const char* bad : {"..", "a/b", "a\\b", ""}) {
    char result[1024] = "untouched";
    EXPECT_EQ(filterExecute_("CLAM", bad, "SMTP", result), 1) << bad;
    EXPECT_EQ(filterExecute_(bad, "M1", "SMTP", result), 1) << bad;
    EXPECT_EQ(providerExecute_("CLAM", "M1", bad, result), 0) << bad;
    EXPECT_STREQ(result, "untouched");
  }
  EXPECT_NE(LogText().find("Refused the call"), std::string::npos);
}

}  // namespace
}  // namespace avtest
