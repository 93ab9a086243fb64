// poprov's record calls sent to another server: ksadmind runs as a child
// process with its own registry, folders and event log, on real loopback TCP.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "admin_peer.h"
#include "poprov_fixture.h"

extern char** environ;

namespace {

using namespace poprovtest;

constexpr const char kHosts[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Administration\\Hosts\\";
constexpr const char kAdministration[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Administration";

class PoprovRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTRUM_MOCKPROV_JOURNAL", localJournal_.c_str(), 1);
    setenv("KESTRUM_STOREPROV_JOURNAL", localJournal_.c_str(), 1);
    peerServer_.UseProvider("Tab", "potdprov.dll");
    peer_ = std::make_unique<kstest::AdminPeer>(
        env_.path("peer"), peerServer_.hive,
        std::vector<std::string>{"KESTRUM_MOCKPROV_JOURNAL=" + env_.path("peer") +
                                 "/provider.log"});
    ASSERT_GT(peer_->port(), 0);
    // This server's user settings name the peer.
    UseHost("peer", "localhost", peer_->port(), "s3cret");
    ASSERT_TRUE(poprov_.Load(local_));
  }
  void UseHost(const std::string& host, const std::string& address, int port,
               const std::string& credentials) {
    SetUserString(kHosts + host, "Address", address);
    SetUserDword(kHosts + host, "Port", static_cast<uint32_t>(port));
    SetUserString(kHosts + host, "Credentials", credentials);
  }
  // Whether a provider or the store was called here (beyond the store's start-up).
  bool LocalCalled() {
    for (const std::string& line : Lines(localJournal_))
      if (line != "storeprov StoreLibrary_Init") return true;
    return false;
  }

  kstest::TestEnv env_;
  Server local_{env_.path("local"), env_.path("hklm.db")};
  Server peerServer_{env_.path("peer"), env_.path("peer/hklm.db")};
  std::string localJournal_ = env_.path("local-journal.log");
  std::unique_ptr<kstest::AdminPeer> peer_;
  Poprov poprov_;
};

TEST_F(PoprovRemote, TheSameCallsRunOnThePeerInTheirForms) {
  poprov_.SetCurrentHost("peer");
  auto po = Postoffice("Sales", "SALES");
  ASSERT_EQ(poprov_.Call("PostofficeAdd", &po), 1);
  // The peer's own poprov kept its folders; nothing happened here.
  EXPECT_TRUE(fs::exists(peerServer_.mail + "/SALES/MAILROOT"));
  EXPECT_EQ(kstest::ReadFile(peerServer_.config + "/POSTOFFICES/SALES/DEFAULT.KSD"), kTemplate);
  EXPECT_EQ(Tree(local_.mail), std::vector<std::string>{});
  EXPECT_EQ(peer_->Count("AUTH protocol=\"\" library=\"authprov.DLL\" credentials=accepted"), 1u);
  EXPECT_EQ(peer_->Count("LOAD poprov.DLL -> SUCCESS"), 1u);

  // Record exchange: the record comes back as the peer left it.
  auto query = Postoffice("Sales", "");
  ASSERT_EQ(poprov_.Call("PostofficeGet", &query), 1);
  EXPECT_STREQ(query.Account, "SALES");

  auto joe = Mailbox("SALES", "joe", "joe@example.com");
  ASSERT_EQ(poprov_.Call("MailboxAdd", &joe), 1);
  EXPECT_TRUE(fs::exists(peerServer_.mail + "/SALES/MAILROOT/joe/Inbox/DEFAULT.KSD"));
  EXPECT_EQ(kstest::ReadFile(peerServer_.config + "/POSTOFFICES/SALES/MAILBOX.TAB"),
            "joe\t1\t-1\t0\t[SMTP:joe@example.com]");

  // The _Ex exports are sent under the plain names; the peer applies the mode.
  auto got = Mailbox("SALES", "joe");
  got.Size = -4;
  auto getEx = reinterpret_cast<int (*)(MailboxRecord*, int32_t)>(poprov_.Proc("MailboxGet_Ex"));
  ASSERT_EQ(getEx(&got, 0), 1);
  EXPECT_EQ(got.Size, 0);
  EXPECT_STREQ(got.RedirectAddress, "[SMTP:joe@example.com]");
  EXPECT_EQ(peer_->Count("EXEC MailboxGet P1=MailboxRecord{Postoffice=SALES;Mailbox=joe;"), 1u);

  // MailboxGetByPosition carries the position as PARAMETER2.
  auto byPos = Mailbox("SALES", "");
  int32_t position = 1;
  ASSERT_EQ(poprov_.Call("MailboxGetByPosition", &byPos, &position), 1);
  EXPECT_STREQ(byPos.Mailbox, "joe");
  EXPECT_EQ(peer_->Count("EXEC MailboxGetByPosition P1=MailboxRecord{"), 1u);
  EXPECT_NE(peer_->Journal().back().find(" P2=1 -> 1"), std::string::npos);

  // Edit exchange: both records stay as the caller passed them.
  auto match = Postoffice("Sales", "SALES"), renamed = Postoffice("Sales Dept", "SALES", 2);
  ASSERT_EQ(poprov_.Call("PostofficeEdit", &match, &renamed), 1);
  EXPECT_STREQ(match.Name, "Sales");
  EXPECT_STREQ(renamed.Name, "Sales Dept");
  EXPECT_EQ(kstest::ReadFile(peerServer_.config + "/POSTOFFICE.TAB"), "Sales Dept\t2\tSALES");

  // Result-only exchanges: the position's 4 bytes, the record for a length.
  auto length = Postoffice("Sales Dept", "");
  EXPECT_EQ(poprov_.Call("PostofficeGetLength", &length), 1);
  EXPECT_EQ(poprov_.Call("MailboxSetPosition", &position), 1);
  EXPECT_EQ(peer_->Count("EXEC MailboxSetPosition P1=1 -> 1"), 1u);

  // Groups and members go the same way.
  GroupRecord group{};
  Put(group.Postoffice, "SALES");
  Put(group.GroupName, "team");
  Put(group.RecipientAddress, "team@example.com");
  EXPECT_EQ(poprov_.Call("GroupAdd", &group), 1);
  GroupMemberRecord member{};
  Put(member.Postoffice, "SALES");
  Put(member.Mailbox, "team");
  Put(member.Address, "joe@example.com");
  EXPECT_EQ(poprov_.Call("GroupMemberAdd", &member), 1);
  GroupMemberRecord found{};
  Put(found.Postoffice, "SALES");
  Put(found.Mailbox, "team");
  EXPECT_EQ(poprov_.Call("GroupMemberFindFirst", &found), 1);
  EXPECT_STREQ(found.Address, "joe@example.com");

  auto gone = Postoffice("Sales Dept", "SALES");
  EXPECT_EQ(poprov_.Call("PostofficeRemove", &gone), 1);
  EXPECT_FALSE(fs::exists(peerServer_.mail + "/SALES"));
  EXPECT_FALSE(LocalCalled());
  // One AUTH and LOAD for the whole session: later calls only PING first.
  EXPECT_EQ(peer_->Count("AUTH "), 1u);
  EXPECT_EQ(peer_->Count("PING"), peer_->Count("EXEC ") - 1);
}

TEST_F(PoprovRemote, AClosedPortGivesZeroAndTouchesNothing) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);  // nobody listens there now
  UseHost("closed", "localhost", ntohs(a.sin_port), "s3cret");
  poprov_.SetCurrentHost("closed");
  auto po = Postoffice("Sales", "SALES");
  auto copy = po;
  auto box = Mailbox("SALES", "joe");
  int32_t position = 1;
  EXPECT_EQ(poprov_.Call("PostofficeAdd", &po), 0);
  EXPECT_EQ(poprov_.Call("PostofficeGet", &po), 0);
  EXPECT_EQ(poprov_.Call("MailboxRemove", &box), 0);
  EXPECT_EQ(poprov_.Call("MailboxGetByPosition", &box, &position), 0);
  EXPECT_EQ(memcmp(&po, &copy, sizeof po), 0);
  EXPECT_FALSE(LocalCalled());  // neither the provider nor the store
  EXPECT_EQ(Tree(local_.mail), std::vector<std::string>{});
  EXPECT_TRUE(peer_->Journal().empty());
}

TEST_F(PoprovRemote, TheHostChoiceDecidesBetweenLocalAndRemote) {
  auto po = Postoffice("Sales", "SALES");
  auto calledLocally = [&] {
    std::remove(localJournal_.c_str());
    poprov_.Call("PostofficeGet", &po);
    return LocalCalled();
  };
  EXPECT_TRUE(calledLocally());  // no host chosen
  poprov_.SetCurrentHost("peer");
  EXPECT_FALSE(calledLocally());
  poprov_.SetCurrentHost("127.0.0.1");  // this server
  EXPECT_TRUE(calledLocally());
  poprov_.SetCurrentHost("");
  EXPECT_TRUE(calledLocally());
  // Forced: the host named "Default".
  UseHost("Default", "localhost", peer_->port(), "s3cret");
  SetUserDword(kAdministration, "ForceDefaultHost", 1);
  size_t execs = peer_->Count("EXEC ");
  EXPECT_FALSE(calledLocally());
  EXPECT_EQ(peer_->Count("EXEC "), execs + 1);
}

TEST_F(PoprovRemote, FaultyRepliesGiveZeroAndLeaveTheRecord) {
  auto po = Postoffice("Sales", "SALES");
  auto other = Postoffice("Other", "OTHER");
  poprov_.SetCurrentHost("peer");
  ASSERT_EQ(poprov_.Call("PostofficeAdd", &po), 1);
  ASSERT_EQ(poprov_.Call("PostofficeAdd", &other), 1);
  struct Case {
    const char* fault;
    int result;
    bool fresh = true;  // a new session (AUTH, LOAD), else the open one (PING)
    int settleMs = 0;   // a wait before the next call, for bytes the peer sends late
  };
  // Replies sent twice, followed by a stray byte, split inside "<DATA>" or
  // trickling in: the call gets its own answer, runs once, and the next call
  // (on another record) never reads what was left of this one's.
  const Case cases[] = {{"AUTH refuse", 0},
                        {"LOAD refuse", 0},
                        {"EXEC garble", 0},
                        {"EXEC badlzw", 0},
                        {"EXEC noresult", 0},
                        {"EXEC oversize", 0},
                        {"EXEC close", 0},
                        {"EXEC cut", 0},
                        {"EXEC split 50", 1},
                        {"EXEC delay 100", 1},
                        {"EXEC duplicate", 1},
                        {"EXEC trail", 1},
                        {"EXEC trickle 1", 1},
                        {"EXEC splitdata 20", 1},
                        {"PING splitdata 20", 1, false},
                        {"PING trail", 1, false},
                        {"PING duplicate", 1, false},
                        {"PING trickle 1", 1, false},
                        {"EXEC trail 20", 1, true, 200},
                        {"EXEC duplicate 20", 1, true, 200},
                        // The next call comes at once: the late bytes arrive
                        // while its PING waits for an answer.
                        {"EXEC trail 20", 1},
                        {"EXEC duplicate 20", 1}};
  for (const Case& c : cases) {
    if (c.fresh) {
      poprov_.SetCurrentHost("");
      poprov_.Call("PostofficeFindFirst", &po);
      poprov_.SetCurrentHost("peer");
    }
    peer_->Fault(c.fault);
    size_t execs = peer_->Count("EXEC ");
    auto query = Postoffice("Sales", "");
    EXPECT_EQ(poprov_.Call("PostofficeGet", &query), c.result) << c.fault;
    EXPECT_STREQ(query.Account, c.result ? "SALES" : "") << c.fault;
    if (std::string(c.fault).rfind("AUTH", 0) == 0 || std::string(c.fault).rfind("LOAD", 0) == 0) {
      EXPECT_EQ(peer_->Count("EXEC "), execs) << c.fault << ": nothing sent after a refusal";
    } else {
      EXPECT_EQ(peer_->Count("EXEC "), execs + 1) << c.fault << ": sent once";
    }
    peer_->Fault("");
    if (c.settleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.settleMs));
    auto again = Postoffice("Other", "");
    EXPECT_EQ(poprov_.Call("PostofficeGet", &again), 1) << "after " << c.fault;
    EXPECT_STREQ(again.Account, "OTHER") << "after " << c.fault;
  }
  // A peer that drops the connection on PING: the call reconnects and succeeds.
  peer_->Fault("PING close");
  size_t auths = peer_->Count("AUTH ");
  auto query = Postoffice("Sales", "");
  EXPECT_EQ(poprov_.Call("PostofficeGet", &query), 1);
  EXPECT_EQ(peer_->Count("AUTH "), auths + 1);
}

TEST_F(PoprovRemote, ConcurrentCallsDoNotCrossTalk) {
  poprov_.SetCurrentHost("peer");
  const int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    auto po = Postoffice("Name" + std::to_string(i), "ACC" + std::to_string(i));
    ASSERT_EQ(poprov_.Call("PostofficeAdd", &po), 1);
  }
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20; ++k) {
        auto query = Postoffice("Name" + std::to_string(t), "");
        if (poprov_.Call("PostofficeGet", &query) != 1 ||
            std::string(query.Account) != "ACC" + std::to_string(t))
          ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
