// LIBStoreLibrary against the storeprov stand-in (and its variants): loading on
// demand, the wrappers that do not load, the fallback of InsertItemEx and the
// exception reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ksservices/store_library.h"
#include "poprov_fixture.h"

namespace {

using namespace poprovtest;

// Each test points the store's journal at its own file and clears the throw and size switches. The
// exception test below sets KESTRUM_STOREPROV_THROW in this same process, so without the unsetenv
// a later test would have its store calls throw.
class StoreLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTRUM_STOREPROV_JOURNAL", journal_.c_str(), 1);
    unsetenv("KESTRUM_STOREPROV_THROW");
    unsetenv("KESTRUM_STOREPROV_SIZE");
  }
  // Unloading after every test means the next test starts with nothing loaded, which the
  // empty-journal checks in LoadsOnDemandButNotForThreadCallsOrUnInit rely on.
  void TearDown() override { Lib_StoreLibrary_UnInit(); }
  // An application directory with (or without) a storeprov.
  void Install(Store store) {
    // kNone creates only the empty directory, so the wrappers find no library there; kReal and
    // kBare link one of two built libraries in.
    fs::create_directories(env_.path("app64"));
    if (store == Store::kReal)
      fs::create_symlink(Built("lib64/storeprov.so"), env_.path("app64/storeprov.so"));
    if (store == Store::kBare)
      fs::create_symlink(Built("variants/storeprov-bare64/storeprov.so"),
                         env_.path("app64/storeprov.so"));
    SetString(kRoot, "Application Directory", env_.path("app"));
  }
  std::vector<std::string> Journal() { return Lines(journal_); }

  kstest::TestEnv env_;
  std::string journal_ = env_.path("journal.log");
};

TEST_F(StoreLibrary, WithoutAStoreEveryWrapperAnswersZero) {
  for (Store store : {Store::kNone, Store::kBare}) {
    // Removing the directory first keeps the kNone link-free pass from being disturbed and lets
    // the kBare pass create its link, since create_symlink fails on an existing path.
    fs::remove_all(env_.path("app64"));
    Install(store);
    MailboxRecord box = Mailbox("PO", "box");
    // The preset 77 shows that a GetMailboxSize with no store leaves the record as it was.
    box.Size = 77;
    EXPECT_EQ(Lib_GetMailboxSize(&box), 0);
    EXPECT_EQ(box.Size, 77);
    EXPECT_EQ(Lib_RemoveMailboxShares("box", "PO"), 0);
    EXPECT_EQ(Lib_Direct_StoreIndex_InsertItemEx("f", "i", nullptr, 0, &box), 0);
    EXPECT_EQ(Lib_StoreLibrary_UnInit(), 0);
  }
  EXPECT_TRUE(env_.events().empty());  // nothing is reported
}

TEST_F(StoreLibrary, LoadsOnDemandButNotForThreadCallsOrUnInit) {
  Install(Store::kReal);
  EXPECT_EQ(Lib_StoreLibrary_UnInit(), 0);  // never loaded: nothing to free
  EXPECT_EQ(Lib_StoreLibrary_ThreadInit(), 0);
  EXPECT_EQ(Lib_StoreLibrary_SetAffinity(3), 0);
  // UnInit, ThreadInit and SetAffinity ran without loading the library, so nothing reached its
  // journal.
  EXPECT_TRUE(Journal().empty());

  EXPECT_EQ(Lib_StoreLibrary_Init(), 1);
  EXPECT_EQ(Lib_StoreLibrary_ThreadInit(), 1);
  EXPECT_EQ(Lib_StoreFolder_Open("x"), 0);  // an entry point the store lacks
  // The journal below shows this read goes through GetProperty and then FreeProperty.
  EXPECT_EQ(GetItemModifiedDate(), 1700000000);
  { StoreFolderLockGuard guard; }
  EXPECT_EQ(Lib_StoreLibrary_UnInit(), 1);
  EXPECT_EQ(Journal(), (std::vector<std::string>{
                           "storeprov StoreLibrary_Init", "storeprov StoreLibrary_ThreadInit",
                           "storeprov StoreItem_GetProperty \"KS_ITEM_MODIFIEDDATE\"",
                           "storeprov StoreItem_FreeProperty", "storeprov StoreFolder_Lock",
                           "storeprov StoreFolder_UnLock", "storeprov StoreLibrary_UnInit"}));
  // Unloaded: the next wrapper loads it again and resolves afresh.
  EXPECT_EQ(Lib_RemoveMailboxShares("box", "PO"), 1);
  EXPECT_EQ(Journal().back(), "storeprov RemoveMailboxShares \"box\" \"PO\"");
}

TEST_F(StoreLibrary, InsertItemExFallsBackWithoutItsFifthArgument) {
  Install(Store::kReal);
  int extra = 0;
  // A null fifth argument makes the wrapper call the plain InsertItem; a non-null one calls
  // InsertItemEx, in that order in the journal.
  EXPECT_EQ(Lib_Direct_StoreIndex_InsertItemEx("f", "i", nullptr, 0, nullptr), 1);
  EXPECT_EQ(Lib_Direct_StoreIndex_InsertItemEx("f", "i", nullptr, 0, &extra), 1);
  EXPECT_EQ(Journal(), (std::vector<std::string>{"storeprov Direct_StoreIndex_InsertItem",
                                                 "storeprov Direct_StoreIndex_InsertItemEx"}));
}

TEST_F(StoreLibrary, AnExceptionInTheStoreIsReportedOnceAndGivesZero) {
  Install(Store::kReal);
  const std::string where =
      "The exception occurred in : ..\\..\\SERVICES\\Library\\LIBStoreLibrary, line ";
  struct Case {
    const char* kind;
    bool ex;
    std::string text;
  };
  // Three kinds of throw: "std" reports a handled exception with its message, "int" reports only
  // that InsertItemEx raised one, and "com" reports the code, its meaning, the source and the
  // description.
  const Case cases[] = {
      {"std", false,
       "Lib_Direct_StoreIndex_InsertItem handled an exception; session will be dropped.\n"
       "The exception was: the store index is locked\n" +
           where + "998\nLine Trace = 0\n"},
      {"int", true,
       "Lib_Direct_StoreIndex_InsertItemEx raised an exception.\n" + where +
           "984\nLine Trace = 0\n"},
      {"com", false,
       "Lib_Direct_StoreIndex_InsertItem handled a COM error.\nCode = 0x80070005\n"
       "Code meaning = " +
           StoreErrorMeaning(static_cast<int32_t>(0x80070005u)) +
           "\nSource = storeprov\nError Description = Index locked\nLine Trace = 0\n"},
  };
  int extra = 0;
  size_t seen = 0;
  for (const Case& c : cases) {
    setenv("KESTRUM_STOREPROV_THROW", c.kind, 1);
    int result = c.ex ? Lib_Direct_StoreIndex_InsertItemEx("f", "i", nullptr, 0, &extra)
                      : Lib_Direct_StoreIndex_InsertItem("f", "i", nullptr, 0);
    EXPECT_EQ(result, 0) << c.kind;
    auto events = env_.events();
    // Exactly one new event per case; the ASSERT stops the loop so one missing report cannot shift
    // every later comparison.
    ASSERT_EQ(events.size(), seen + 1) << c.kind;
    seen = events.size();
    auto strings = EventStrings(events.back());
    // The event carries two strings and only the second, the report text, is compared whole.
    ASSERT_EQ(strings.size(), 2u);
    EXPECT_EQ(strings[1], c.text) << c.kind;
    EXPECT_NE(events.back().find("\"source\":\"Kestrum\""), std::string::npos);
    EXPECT_NE(events.back().find("\"type\":4"), std::string::npos);
  }
  // Checked on its own because the "com" case builds its expected text from this same function and
  // would agree with any output.
  EXPECT_NE(StoreErrorMeaning(static_cast<int32_t>(0x80070005u)).find("denied"), std::string::npos);
}

}  // namespace
