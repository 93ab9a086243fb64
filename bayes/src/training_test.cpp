/*
 * Tests training, the training queue and auto-training. Each test gets a fresh dictionary with a
 * reset header, a registry key for the filter settings, a tolerance of 5 both ways, files under a
 * test environment folder and captured console output. The tests check message and token counts,
 * that a Ctrl-Z byte ends no file, the queue's order, duplicates and key suffix, and auto-training
 * by sender, recipient and balance.
 */
#include "bayes/training.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bayes/settings.h"
#include "ks/module.h"
#include "ksp/registry.h"
#include "test_support.h"

namespace bayes {
namespace {

class Training : public ::testing::Test {
 protected:
  Training() : dict(std::make_unique<BayesDictionary>()) {
    ResetDictionaryHeader(*dict);
    key =
        ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, MtaFilterKey(), ks::kRegistryFlavour);
    // Tolerances of 5 set the balance that the auto-training test walks through: 105 ham against
    // 100 spam is the last point at which ham may train.
    Engine().hamTolerance = 5;
    Engine().spamTolerance = 5;
  }
  // Writes the bytes under the test environment folder and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string p = env.path(name);
    kstest::WriteFile(p, bytes);
    return p;
  }
  kstest::TestEnv env;
  test::EngineDefaults defaults;
  test::ConsoleCapture console;
  std::unique_ptr<BayesDictionary> dict;
  ksp::reg::Key key;
};

TEST_F(Training, TrainHamAndSpamCountMessagesAndTokens) {
  // "cheap" appears in the Subject and in the body, so each training run adds 2 to that token's
  // count.
  const std::string msg = Write("m.eml", "Subject: cheap pills\r\n\r\ncheap offer\r\n");
  EXPECT_EQ(TrainSpam(dict.get(), msg.c_str()), 1);
  EXPECT_EQ(TrainHam(dict.get(), msg.c_str()), 1);
  EXPECT_EQ(dict->spamMessages, 1);
  EXPECT_EQ(dict->hamMessages, 1);
  const int32_t slot = FindTokenSlot(*dict, "cheap");
  ASSERT_GE(slot, 0);
  EXPECT_EQ(dict->slots[slot].spamCount, 2);
  EXPECT_EQ(dict->slots[slot].hamCount, 2);
  // A missing file trains nothing and is not counted; a missing path is refused.
  EXPECT_EQ(TrainHam(dict.get(), env.path("gone.eml").c_str()), 1);
  EXPECT_EQ(dict->hamMessages, 1);
  EXPECT_EQ(TrainHam(dict.get(), ""), 0);
  EXPECT_EQ(TrainHam(nullptr, msg.c_str()), 0);
  EXPECT_EQ(console.text(),
            "Training: Adding Black\nTraining: Adding White\nTraining: Adding White\n");
}

TEST_F(Training, ACtrlZByteEndsNeitherAMessageNorACommandFile) {
  // Mail and command files are 8-bit data: a Ctrl-Z early in the headers
  // hides nothing after it.
  const std::string msg =
      Write("z.eml", std::string("Subject: pills\r\nX-Pad: \x1A\r\n\r\ncheap viagra\r\n"));
  EXPECT_EQ(TrainSpam(dict.get(), msg.c_str()), 1);
  EXPECT_EQ(dict->spamMessages, 1);
  EXPECT_GE(FindTokenSlot(*dict, "viagra"), 0);
  // The command file puts the Ctrl-Z on the line before Sender, so a match here shows the later
  // lines were still read.
  key.SetString("Good Mail Addresses", "[SMTP:*@good.example]");
  const std::string cmd = Write("z.cmd", std::string("X-Pad=\x1A\r\nSender=[SMTP:joe@good.example]"
                                                     "\r\nAuthenticationStatus=1\r\n"));
  EXPECT_EQ(IsGoodSender(cmd.c_str()), 1);
}

TEST_F(Training, QueueOrderDuplicatesAndKeySuffix) {
  TrainingQueue queue;
  // The duplicate "B.EML_HAM" keeps its first path, and the flush hands entries over in key order,
  // A before B, then leaves the queue empty.
  TrainingQueueAdd(queue, "B.EML_HAM", "/q/B.EML");
  TrainingQueueAdd(queue, "A.EML_SPAM", "/q/A.EML");
  TrainingQueueAdd(queue, "B.EML_HAM", "/q/other");
  std::vector<std::string> seen;
  TrainingQueueFlush(
      queue,
      [&](const std::string& k, const std::string& p) {
        seen.push_back(k + "=" + p);
        return 1;
      },
      true);
  EXPECT_EQ(seen, (std::vector<std::string>{"A.EML_SPAM=/q/A.EML", "B.EML_HAM=/q/B.EML"}));
  EXPECT_EQ(queue.Size(), 0u);
  // The marker the request appended decides, not a "_ham" inside the name.
  EXPECT_FALSE(IsHamQueueKey("NEWS_HAMBURG.EML_SPAM"));
  EXPECT_TRUE(IsHamQueueKey("NEWS_HAMBURG.EML_HAM"));
  const std::string msg = Write("NEWS_HAMBURG.EML", "Subject: news\r\n\r\nbody text\r\n");
  // Trained as spam because of the key's suffix, though the file name contains "_HAM".
  TrainQueuedMessage(dict.get(), "NEWS_HAMBURG.EML_SPAM", msg.c_str());
  EXPECT_EQ(dict->spamMessages, 1);
  EXPECT_EQ(dict->hamMessages, 0);
}

TEST_F(Training, AutoTrainingBySenderRecipientAndBalance) {
  // Two entries: a wildcard domain and, after a comma and a blank, a single address.
  key.SetString("Good Mail Addresses", "[SMTP:*@good.example], [SMTP:x@y]");
  key.SetString("Known Spammer Addresses", "[SMTP:trap@here.example]");
  const std::string msg = Write("m.eml", "Subject: hello there\r\n\r\nbody\r\n");
  // Authenticated and addressed to the trap, so this file passes both the good-sender and the
  // spammer-recipient tests.
  const std::string good = Write("good.cmd",
                                 "Sender=[SMTP:joe@good.example]\r\nAuthenticationStatus=1\r\n"
                                 "Recipients=[SMTP:trap@here.example]\r\n");
  // Status 0 fails the good-sender test. The Recipients value is matched against the trap entry,
  // so the spammer test still passes.
  const std::string unauth = Write("unauth.cmd",
                                   "Sender=[SMTP:joe@good.example]\r\nAuthenticationStatus=0\r\n"
                                   "Recipients=[SMTP:a@b],[SMTP:trap@here.example]\r\n");
  // The last line keeps its last character without a final line break.
  const std::string noBreak =
      Write("nobreak.cmd", "Sender=[SMTP:joe@good.example]\r\nAuthenticationStatus=1");
  const std::string blank = Write("blank.cmd", "Sender= [SMTP:x@y]\r\nAuthenticationStatus=1\r\n");
  EXPECT_EQ(IsGoodSender(good.c_str()), 1);
  EXPECT_EQ(IsGoodSender(unauth.c_str()), 0);
  EXPECT_EQ(IsGoodSender(noBreak.c_str()), 1);
  EXPECT_EQ(IsGoodSender(blank.c_str()), 1);  // the entry keeps its blank and so does the text
  EXPECT_EQ(IsGoodSender(env.path("none.cmd").c_str()), 0);
  EXPECT_EQ(IsKnownSpammerRecipient(unauth.c_str()), 1);

  auto request = [&](const std::string& cmd) {
    return "<FILENAME>" + msg + "</FILENAME><CMDFILE>" + cmd + "</CMDFILE>";
  };
  // First call: 105 <= 100 + 5, so ham trains and becomes 106. Second: 106 > 105, so the spammer
  // test runs on good.cmd and spam becomes 101. Third: 106 <= 101 + 5, but the sender is not
  // authenticated, so spam becomes 102.
  dict->hamMessages = 105;
  dict->spamMessages = 100;
  AutoTrainFromCommandFile(dict.get(), request(good).c_str());
  EXPECT_EQ(dict->hamMessages, 106);
  // 106 ham: ham is out of balance, the spam test is made instead.
  AutoTrainFromCommandFile(dict.get(), request(good).c_str());
  EXPECT_EQ(dict->hamMessages, 106);
  EXPECT_EQ(dict->spamMessages, 101);
  AutoTrainFromCommandFile(dict.get(), request(unauth).c_str());
  EXPECT_EQ(dict->spamMessages, 102);
  // An empty list has no items, so no recipient can match and spam stays at 102.
  key.SetString("Known Spammer Addresses", "");
  AutoTrainFromCommandFile(dict.get(), request(unauth).c_str());
  EXPECT_EQ(dict->spamMessages, 102);
}

}  // namespace
}  // namespace bayes
