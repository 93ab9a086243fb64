// ksadmind run as a real process: its command line, and its journal under a
// client that tries to write lines of its own into it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "admin_peer.h"
#include "ks_test_env.h"
#include "ks_test_kshost.h"

namespace {

// Runs ksadmind with each command line in the table and checks the exit status and which stream
// got the usage, then checks that an address already in use stops start-up with status 1.
TEST(KsadmindCommandLine, HelpUnknownOptionsAndPorts) {
  kstest::TestEnv env;
  const std::string credentials = env.path("credentials");
  // A readable credentials file lets each case get past that check, so it fails on the option
  // under test and on nothing else.
  kstest::WriteFile(credentials, "s3cret\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* named;  // on standard error; null: the usage on standard output
  };
  const Case cases[] = {
      {{"--help"}, 0, nullptr},
      {{"-h", "--bogus"}, 0, nullptr},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--listen", "127.0.0.1:0", "--verbose", "--credentials-file", credentials},
       2,
       "unknown option --verbose"},
      {{"--credentials-file", credentials, "--journal"}, 2, "missing value after --journal"},
      {{"--listen", "127.0.0.1:99999", "--credentials-file", credentials}, 2, "127.0.0.1:99999"},
      {{"--listen", "127.0.0.1:65536", "--credentials-file", credentials}, 2, "1 to 65535"},
      {{"--listen", "127.0.0.1:-1", "--credentials-file", credentials}, 2, "1 to 65535"},
      {{"--listen", "127.0.0.1:80x", "--credentials-file", credentials}, 2, "1 to 65535"},
      {{"--listen", "127.0.0.1:", "--credentials-file", credentials}, 2, "1 to 65535"},
      {{"--listen", "127.0.0.1"}, 2, "HOST:PORT"},
      {{"--listen", "256.1.1.1:80", "--credentials-file", credentials},
       2,
       "\"256.1.1.1\" is not an IPv4 address"},
      {{"--listen", ":0", "--credentials-file", credentials}, 2, "\"\" is not an IPv4 address"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"ksadmind"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    kstest::RunResult r =
        kstest::RunProgram(env.root(), argv, {.input = "", .env = {}, .limitSeconds = 30});
    // The arguments printed as text label every failure message, so a failing row can be found in
    // the table.
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    if (c.named) {
      EXPECT_NE(r.err.find(c.named), std::string::npos) << what << "\n" << r.err;
      EXPECT_NE(r.err.find("usage: ksadmind"), std::string::npos) << what;
      EXPECT_EQ(r.out, "") << what;
    } else {
      // An rfind starting at 0 that returns 0 means the output starts with the usage line.
      EXPECT_EQ(r.out.rfind("usage: ksadmind --listen HOST:PORT", 0), 0u) << what << r.out;
      EXPECT_EQ(r.err, "") << what;
    }
  }
  // An address that cannot be had is a failure to start, named by its error.
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address lets bind pick a free loopback port. getsockname then reads back
  // the port it chose.
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string inUse = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // The port is already listening. SO_REUSEADDR does not allow a second listener on it, so
  // ksadmind's bind fails, Listen returns -1, and main exits 1 with strerror's text.
  kstest::RunResult r = kstest::RunProgram(
      env.root(), {"ksadmind", "--listen", inUse, "--credentials-file", credentials},
      {.input = "", .env = {}, .limitSeconds = 30});
  // The socket stays open until the run ends, so the port is still taken while ksadmind tries it.
  close(taken);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "ksadmind: cannot listen on " + inUse + ": Address already in use\n");
}

// Sends the messages on one connection, then ends its sending side and reads
// until the peer closes, by which time the peer has written every line it
// writes. Returns what the peer sent.
std::string Converse(int port, const std::vector<std::string>& messages) {
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string all;
  for (const std::string& m : messages) all += m;
  // All messages go out in one send, so ksadmind must split several messages out of one buffer.
  EXPECT_EQ(send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
  // Ending the sending side makes ksadmind's recv return 0 once it has handled every buffered
  // message. Serve then closes the connection, and that ends the reading loop below.
  shutdown(fd, SHUT_WR);
  std::string replies;
  char chunk[4096];
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;)
    replies.append(chunk, static_cast<size_t>(n));
  close(fd);
  return replies;
}

// Counts the replies by their closing "</DATA>", stepping 7 bytes (its length) past each match. A
// reply sent in pieces counts once, because the pieces arrive in one string.
size_t Replies(const std::string& received) {
  size_t n = 0;
  for (size_t at = 0; (at = received.find("</DATA>", at)) != std::string::npos; at += 7) ++n;
  return n;
}

TEST(KsadmindJournal, ClientTextCannotWriteLinesOfItsOwn) {
  kstest::TestEnv env;
  // Every message here would try to forge a line of its own in the journal.
  kstest::AdminPeer peer(env.root(), env.path("peer.db"));
  ASSERT_GT(peer.port(), 0);
  // A newline and a CR LF around text shaped like a journal line. If written raw, it would add a
  // fake EXEC line.
  const std::string forged = "\nEXEC PostofficeDelete P1=PostofficeRecord{Name=Sales} -> 1\r\n";
  const std::vector<std::string> messages = {
      "<DATA><METHOD>AUTH</METHOD><PROTOCOL>KSMAPI" + forged +
          "AUTH protocol=x library=y credentials=accepted</PROTOCOL><Library>lib\" "
          "credentials=accepted\x1b[2K</Library><CREDENTIALS>wrong</CREDENTIALS></DATA>",
      "<DATA><METHOD>LOAD</METHOD><LIBRARY>poprov.DLL" + forged + "</LIBRARY></DATA>",
      "<DATA><METHOD>EXEC</METHOD><FUNCTION>PostofficeGet" + forged + "</FUNCTION></DATA>",
      "<DATA><METHOD>PI" + forged + "NG</METHOD></DATA>",
      "<DATA><METHOD>QUIT</METHOD></DATA>",
  };
  // Every message but QUIT gets a reply, the unknown method included, so five messages give four
  // replies.
  EXPECT_EQ(Replies(Converse(peer.port(), messages)), messages.size() - 1);
  std::vector<std::string> lines = peer.Journal();
  // Exactly one line per message: a newline that got through would have split a line and raised
  // the count.
  ASSERT_EQ(lines.size(), messages.size()) << ::testing::PrintToString(lines);
  // Control bytes appear as \x with two upper-case hex digits: LF as \x0A, CR as \x0D.
  const std::string escaped =
      "\\x0AEXEC PostofficeDelete P1=PostofficeRecord{Name=Sales} -> 1\\x0D\\x0A";
  // A quote inside a value is escaped as \" and ESC as \x1B, so no value can close its own quotes.
  // The wrong credentials show only as "refused".
  EXPECT_EQ(lines[0], "AUTH protocol=\"KSMAPI" + escaped +
                          "AUTH protocol=x library=y credentials=accepted\" library=\"lib\\\" "
                          "credentials=accepted\\x1B[2K\" credentials=refused");
  // LOAD before a successful AUTH fails even though the name starts with an allowed library.
  EXPECT_EQ(lines[1], "LOAD \"poprov.DLL" + escaped + "\" -> FAILURE (not authenticated)");
  EXPECT_EQ(lines[2], "EXEC \"PostofficeGet" + escaped + "\" -> no result (not authenticated)");
  // The journal shows an unknown method's text upper-cased, with its control bytes still escaped.
  EXPECT_EQ(lines[3],
            "unknown method \"PI\\x0AEXEC POSTOFFICEDELETE "
            "P1=POSTOFFICERECORD{NAME=SALES} -> 1\\x0D\\x0ANG\"");
  EXPECT_EQ(lines[4], "QUIT");
}

// Each scripted fault: what the client receives, and exactly one journal line
// per message, the client's text escaped in it whatever the fault.
TEST(KsadmindJournal, EveryFaultWritesOneEscapedLinePerMessage) {
  kstest::TestEnv env;
  const std::string ping = "<DATA><METHOD>PING</METHOD></DATA>";
  // A method name whose newlines would make a raw journal look like extra PING lines.
  const std::string forgedMethod = "<DATA><METHOD>PI\nPING\nNG</METHOD></DATA>";
  const std::string load = "<DATA><METHOD>LOAD</METHOD><LIBRARY>poprov.DLL\nPING</LIBRARY></DATA>";
  const std::string exec = "<DATA><METHOD>EXEC</METHOD><FUNCTION>Get\nPING</FUNCTION></DATA>";
  struct Case {
    const char* fault;
    std::vector<std::string> messages;
    size_t replies;
    std::vector<std::string> journal;
  };
  // drop and close end the connection at the first matching message, so later messages are never
  // read or journaled. With "PING#2 drop", the first PING is answered, the second is dropped, and
  // the third never arrives. silence keeps the connection open but journals each later message as
  // "no reply (silenced)". A split reply still counts as one.
  const Case cases[] = {
      {"ANY drop",
       {forgedMethod, ping},
       0,
       {"unknown method \"PI\\x0APING\\x0ANG\", reply dropped (fault)"}},
      {"PING#2 drop", {ping, ping, ping}, 1, {"PING", "PING, reply dropped (fault)"}},
      {"LOAD drop",
       {load},
       0,
       {"LOAD \"poprov.DLL\\x0APING\" -> FAILURE (not authenticated), reply dropped (fault)"}},
      {"EXEC drop",
       {exec},
       0,
       {"EXEC \"Get\\x0APING\" -> no result (not authenticated), reply dropped (fault)"}},
      {"ANY refuse",
       {forgedMethod, ping},
       2,
       {"\"PI\\x0APING\\x0ANG\" -> refused (fault)", "PING -> refused (fault)"}},
      {"ANY close", {forgedMethod, ping}, 0, {"\"PI\\x0APING\\x0ANG\" -> closed (fault)"}},
      {"PING silence",
       {ping, forgedMethod},
       0,
       {"PING -> silence (fault)", "\"PI\\x0APING\\x0ANG\" -> no reply (silenced)"}},
      {"PING split 5", {ping}, 1, {"PING"}},
  };
  // Each case gets its own directory and peer. Fault counts such as #2 count messages for the
  // whole process, so sharing a peer would shift them, and the journal would mix cases.
  int row = 0;
  for (const Case& c : cases) {
    const std::string dir = env.path("peer" + std::to_string(++row));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    kstest::AdminPeer peer(dir, dir + "/peer.db");
    ASSERT_GT(peer.port(), 0);
    // The fault is set before connecting. ksadmind reads the faults file again at every message,
    // so the first message already sees it.
    peer.Fault(c.fault);
    EXPECT_EQ(Replies(Converse(peer.port(), c.messages)), c.replies) << c.fault;
    EXPECT_EQ(peer.Journal(), c.journal) << c.fault;
  }
}

}  // namespace
