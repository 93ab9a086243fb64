// The four forms of a forwarded record call, as they go over the wire: a small
// peer on loopback records each EXEC request and answers with a scripted reply.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ksfrontend/frontend_remote.h"
#include "ks/remote.h"
#include "ks_test_env.h"
#include "ksp/registry.h"

namespace {

// Answers AUTH, LOAD and PING with success; records EXEC requests and answers
// them with the current scripted reply.
class Peer {
 public:
  Peer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The listener binds to loopback with port zero, so the system picks a free port; getsockname
    // reads it back into port_. The thread starts last, after listen, so Run's accept always has a
    // listening socket.
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting down and closing the listener makes the pending accept fail, which ends Run so join
  // can return. A connection still open keeps Run in recv, so TearDown's CloseRemoteConnection
  // must run before this destructor, as gtest orders it.
  ~Peer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  // Guarded by mu_ because Run reads reply_ on the peer thread while the test sets it.
  void Reply(std::string text) {
    std::lock_guard<std::mutex> g(mu_);
    reply_ = std::move(text);
  }
  std::string LastExec() {
    std::lock_guard<std::mutex> g(mu_);
    return lastExec_;
  }

 private:
  // Serves one connection at a time. Messages are framed by "</DATA>", so one recv may carry
  // several messages or only part of one.
  void Run() {
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string buffer;
      char chunk[4096];
      for (;;) {
        // The buffer is searched before reading again, so messages that already arrived are
        // answered without waiting for more bytes.
        size_t end = buffer.find("</DATA>");
        if (end == std::string::npos) {
          ssize_t n = recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          buffer.append(chunk, static_cast<size_t>(n));
          continue;
        }
        // The 7 is the length of "</DATA>". For "<DATA>x</DATA>", end is 7 and the message is the
        // first 14 bytes.
        std::string message = buffer.substr(0, end + 7);
        buffer.erase(0, end + 7);
        std::string answer = "<DATA><STATUS>SUCCESS</STATUS></DATA>";
        // The whole EXEC message is kept, wrapper included, so LastExec can be compared byte for
        // byte with Exec(...).
        if (message.find("<METHOD>EXEC</METHOD>") != std::string::npos) {
          std::lock_guard<std::mutex> g(mu_);
          lastExec_ = message;
          answer = reply_;
        }
        // MSG_NOSIGNAL makes a send to a closed client return an error instead of raising SIGPIPE
        // in the test process.
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      // recv returned 0 or an error: this client is done, and the loop goes back to accept the
      // next connection.
      close(fd);
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string reply_, lastExec_;
};

// SIZE is the raw byte count, not the encoded length. Element(0, &five, 4) gives "<PARAMETER0
// SIZE=4>...</PARAMETER0>".
std::string Element(int n, const void* data, int size) {
  std::vector<char> text(kRemoteBufferSize);
  EXPECT_GE(EncodeExecPayload(data, size, text.data(), kRemoteBufferSize), 0);
  return "<PARAMETER" + std::to_string(n) + " SIZE=" + std::to_string(size) + ">" + text.data() +
         "</PARAMETER" + std::to_string(n) + ">";
}

std::string Reply(const std::string& elements) {
  return "<DATA><STATUS>SUCCESS</STATUS><PARAMETERS>" + elements + "</PARAMETERS></DATA>";
}

// The expected request is compared as an exact string, so the element order and spelling must
// match what the forwarder sends.
std::string Exec(const std::string& function, const std::string& elements) {
  return "<DATA><METHOD>EXEC</METHOD><FUNCTION>" + function + "</FUNCTION><PARAMETERS>" + elements +
         "</PARAMETERS></DATA>";
}

class Forms : public ::testing::Test {
 protected:
  // Members are constructed before SetUp runs, so peer_ already listens and its port can be stored
  // under the host "peer".
  void SetUp() override {
    auto key = ksp::reg::Key::Create(
        ksp::reg::Hive::kCurrentUser,
        "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Administration\\Hosts\\peer",
        ksp::reg::Flavour::k64);
    key.SetString("Address", "localhost");
    key.SetDword("Port", static_cast<uint32_t>(peer_.port()));
    key.SetString("Credentials", "c");
    ks::SetCurrentHost("peer");
  }
  void TearDown() override {
    // Clearing the host lets a later test start local.
    ks::SetCurrentHost("");
    ks::CloseRemoteConnection();
  }
  kstest::TestEnv env_;
  Peer peer_;
};

// With 4-byte alignment, 12 chars plus an int32_t make 16 bytes with no padding.
struct Rec {
  char text[12];
  int32_t value;
};

TEST_F(Forms, EachFormSendsItsParametersAndReadsBackOnlyWhatItShould) {
  const int32_t five = 5;
  Rec sent{"sent", 1}, back{"changed", 2};
  int32_t position = 3;
  // The peer answers every form with PARAMETER0 = 5 and a changed PARAMETER1.
  peer_.Reply(Reply(Element(0, &five, 4) + Element(1, &back, sizeof back)));

  Rec record = sent;
  int result = -1;
  ASSERT_TRUE(ks::frontend::ForwardRecord("poprov.DLL", "Get", &record, sizeof record, nullptr, 0,
                                          &result));
  EXPECT_EQ(result, 5);
  // The record goes out as PARAMETER1; PARAMETER0 carries the result in the reply.
  EXPECT_EQ(peer_.LastExec(), Exec("Get", Element(1, &sent, sizeof sent)));
  EXPECT_EQ(memcmp(&record, &back, sizeof record), 0) << "record exchange reads PARAMETER1 back";

  // The record is reset to sent, so equality with back shows the reply rewrote it again.
  record = sent;
  ASSERT_TRUE(ks::frontend::ForwardRecord("poprov.DLL", "ByPos", &record, sizeof record, &position,
                                          4, &result));
  EXPECT_EQ(peer_.LastExec(),
            Exec("ByPos", Element(1, &sent, sizeof sent) + Element(2, &position, 4)));
  EXPECT_EQ(memcmp(&record, &back, sizeof record), 0);

  // Both records are sent as parameters 1 and 2, but the reply's PARAMETER1 is not copied back
  // into either.
  Rec match = sent, changed = back;
  ASSERT_TRUE(
      ks::frontend::ForwardEdit("poprov.DLL", "Edit", &match, &changed, sizeof match, &result));
  EXPECT_EQ(result, 5);
  EXPECT_EQ(peer_.LastExec(),
            Exec("Edit", Element(1, &sent, sizeof sent) + Element(2, &back, sizeof back)));
  EXPECT_EQ(memcmp(&match, &sent, sizeof match), 0) << "edit exchange leaves both records";
  EXPECT_EQ(memcmp(&changed, &back, sizeof changed), 0);

  record = sent;
  ASSERT_TRUE(
      ks::frontend::ForwardResultOnly("poprov.DLL", "Length", &record, sizeof record, &result));
  EXPECT_EQ(result, 5);
  EXPECT_EQ(memcmp(&record, &sent, sizeof record), 0) << "result-only reads PARAMETER0 only";
  // A position passed to the result-only form becomes its sole PARAMETER1.
  ASSERT_TRUE(ks::frontend::ForwardResultOnly("poprov.DLL", "SetPos", &position, 4, &result));
  EXPECT_EQ(peer_.LastExec(), Exec("SetPos", Element(1, &position, 4)));

  ASSERT_TRUE(ks::frontend::ForwardParameterless("poprov.DLL", "Initialize", &result));
  EXPECT_EQ(result, 5);
  EXPECT_EQ(peer_.LastExec(), Exec("Initialize", ""));
}

TEST_F(Forms, RepliesThatDoNotFitLeaveTheRecord) {
  const int32_t one = 1;
  // At 64 bytes, Big is larger than the 16-byte record it would overwrite.
  struct Big {
    char bytes[64];
  } big{};
  memset(big.bytes, 'X', sizeof big.bytes);
  Rec sent{"sent", 1};
  struct Case {
    const char* name;
    std::string reply;
  };
  const Case cases[] = {
      {"PARAMETER1 longer than the record",
       Reply(Element(0, &one, 4) + Element(1, &big, sizeof big))},
      {"no PARAMETER0", Reply(Element(1, &sent, sizeof sent))},
      {"PARAMETER1 not base64",
       Reply(Element(0, &one, 4) + "<PARAMETER1 SIZE=16>@@@@</PARAMETER1>")},
  };
  // Each case sets its reply before the call, and the record and result are reset. The call still
  // returns true: the host handled it remotely, and only the reply was refused.
  for (const Case& c : cases) {
    peer_.Reply(c.reply);
    Rec record = sent;
    int result = -1;
    ASSERT_TRUE(ks::frontend::ForwardRecord("poprov.DLL", "Get", &record, sizeof record, nullptr, 0,
                                            &result));
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_EQ(memcmp(&record, &sent, sizeof record), 0) << c.name;
  }
}

TEST_F(Forms, NoHostMeansLocalAndAnUnreachableHostMeansZero) {
  ks::SetCurrentHost("");
  int result = -1;
  Rec record{"x", 0};
  // Returning false tells the caller to make the call locally, and the result is not checked.
  EXPECT_FALSE(ks::frontend::ForwardRecord("poprov.DLL", "Get", &record, sizeof record, nullptr, 0,
                                           &result));
  ks::SetCurrentHost("nowhere");  // no settings for this host
  EXPECT_TRUE(ks::frontend::ForwardRecord("poprov.DLL", "Get", &record, sizeof record, nullptr, 0,
                                          &result));
  EXPECT_EQ(result, 0);
}

}  // namespace
