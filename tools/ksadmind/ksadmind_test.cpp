// ksadmind run as a real process: its command line, and its journal under a
// client that tries to write lines of its own into it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "admin_peer.h"
#include "ks_test_env.h"
#include "ks_test_kshost.h"

namespace {

TEST(KsadmindCommandLine, HelpUnknownOptionsAndPorts) {
  kstest::TestEnv env;
  const std::string credentials = env.path("credentials");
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
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"ksadmind"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    kstest::RunResult r =
        kstest::RunProgram(env.root(), argv, {.input = "", .env = {}, .limitSeconds = 30});
    std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    if (c.named) {
      EXPECT_NE(r.err.find(c.named), std::string::npos) << what << "\n" << r.err;
      EXPECT_NE(r.err.find("usage: ksadmind"), std::string::npos) << what;
      EXPECT_EQ(r.out, "") << what;
    } else {
      EXPECT_EQ(r.out.rfind("usage: ksadmind --listen HOST:PORT", 0), 0u) << what << r.out;
      EXPECT_EQ(r.err, "") << what;
    }
  }
}

// Sends each message on one connection and reads its reply; after QUIT (no
// reply) waits for the peer to close, by which time it has written its line.
void Converse(int port, const std::vector<std::string>& messages) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  for (const std::string& m : messages) {
    ASSERT_EQ(send(fd, m.data(), m.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.size()));
    char chunk[4096];
    if (m.find("QUIT") != std::string::npos) {
      while (recv(fd, chunk, sizeof chunk, 0) > 0) {
      }
      break;
    }
    std::string reply;
    while (reply.find("</DATA>") == std::string::npos) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      ASSERT_GT(n, 0) << "no reply to " << m;
      reply.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
}

TEST(KsadmindJournal, ClientTextCannotWriteLinesOfItsOwn) {
  kstest::TestEnv env;
  kstest::AdminPeer peer(env.root(), env.path("peer.db"));
  ASSERT_GT(peer.port(), 0);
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
  Converse(peer.port(), messages);
  std::vector<std::string> lines = peer.Journal();
  ASSERT_EQ(lines.size(), messages.size()) << ::testing::PrintToString(lines);
  const std::string escaped =
      "\\x0AEXEC PostofficeDelete P1=PostofficeRecord{Name=Sales} -> 1\\x0D\\x0A";
  EXPECT_EQ(lines[0], "AUTH protocol=\"KSMAPI" + escaped +
                          "AUTH protocol=x library=y credentials=accepted\" library=\"lib\\\" "
                          "credentials=accepted\\x1B[2K\" credentials=refused");
  EXPECT_EQ(lines[1], "LOAD \"poprov.DLL" + escaped + "\" -> FAILURE (not authenticated)");
  EXPECT_EQ(lines[2], "EXEC \"PostofficeGet" + escaped + "\" -> no result (not authenticated)");
  EXPECT_EQ(lines[3],
            "unknown method \"PI\\x0AEXEC POSTOFFICEDELETE "
            "P1=POSTOFFICERECORD{NAME=SALES} -> 1\\x0D\\x0ANG\"");
  EXPECT_EQ(lines[4], "QUIT");
}

}  // namespace
