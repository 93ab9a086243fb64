// The remote administration client against a scripted peer over loopback TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ks/module.h"
#include "ks/remote.h"
#include "ks_test_env.h"
#include "ksp/registry.h"
#include "peer_process.h"

namespace {

using ksp::reg::Hive;
using ksp::reg::Key;

const std::string kAdministration = std::string(ks::kProductRoot) + "\\Administration";
// The exact AUTH text the client should send for a host written by SetHost: its Credentials and
// Basic protocol appear verbatim. CredentialsNeverReachTheEventLogOrOutput searches for the same
// password.
const std::string kAuthText =
    "<DATA><METHOD>AUTH</METHOD><PROTOCOL>Basic</PROTOCOL><CREDENTIALS>admin:s3cret</CREDENTIALS>"
    "<REALM></REALM><Library>authprov.DLL</Library></DATA>";
const std::string kPingText = "<DATA><METHOD>PING</METHOD></DATA>";
const std::string kQuitText = "<DATA><METHOD>QUIT</METHOD></DATA>";

std::string LoadText(const std::string& library) {
  return "<DATA><METHOD>LOAD</METHOD><LIBRARY>" + library + "</LIBRARY></DATA>";
}

// Each host is a subkey of Administration\Hosts, named after the host, so a host name that
// contains a backslash would select a different key.
Key HostKey(const std::string& host) {
  return Key::Create(Hive::kCurrentUser, kAdministration + "\\Hosts\\" + host,
                     ks::kRegistryFlavour);
}

// A negative port leaves "Port" unwritten, which DefaultPortIs8081 relies on. Every host gets the
// credentials and protocol that kAuthText expects.
void SetHost(const std::string& host, const std::string& address, int port) {
  Key k = HostKey(host);
  k.SetString("Address", address);
  if (port >= 0) k.SetDword("Port", static_cast<uint32_t>(port));
  k.SetString("Credentials", "admin:s3cret");
  k.SetString("Authentication Protocol", "Basic");
}

// Written on the Administration key itself. In these tests 1 sends calls to the host named Default
// when no current host is set, while 0 or a missing value keeps them local.
void ForceDefaultHost(uint32_t value) {
  Key::Create(Hive::kCurrentUser, kAdministration, ks::kRegistryFlavour)
      .SetDword("ForceDefaultHost", value);
}

// A loopback port that nothing listens on.
int FreeLoopbackPort() {
  // Binding to port 0 lets the kernel pick an unused loopback port, and getsockname reads it back.
  // The socket is closed before the port is returned, so a connect to it is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A 16-byte record of the calling test.
struct Record {
  char bytes[16];
};

// Zero-fills the record and copies at most 15 characters, so byte 15 stays zero unless a test sets
// it. For example, "secret record" (13 characters) leaves bytes 13 to 15 zero, which lets
// std::string(r.bytes) read it back.
Record MakeRecord(const char* text) {
  Record r{};
  std::strncpy(r.bytes, text, sizeof r.bytes - 1);
  return r;
}

// One forwarded record call as a front-end makes it: decision, then the record
// exchange. Returns the call's result (0 when the call stays local or fails).
struct CallOutcome {
  // From UseRemoteHost: in these tests 0 keeps the call local, 1 forwards it, and 2 means the
  // remote host was chosen but could not be used.
  int decision;
  bool exchanged;
  // Stays 0 when the call is not forwarded or the exchange gives no result.
  int32_t result;
};
// Holds RemoteClientLock across both steps, so the link that UseRemoteHost picks or opens is the
// one ExecuteRemote uses. The same record is parameter 1 and target 1, so the reply overwrites it
// in place. The exchange is skipped unless the decision is 1.
CallOutcome RecordCall(const char* library, const char* function, Record* record) {
  ks::RemoteClientLock lock;
  CallOutcome out{UseRemoteHost(library), false, 0};
  if (out.decision != 1) return out;
  ks::ExecParameter p{record, sizeof *record};
  ks::ExecTarget t{1, record, sizeof *record};
  out.exchanged = ks::ExecuteRemote(function, {&p, 1}, {&t, 1}, &out.result);
  return out;
}

// SIZE is the record's unencoded length, while PARAMETER1 carries the encoded bytes.
std::string ExecText(const char* function, const std::string& payload, int size) {
  return std::string("<DATA><METHOD>EXEC</METHOD><FUNCTION>") + function +
         "</FUNCTION><PARAMETERS><PARAMETER1 SIZE=" + std::to_string(size) + ">" + payload +
         "</PARAMETER1></PARAMETERS></DATA>";
}

class RemoteClient : public testing::Test {
 protected:
  // Clears the current host and closes any kept link, so the next call logs in anew. Tests that
  // loop over cases call SetUp again to get this for each case.
  void SetUp() override {
    ks::SetCurrentHost("");
    ks::CloseRemoteConnection();
  }
  void TearDown() override {
    ks::SetCurrentHost("");
    ks::CloseRemoteConnection();
  }
  // Each peer writes its own numbered transcript, so two peers in one test never share a file.
  std::unique_ptr<kstest::ScriptedPeer> StartPeer(const std::string& script,
                                                  const std::string& bind = "127.0.0.2",
                                                  int port = 0) {
    auto peer = std::make_unique<kstest::ScriptedPeer>(
        env_.path("transcript" + std::to_string(peers_++) + ".jsonl"), script, bind, port);
    return peer;
  }
  kstest::TestEnv env_;
  int peers_ = 0;
};

TEST_F(RemoteClient, WithoutAHostCallsStayLocal) {
  auto peer = StartPeer("{}");
  ASSERT_TRUE(peer->ok());
  SetHost("Default", "127.0.0.2", peer->port());
  EXPECT_EQ(UseRemoteHost("dirprov.DLL"), 0);  // "ForceDefaultHost" missing
  ForceDefaultHost(0);
  EXPECT_EQ(UseRemoteHost("dirprov.DLL"), 0);
  EXPECT_EQ(IsForceDefaultHost(), 0);

  // "127.0.0.1" names this server, whatever its key says.
  SetHost("127.0.0.1", "127.0.0.2", peer->port());
  ks::SetCurrentHost("127.0.0.1");
  EXPECT_EQ(UseRemoteHost("dirprov.DLL"), 0);
  // Waits up to 200 ms for any entry. An empty transcript shows that no connection was even
  // opened.
  EXPECT_TRUE(peer->Entries(1, 200).empty());
}

TEST_F(RemoteClient, FirstAndLaterCallsAreByteExact) {
  auto peer = StartPeer(R"({"EXEC": [{"result": 7, "stamp": "REM"}]})");
  ASSERT_TRUE(peer->ok());
  SetHost("Default", "127.0.0.2", peer->port());
  ForceDefaultHost(1);

  Record r = MakeRecord("ABA");
  r.bytes[15] = 'Z';
  CallOutcome first = RecordCall("dirprov.DLL", "DirectoryGet", &r);
  EXPECT_EQ(first.decision, 1);
  EXPECT_TRUE(first.exchanged);
  EXPECT_EQ(first.result, 7);
  EXPECT_EQ(std::string(r.bytes, 3), "REM");  // the record as the peer left it
  EXPECT_EQ(r.bytes[15], 'Z');

  Record r2 = MakeRecord("ABA");
  CallOutcome second = RecordCall("dirprov.DLL", "DirectoryGet", &r2);
  EXPECT_EQ(second.result, 7);

  // The record ABA + 12 zeros + 'Z' (16 bytes) as the wire carries it: LZW, then base64.
  const std::string payload1 = "QQBCAEEAAAADAQQBBQEDAVoA";
  const std::string payload2 = "QQBCAEEAAAADAQQBBQEEAQ==";
  std::vector<std::string> msgs = peer->Messages(5);
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0], kAuthText);
  EXPECT_EQ(msgs[1], LoadText("dirprov.DLL"));
  EXPECT_EQ(msgs[2], ExecText("DirectoryGet", payload1, 16));
  // The PING comes from the client checking its kept link before the second EXEC reuses it.
  EXPECT_EQ(msgs[3], kPingText);
  EXPECT_EQ(msgs[4], ExecText("DirectoryGet", payload2, 16));
  // One connection for all of it.
  for (const kstest::PeerEntry& e : peer->Entries()) {
    if (e.event.empty()) {
      EXPECT_EQ(e.conn, 1);
    }
  }
  // "ForceDefaultHost" chose the host named Default.
  EXPECT_EQ(IsForceDefaultHost(), 1);
}

TEST_F(RemoteClient, RefusedLoginSendsNoRecord) {
  // Each case refuses once, then lets the next call log in; one peer serves all.
  struct Case {
    const char* what;
    std::vector<std::string> sent;  // what the refused call sent
  } cases[] = {
      {"AUTH refused", {kAuthText}},
      {"LOAD refused", {kAuthText, LoadText("poprov.DLL")}},
      {"AUTH answered without the success text", {kAuthText}},
  };
  // Trace per case: AUTH[0] refuses, then AUTH[1] and LOAD[0] serve the next call. Next, AUTH[2]
  // passes, LOAD[1] refuses, then AUTH[3] and LOAD[2] serve. Last, AUTH[4] gives the FAILED text,
  // then AUTH[5] and LOAD[3] serve.
  auto peer = StartPeer(R"({"AUTH": ["refuse", "ok", "ok", "ok",
                                     {"raw": "<DATA><STATUS>FAILED</STATUS></DATA>"}, "ok"],
                            "LOAD": ["ok", "refuse", "ok", "ok"]})");
  ASSERT_TRUE(peer->ok());
  SetHost("Main", "127.0.0.2", peer->port());
  size_t before = 0;
  for (const Case& c : cases) {
    // Drops the link left by the previous case, so the refused call starts with AUTH.
    SetUp();
    ks::SetCurrentHost("Main");
    Record r = MakeRecord("secret record");
    CallOutcome refused = RecordCall("poprov.DLL", "PostofficeGet", &r);
    EXPECT_EQ(refused.decision, 2) << c.what;
    EXPECT_EQ(std::string(r.bytes), "secret record");
    // The next call logs in afresh and goes through.
    CallOutcome next = RecordCall("poprov.DLL", "PostofficeGet", &r);
    EXPECT_EQ(next.decision, 1) << c.what;
    EXPECT_EQ(next.result, 1) << c.what;

    std::vector<kstest::PeerEntry> entries;
    for (const auto& e : peer->Entries()) {
      if (e.event.empty()) entries.push_back(e);
    }
    // The refused call's messages plus the next call's AUTH, LOAD and EXEC. With before starting
    // at 0, this gives 4, then 4+2+3=9, then 9+1+3=13.
    std::vector<std::string> all = peer->Messages(before + c.sent.size() + 3);
    ASSERT_EQ(all.size(), before + c.sent.size() + 3) << c.what;
    std::vector<std::string> sent(all.begin() + static_cast<long>(before),
                                  all.begin() + static_cast<long>(before + c.sent.size()));
    EXPECT_EQ(sent, c.sent) << c.what;
    entries = peer->Entries();
    std::vector<kstest::PeerEntry> msgs;
    for (const auto& e : entries)
      if (e.event.empty()) msgs.push_back(e);
    // The first message after the refused ones must be a fresh AUTH on another connection, not a
    // PING on the old one.
    const kstest::PeerEntry& relogin = msgs[before + c.sent.size()];
    EXPECT_EQ(relogin.msg, kAuthText) << c.what;
    EXPECT_NE(relogin.conn, msgs[before].conn) << c.what << ": the refused link was closed";
    // 37 is the length of the EXEC prefix, so the last message must be the record exchange.
    EXPECT_EQ(msgs.back().msg.substr(0, 37), "<DATA><METHOD>EXEC</METHOD><FUNCTION>");
    before = all.size();
  }
}

TEST_F(RemoteClient, HostSettingsAndBadHosts) {
  auto peer = StartPeer("{}", "127.0.0.1");
  ASSERT_TRUE(peer->ok());
  // Only the low 16 bits of "Port" count.
  SetHost("Wide", "localhost", 0x10000 + peer->port());
  ks::SetCurrentHost("Wide");
  Record r = MakeRecord("x");
  EXPECT_EQ(RecordCall("smtpprov.DLL", "SMTPDomainGet", &r).result, 1);

  const int freePort = FreeLoopbackPort();
  SetHost("NoAddress", "", -1);
  // SetHost always writes "Address", so it is deleted here to leave a host key with no address at
  // all.
  HostKey("NoAddress").DeleteValue("Address");
  SetHost("Refused", "localhost", freePort);
  SetHost("Unresolvable", "", freePort);
  SetHost("LongAddress", std::string(300, 'a'), peer->port());
  const std::string longName(1024, 'h');
  struct Case {
    std::string host;
    int decision;
  } cases[] = {
      {"NoSuchHost", 2},  {"NoAddress", 2},      {"Refused", 2}, {"Unresolvable", 2},
      {"LongAddress", 2}, {"Wide\\..\\Wide", 2},  // a backslash would select another key
      {longName, 2},      {"wide", 1},            // host names compare without case
  };
  for (const Case& c : cases) {
    ks::SetCurrentHost(c.host.c_str());
    // The host name is cut to 40 characters so the 1024-character case keeps its failure message
    // short.
    EXPECT_EQ(UseRemoteHost("smtpprov.DLL"), c.decision) << c.host.substr(0, 40);
  }
}

TEST_F(RemoteClient, DefaultPortIs8081) {
  auto peer = StartPeer("{}", "127.0.0.3", 8081);
  // The port is fixed at 8081, so a busy port skips the test instead of failing it.
  if (!peer->ok()) GTEST_SKIP() << "127.0.0.3:8081 is taken";
  SetHost("NoPort", "127.0.0.3", -1);
  ks::SetCurrentHost("NoPort");
  Record r = MakeRecord("x");
  EXPECT_EQ(RecordCall("smtpprov.DLL", "SMTPDomainGet", &r).result, 1);
}

TEST_F(RemoteClient, HostOrLibraryChangeReconnects) {
  auto peer = StartPeer("{}");
  ASSERT_TRUE(peer->ok());
  SetHost("Default", "127.0.0.2", peer->port());
  SetHost("Backup", "127.0.0.2", peer->port());
  ForceDefaultHost(1);
  Record r = MakeRecord("x");
  ASSERT_EQ(RecordCall("dirprov.DLL", "DirectoryAdd", &r).result, 1);
  ASSERT_EQ(RecordCall("poprov.DLL", "PostofficeAdd", &r).result, 1);  // library changed
  ks::SetCurrentHost("Backup");
  ASSERT_EQ(RecordCall("poprov.DLL", "PostofficeAdd", &r).result, 1);  // host changed
  ASSERT_EQ(RecordCall("poprov.DLL", "PostofficeAdd", &r).result, 1);  // same again

  // Waits for all 13 messages before the single read that follows.
  peer->Messages(13);
  std::vector<kstest::PeerEntry> entries = peer->Entries();
  std::vector<std::pair<int, std::string>> seen;
  for (const auto& e : entries) {
    if (!e.event.empty()) continue;
    // "<DATA><METHOD>" is 14 characters, so the next four are the method name; all four methods
    // have four letters.
    std::string what = e.msg.substr(14, 4);  // the method
    seen.emplace_back(e.conn, what);
  }
  std::vector<std::pair<int, std::string>> expected = {
      {1, "AUTH"}, {1, "LOAD"}, {1, "EXEC"}, {1, "PING"}, {2, "AUTH"}, {2, "LOAD"},
      {2, "EXEC"},  // the old link is pinged first
      {2, "PING"}, {3, "AUTH"}, {3, "LOAD"}, {3, "EXEC"}, {3, "PING"}, {3, "EXEC"},
  };
  EXPECT_EQ(seen, expected);
}

TEST_F(RemoteClient, RepliesInPiecesAndLateRepliesAreRead) {
  // The AUTH, PING and first EXEC replies arrive in 3, 2 and 5 pieces. The second EXEC comes 300
  // ms late and stamps the record, testing that the client reassembles split replies and waits for
  // slow ones.
  auto peer = StartPeer(
      R"({"AUTH": [{"do": "ok", "split": 3}], "PING": [{"do": "ok", "split": 2}],
          "EXEC": [{"result": 3, "split": 5}, {"result": 4, "delay_ms": 300, "stamp": "LATE"}]})");
  ASSERT_TRUE(peer->ok());
  SetHost("Default", "127.0.0.2", peer->port());
  ForceDefaultHost(1);
  Record r = MakeRecord("first");
  CallOutcome a = RecordCall("dirprov.DLL", "DirectoryGet", &r);
  EXPECT_EQ(a.result, 3);
  CallOutcome b = RecordCall("dirprov.DLL", "DirectoryGet", &r);
  EXPECT_EQ(b.result, 4);
  // The stamp overwrites the first four bytes of "first", leaving its 't' and the zero bytes.
  EXPECT_EQ(std::string(r.bytes), "LATEt");
  EXPECT_EQ(peer->Messages(5).size(), 5u);  // AUTH LOAD EXEC PING EXEC: no reconnect
}

TEST_F(RemoteClient, HostileOrBrokenRepliesLeaveTheRecord) {
  struct Case {
    const char* what;
    std::string exec;  // the EXEC action of the peer
    bool exchanged;    // the send and receive succeeded
    bool reconnects;   // the next call logs in again
  } cases[] = {
      {"parameter 1 not base64", R"({"result": 7, "payload": {"1": "!!!!"}})", true, false},
      {"parameter 0 not base64", R"({"result": 7, "payload": {"0": "QQ="}})", true, false},
      {"first code above 255", R"({"result": 7, "payload": {"1": "AAE="}})", true, false},
      {"code beyond the dictionary", R"({"result": 7, "payload": {"1": "QQABAQ=="}})", true, false},
      {"record longer than the caller's",
       R"({"result": 7, "payload": {"1": "QQBCAEMARABFAEYARwBIAEkASgBLAEwATQBOAE8AUABRAA=="}})",
       true, false},
      {"parameter 0 missing", R"({"result": 7, "omit": [0]})", true, false},
      {"parameter 1 missing", R"({"result": 7, "omit": [1]})", true, false},
      {"garbage", R"({"raw": "\u0001\u0002 not a reply </DATA>"})", true, false},
      {"cut short, then closed", R"({"result": 7, "truncate": 60})", true, true},
      {"closed without a reply", R"({"do": "close"})", false, true},
  };
  // One peer: each case's bad answer is followed by a good one.
  std::string script = R"({"EXEC": [)";
  // Each bad answer is followed by a good one with result 9, plus one spare, so each case's next
  // call is served in order.
  for (const Case& c : cases) script += c.exec + R"(, {"result": 9}, )";
  script += R"({"result": 9}]})";
  auto peer = StartPeer(script);
  ASSERT_TRUE(peer->ok());
  SetHost("Default", "127.0.0.2", peer->port());
  ForceDefaultHost(1);
  size_t before = 0;
  for (const Case& c : cases) {
    SetUp();  // a fresh link for every case
    Record r = MakeRecord("untouched");
    CallOutcome bad = RecordCall("dirprov.DLL", "DirectoryGet", &r);
    EXPECT_EQ(bad.decision, 1) << c.what;
    EXPECT_EQ(bad.exchanged, c.exchanged) << c.what;
    EXPECT_EQ(bad.result, 0) << c.what;
    EXPECT_EQ(std::string(r.bytes), "untouched") << c.what;

    CallOutcome next = RecordCall("dirprov.DLL", "DirectoryGet", &r);
    EXPECT_EQ(next.result, 9) << c.what;
    // AUTH LOAD EXEC, then AUTH LOAD EXEC again or PING EXEC.
    size_t expected = before + (c.reconnects ? 6 : 5);
    std::vector<std::string> msgs = peer->Messages(expected);
    ASSERT_EQ(msgs.size(), expected) << c.what;
    // msgs[before + 3] is the first message of the follow-up call: AUTH when the client
    // reconnected, PING when it kept the link.
    EXPECT_EQ(msgs[before + 3] == kAuthText, c.reconnects) << c.what << ": " << msgs[before + 3];
    before = expected;
  }
}

TEST_F(RemoteClient, OversizedReplyIsCutAndTheLinkDropped) {
  // The 40000-byte pad pushes the reply past 32767 bytes, the size at which the client cuts it.
  auto peer = StartPeer(R"({"EXEC": [{"result": 5, "pad": 40000}, {"result": 6}]})");
  ASSERT_TRUE(peer->ok());
  SetHost("Default", "127.0.0.2", peer->port());
  ForceDefaultHost(1);
  Record r = MakeRecord("x");
  // The parameters stood within the first 32767 bytes and are used; the rest of
  // the reply must never answer a later request.
  EXPECT_EQ(RecordCall("dirprov.DLL", "DirectoryGet", &r).result, 5);
  EXPECT_EQ(RecordCall("dirprov.DLL", "DirectoryGet", &r).result, 6);
  std::vector<std::string> msgs = peer->Messages(6);
  ASSERT_EQ(msgs.size(), 6u);
  // A fresh AUTH instead of a PING shows that the cut link was closed, not reused.
  EXPECT_EQ(msgs[3], kAuthText);
}

TEST_F(RemoteClient, EightThreadsNeverCrossTalk) {
  auto peer = StartPeer(R"({"EXEC": [{"result": 1}]})");
  ASSERT_TRUE(peer->ok());
  SetHost("Default", "127.0.0.2", peer->port());
  ForceDefaultHost(1);
  constexpr int kThreads = 8, kCalls = 20;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < kCalls; ++i) {
        Record sent{};
        // A distinct text per thread and call, such as "t3-call7"; the test expects the peer to
        // send it back unchanged.
        std::snprintf(sent.bytes, sizeof sent.bytes, "t%d-call%d", t, i);
        Record back = MakeRecord("");
        // Taken per call, so calls from different threads never interleave on the one link.
        ks::RemoteClientLock lock;
        if (UseRemoteHost("dirprov.DLL") != 1) {
          ++mismatches;
          continue;
        }
        ks::ExecParameter p{&sent, sizeof sent};
        ks::ExecTarget target{1, &back, sizeof back};
        int32_t result = 0;
        if (!ks::ExecuteRemote("DirectoryGet", {&p, 1}, {&target, 1}, &result) || result != 1 ||
            std::memcmp(&sent, &back, sizeof sent) != 0)
          ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // One connection: AUTH, LOAD, the first EXEC, then PING and EXEC per call.
  std::vector<kstest::PeerEntry> entries = peer->Entries(2 + 1 + (kThreads * kCalls - 1) * 2 + 1);
  int messages = 0;
  for (const auto& e : entries) {
    if (!e.event.empty()) continue;
    ++messages;
    EXPECT_EQ(e.conn, 1);
  }
  EXPECT_EQ(messages, 2 + 1 + (kThreads * kCalls - 1) * 2);
}

TEST_F(RemoteClient, DeadLinkIsReplacedAndNeverKillsTheHost) {
  // The first PING finds the link closed, the second gets a reply cut to 10 bytes, and the third
  // is answered.
  auto peer = StartPeer(R"({"PING": ["close", {"truncate": 10}, "ok"]})");
  ASSERT_TRUE(peer->ok());
  SetHost("Default", "127.0.0.2", peer->port());
  ForceDefaultHost(1);
  Record r = MakeRecord("x");
  EXPECT_EQ(RecordCall("dirprov.DLL", "DirectoryGet", &r).result, 1);
  // The peer drops the link at the next PING, then answers one with a cut
  // "<DATA>" text: each time the call reconnects and goes on.
  EXPECT_EQ(RecordCall("dirprov.DLL", "DirectoryGet", &r).result, 1);
  EXPECT_EQ(RecordCall("dirprov.DLL", "DirectoryGet", &r).result, 1);
  std::vector<std::string> msgs = peer->Messages(11);
  ASSERT_EQ(msgs.size(), 11u);  // AUTH LOAD EXEC, PING AUTH LOAD EXEC, PING AUTH LOAD EXEC
  // Messages 0 to 2 are the first call; each later call adds PING AUTH LOAD EXEC, so index 8 is
  // the second relogin.
  EXPECT_EQ(msgs[8], kAuthText);
  // The link is gone from under an idle client: sending to it must not raise SIGPIPE.
  peer->Stop();
  // Reaching these checks at all shows that sending on the vanished link raised no SIGPIPE.
  EXPECT_EQ(RecordCall("dirprov.DLL", "DirectoryGet", &r).decision, 2);
  EXPECT_EQ(PingRemoteHost(), 0);
}

TEST_F(RemoteClient, CredentialsNeverReachTheEventLogOrOutput) {
  auto peer = StartPeer("{}");
  ASSERT_TRUE(peer->ok());
  SetHost("Default", "127.0.0.2", peer->port());
  ForceDefaultHost(1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Record r = MakeRecord("x");
  RecordCall("dirprov.DLL", "DirectoryGet", &r);
  // Both streams are captured for the whole call, so any logging of the password during login is
  // caught.
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("s3cret"), std::string::npos);
  EXPECT_EQ(kstest::ReadFile(env_.eventLogPath()).find("s3cret"), std::string::npos);
}

}  // namespace
