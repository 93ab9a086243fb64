// The SQL Server dialect's failure paths through the real driver manager and
// the FreeTDS driver: a refused port and a listener that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "ks/module.h"
#include "ks_test_env.h"
#include "ksodbc/connection.h"
#include "ksodbc/settings.h"
#include "layer_fixture.h"

// Runs the SQL Server dialect through the real driver manager and the FreeTDS driver with no
// server behind the port. A loopback socket that is bound but not listening refuses connections,
// and one that listens but never accepts stalls the login. Each test writes the provider settings
// through Configure, starts the data layer, opens a ScopedConnection and checks the failure's log
// lines, events and timing. TearDown closes the environment so that each test starts from nothing.
KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace ks::odbc {
namespace {

using testing::LogCollector;

// A loopback listener; silent: it accepts nothing and says nothing.
class Listener {
 public:
  // Binds port 0 on loopback so the system picks a free port, then reads that port back with
  // getsockname. On failure, port_ stays 0 and the test is marked failed but goes on.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback socket";
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  // Connections only queue in the backlog after listen. With nothing accepting them, the client's
  // login waits for an answer that never comes.
  void Listen() { ASSERT_EQ(listen(fd_, 8), 0); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class OdbcFreeTds : public ::testing::Test {
 protected:
  void TearDown() override { CloseEnvironment(); }
  // perOperation true writes connection mode 1 and false writes 0. The short retry pause keeps the
  // shared-mode tests quick, and event log status 2 turns each failed open into an event, which
  // the event counts below rely on.
  void Configure(int port, bool perOperation) {
    testing::ProviderKey().SetString(kVarCurrentProvider, "SQL Server");
    testing::ProviderSubKey("SQL Server")
        .SetString(kVarDataSource,
                   "DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=" + std::to_string(port) +
                       ";TDS_Version=7.4;UID=sa;PWD={Tds;Secret}");
    testing::ProvidersSettingsKey().SetDword(kVarConnectionMode, perOperation ? 1 : 0);
    testing::ProvidersSettingsKey().SetDword(kVarOpenRetryPause, 100);
    testing::ProvidersSettingsKey().SetDword(kVarEventLogStatus, 2);
    ReadConnectionSettings(testing::kTestProviderKey.c_str(), nullptr, nullptr, nullptr);
  }

  kstest::TestEnv env_;
  LogCollector log_;
};

TEST_F(OdbcFreeTds, ARefusedPortFailsTheOperationWithItsLines) {
  Listener closed;  // bound, not listening: connections are refused
  Configure(closed.port(), true);
  ASSERT_EQ(StartDataLayer(), 1);
  {
    ScopedConnection c;
    EXPECT_FALSE(c.ok());
  }
  EXPECT_TRUE(log_.Has("KS-IXXXX: Open DB Connection (DSN:DRIVER={FreeTDS};SERVER=127.0.0.1;PORT="))
      << log_.All();
  EXPECT_TRUE(log_.Has("Failed; Error: -1; Native Error: 20009")) << log_.All();
  EXPECT_TRUE(log_.Has("KS-IXXXX: Closed DB Connection, but it was already closed.\n"));
  // The password is written in braces in the connection string and must not reach any line.
  EXPECT_FALSE(log_.Has("Secret"));
  const auto events = env_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events[0].find("FAILURE: (SQLDriverConnect)"), std::string::npos) << events[0];
}

TEST_F(OdbcFreeTds, SharedModeRetriesOnceAndPausesAfterAFailedOpen) {
  Listener closed;
  Configure(closed.port(), false);
  StartDataLayer();  // the open at start-up fails
  ScopedConnection c;
  EXPECT_FALSE(c.ok());
  // Each guarded open: a connect, the immediate second connect of the
  // re-establishment, then the pause and its line.
  int opens = 0, timeouts = 0;
  for (const auto& l : log_.lines()) {
    opens += l.text.find("Open DB Connection") != std::string::npos;
    timeouts += l.text == "KS-IXXXX: Timeout occurred Opening DB Connection\n";
  }
  EXPECT_EQ(opens, 2) << log_.All();
  EXPECT_EQ(timeouts, 2) << log_.All();
  EXPECT_EQ(env_.events().size(), 2u);  // "Event Log Status" 2: each failed open
}

TEST_F(OdbcFreeTds, AFailedSharedOpenPausesTwoSecondsByDefault) {
  Listener closed;
  Configure(closed.port(), false);
  // Deleting the value leaves the pause at its default. The lower bound puts that default near two
  // seconds, and the upper bound leaves room for the connect attempts themselves.
  testing::ProvidersSettingsKey().DeleteValue(kVarOpenRetryPause);
  const auto start = std::chrono::steady_clock::now();
  StartDataLayer();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 1.9);
  EXPECT_LT(seconds, 6.0);
  EXPECT_TRUE(log_.Has("KS-IXXXX: Timeout occurred Opening DB Connection\n")) << log_.All();
}

TEST_F(OdbcFreeTds, ASilentServerIsGivenUpAfterTheLoginTimeout) {
  Listener silent;
  silent.Listen();
  Configure(silent.port(), true);
  ASSERT_EQ(StartDataLayer(), 1);
  // Timing starts after start-up, so it measures only the ScopedConnection's login against the
  // silent listener. The 4 to 15 second window brackets the login timeout.
  const auto start = std::chrono::steady_clock::now();
  {
    ScopedConnection c;
    EXPECT_FALSE(c.ok());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(seconds, 4.0);
  EXPECT_LT(seconds, 15.0);
  EXPECT_TRUE(log_.Has("KS-IXXXX: Database Command (SQLDriverConnect) Failed; Error: -1;"))
      << log_.All();
}

}  // namespace
}  // namespace ks::odbc
