// A peer that stops answering, or whose answer trickles in: the client's 60 s
// receive time-out, counted once for the exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "ks/module.h"
#include "ks/remote.h"
#include "ks_test_env.h"
#include "ksp/registry.h"
#include "peer_process.h"

namespace {

TEST(RemoteClientSlow, SilentPeerTimesOutAndTheLinkIsReplaced) {
  kstest::TestEnv env;
  kstest::ScriptedPeer peer(env.path("t.jsonl"), R"({"EXEC": ["silent", {"result": 4}]})");
  ASSERT_TRUE(peer.ok());
  const std::string admin = std::string(ks::kProductRoot) + "\\Administration";
  ksp::reg::Key host = ksp::reg::Key::Create(ksp::reg::Hive::kCurrentUser, admin + "\\Hosts\\Slow",
                                             ks::kRegistryFlavour);
  host.SetString("Address", "127.0.0.2");
  host.SetDword("Port", static_cast<uint32_t>(peer.port()));
  ks::SetCurrentHost("Slow");

  char record[8] = "keep";
  auto call = [&](int32_t* result) {
    ks::RemoteClientLock lock;
    if (UseRemoteHost("dirprov.DLL") != 1) return false;
    ks::ExecParameter p{record, sizeof record};
    ks::ExecTarget t{1, record, sizeof record};
    return ks::ExecuteRemote("DirectoryGet", {&p, 1}, {&t, 1}, result);
  };
  int32_t result = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(call(&result));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(59));
  EXPECT_LT(waited, std::chrono::seconds(75));
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(record, "keep");

  // The late link is dropped: the next call logs in again.
  EXPECT_TRUE(call(&result));
  EXPECT_EQ(result, 4);
  std::vector<std::string> msgs = peer.Messages(6);
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_NE(msgs[3].find("<METHOD>AUTH</METHOD>"), std::string::npos);
}

// A reply trickling in one byte every 2 s never holds a call (and with it the
// client lock) past one time-out: the deadline counts from the send, not from
// the last byte.
TEST(RemoteClientSlow, ATricklingReplyEndsAtOneTimeOut) {
  kstest::TestEnv env;
  kstest::ScriptedPeer peer(env.path("t.jsonl"),
                            R"({"EXEC": [{"result": 4, "split": 100000, "gap_ms": 2000}]})");
  ASSERT_TRUE(peer.ok());
  const std::string admin = std::string(ks::kProductRoot) + "\\Administration";
  ksp::reg::Key host = ksp::reg::Key::Create(ksp::reg::Hive::kCurrentUser,
                                             admin + "\\Hosts\\Trickle", ks::kRegistryFlavour);
  host.SetString("Address", "127.0.0.2");
  host.SetDword("Port", static_cast<uint32_t>(peer.port()));
  ks::SetCurrentHost("Trickle");
  char record[8] = "keep";
  int32_t result = -1;
  auto start = std::chrono::steady_clock::now();
  {
    ks::RemoteClientLock lock;
    ASSERT_EQ(1, UseRemoteHost("dirprov.DLL"));
    ks::ExecParameter p{record, sizeof record};
    ks::ExecTarget t{1, record, sizeof record};
    ks::ExecuteRemote("DirectoryGet", {&p, 1}, {&t, 1}, &result);
  }
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(59));
  EXPECT_LT(waited, std::chrono::seconds(75));
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(record, "keep");
}

}  // namespace
