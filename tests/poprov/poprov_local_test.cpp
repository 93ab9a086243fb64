// poprov on one server: the provider binding, the folders kept in step with
// the records, the size modes and the debug lines. poprov.so, its providers
// (potdprov or the scripted mockprov) and the storeprov stand-in are the built
// libraries, loaded through the platform loader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "poprov_fixture.h"

namespace {

using namespace poprovtest;

class PoprovLocal : public ::testing::Test {
 protected:
  // Both journals point at one file, so lines from mockprov and storeprov keep their relative
  // order. The overrides are cleared because setenv is process-wide: a KESTRUM_MOCKPROV_RESULT set
  // by an earlier test would otherwise still be in force.
  void SetUp() override {
    setenv("KESTRUM_MOCKPROV_JOURNAL", journal_.c_str(), 1);
    setenv("KESTRUM_STOREPROV_JOURNAL", journal_.c_str(), 1);
    for (const char* v : {"KESTRUM_MOCKPROV_RESULT", "KESTRUM_MOCKPROV_SIZELIMIT",
                          "KESTRUM_MOCKPROV_SIZE", "KESTRUM_STOREPROV_SIZE"})
      unsetenv(v);
  }

  // A server of this process (its hive is the test's own HKLM).
  Server& MakeServer(Store store = Store::kReal, const std::string& folder = "srv") {
    // Assigning the unique_ptr destroys any earlier server. Every server of a test shares the hive
    // file hklm.db, and only its folder differs.
    server_ = std::make_unique<Server>(env_.path(folder), env_.path("hklm.db"), store);
    return *server_;
  }
  // A failed load streams the loader's last error into the assertion message.
  void Load() { ASSERT_TRUE(poprov_.Load(*server_)) << ksp::GetLastError(); }

  std::vector<std::string> Journal() { return Lines(journal_); }
  // The file is removed rather than truncated, so Journal afterwards holds only lines written
  // after this call.
  void ClearJournal() { std::remove(journal_.c_str()); }
  bool Journaled(const std::string& start) {
    // rfind with position 0 tests only for a prefix. For example, "mockprov PostofficeRemove"
    // matches any line that begins with those words.
    for (const std::string& line : Journal())
      if (line.rfind(start, 0) == 0) return true;
    return false;
  }
  // Second insertion strings of the events so far.
  std::vector<std::string> EventTexts() {
    // Only events with exactly two insertion strings count. The first string is the short title,
    // such as "Kestrum Postoffice Provider error: 126", and the second is the full text searched
    // here.
    std::vector<std::string> texts;
    for (const std::string& e : env_.events()) {
      auto s = EventStrings(e);
      if (s.size() == 2) texts.push_back(s[1]);
    }
    return texts;
  }
  size_t CountEvents(const std::string& part) {
    size_t n = 0;
    // The bool adds 0 or 1, so this counts events containing the part, not how often the part
    // occurs.
    for (const std::string& t : EventTexts()) n += t.find(part) != std::string::npos;
    return n;
  }

  kstest::TestEnv env_;
  // env_ is declared above, so it is constructed first and env_.path can be called in this
  // initializer.
  std::string journal_ = env_.path("journal.log");
  std::unique_ptr<Server> server_;
  // Members are destroyed in reverse order: poprov_ first, then server_, then env_.
  Poprov poprov_;
};

// ---------------------------------------------------------------------------
// Provider binding

TEST_F(PoprovLocal, AMissingProviderLibraryIsReportedAtEveryAttempt) {
  Server& s = MakeServer();
  s.UseProvider("Gone", "nosuch.dll");
  Load();
  auto po = Postoffice("Sales", "SALES");
  EXPECT_EQ(poprov_.Call("PostofficeGet", &po), 0);
  EXPECT_EQ(poprov_.Call("PostofficeGet", &po), 0);
  // At attach and at each call: the path as formed, the loader's error, the title.
  std::string text =
      "An error was reported by the configuration provider abstraction interface. "
      "Load Library (" +
      s.app64 + "\\nosuch.dll) Failed. Error: 126";
  // The count is 3: one event at Load and one for each of the two calls. The path is app64 joined
  // with a backslash, and the library keeps the name as registered.
  EXPECT_EQ(CountEvents(text), 3u);
  auto strings = EventStrings(env_.events().back());
  ASSERT_EQ(strings.size(), 2u);
  // The last event's first string carries only the code, not the path.
  EXPECT_EQ(strings[0], "Kestrum Postoffice Provider error: 126");

  // No "Provider DLL": the path ends with the separator.
  s.UseProvider("NoDll", "x");
  WithHive(s.hive, [&] { DeleteValue(std::string(kProviderKey) + "\\NoDll", "Provider DLL"); });
  // Selecting succeeds even though the "Provider DLL" value is gone; the failure shows only when
  // the library is loaded.
  EXPECT_EQ(poprov_.SelectProvider("NoDll"), 1);
  EXPECT_EQ(poprov_.Call("PostofficeGet", &po), 0);
  // Exactly one event has this form, though both the select and the call came after the value was
  // deleted.
  EXPECT_EQ(CountEvents("Load Library (" + s.app64 + "\\) Failed."), 1u);
}

TEST_F(PoprovLocal, AnUnreadableCurrentProviderIsReportedAtEveryCall) {
  Server& s = MakeServer();
  WithHive(s.hive, [&] { DeleteValue(kProviderKey, "Current Provider"); });
  Load();
  auto po = Postoffice("Sales", "SALES");
  EXPECT_EQ(poprov_.Call("PostofficeGet", &po), 0);
  EXPECT_EQ(poprov_.Call("PostofficeAdd", &po), 0);
  // The count is 3 again: attach, the Get and the Add each read the missing value.
  EXPECT_EQ(CountEvents(std::string("when accessing Registry Key ") + kProviderKey +
                        ":Current Provider. Error: 2"),
            3u);
  // No mockprov line means no provider function was reached.
  EXPECT_FALSE(Journaled("mockprov"));
  // With no provider bound, the Add made no mail folder.
  EXPECT_FALSE(fs::exists(s.mail + "/SALES"));
}

TEST_F(PoprovLocal, WithoutAnApplicationDirectoryNothingIsLoaded) {
  Server& s = MakeServer();
  WithHive(s.hive, [&] { DeleteValue(kRoot, "Application Directory"); });
  // A library of that name in the working folder must not be picked up.
  fs::create_directories(env_.path("cwd/64"));
  // A link named mockprov.so sits where a relative "64" path would find it from the working
  // folder.
  fs::create_symlink(Built("tests/poprov-modules/mockprov.so"), env_.path("cwd/64/mockprov.so"));
  std::string saved = fs::current_path();
  fs::current_path(env_.path("cwd"));
  Load();
  auto po = Postoffice("Sales", "SALES");
  EXPECT_EQ(poprov_.Call("PostofficeGet", &po), 0);
  // The working folder is process-wide, so it is restored before the checks and later tests see
  // the usual one.
  fs::current_path(saved);
  EXPECT_FALSE(Journaled("mockprov"));
  // The message names the relative path "64\mockprov.dll". GE is used because the attach and the
  // call may each report it.
  EXPECT_GE(CountEvents("Load Library (64\\mockprov.dll) Failed. Error: 2"), 1u);
}

TEST_F(PoprovLocal, SelectProviderSwitchesAndHandsBack) {
  Server& s = MakeServer();
  s.AddProvider("Other", "MOCKPROV2.DLL");
  Load();
  auto po = Postoffice("Sales", "SALES");
  // Each probe clears the journal and expects exactly one line, whose prefix names the provider
  // that served the call.
  auto calledBy = [&](const std::string& provider) {
    ClearJournal();
    poprov_.Call("PostofficeGet", &po);
    auto lines = Journal();
    return lines.size() == 1 && lines[0].rfind(provider + " PostofficeGet", 0) == 0;
  };
  EXPECT_TRUE(calledBy("mockprov"));
  poprov_.SelectProvider("Other");
  EXPECT_TRUE(calledBy("mockprov2"));
  // An empty name hands back to the registry's "Current Provider", which is mockprov here.
  poprov_.SelectProvider("");
  EXPECT_TRUE(calledBy("mockprov"));
  // Another spelling names the same registry key but makes its own map entry.
  poprov_.SelectProvider("OTHER");
  EXPECT_TRUE(calledBy("mockprov2"));

  // The library is registered as MOCKPROV2.DLL but loaded here by its built name, which adds one
  // reference.
  ksp::Module other = ksp::LoadLibrary(s.app64 + "/mockprov2.so");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(ksp::ModuleRefCount(other), 3);  // "Other", "OTHER" and this test
  poprov_.Free();                            // detach frees every entry
  EXPECT_EQ(ksp::ModuleRefCount(other), 1);
  ksp::FreeLibrary(other);
}

// A host that exits without freeing poprov: the store it started is shut down
// too, and before the store's own detach at exit.
TEST_F(PoprovLocal, ProcessExitShutsTheStoreDownBeforeItsOwnDetach) {
  MakeServer();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // std::exit, not _exit, so the exit-time handlers of the libraries loaded in the child run. Exit
  // status 3 marks a failed Load.
  if (pid == 0) std::exit(poprov_.Load(*server_) ? 0 : 3);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> store;
  // The child inherited the journal environment, so its lines land in the same file. Only
  // storeprov's lines are kept for the order check.
  for (const std::string& line : Journal())
    if (line.rfind("storeprov ", 0) == 0) store.push_back(line);
  EXPECT_EQ(store,
            (std::vector<std::string>{"storeprov StoreLibrary_Init",
                                      "storeprov StoreLibrary_UnInit", "storeprov process exit"}));
}

TEST_F(PoprovLocal, SetLoggingFunctionGoesToTheProvider) {
  Server& s = MakeServer();
  s.AddProvider("Lean", "mockprov_lean.dll");
  Load();
  int context = 0;
  // The export is reached through a four-pointer signature; poprov_.Call is not used here.
  auto set =
      reinterpret_cast<int (*)(void*, void*, void*, void*)>(poprov_.Proc("SetLoggingFunction"));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set(&context, &context, nullptr, nullptr), 7);  // the provider's own result
  EXPECT_TRUE(Journaled("mockprov SetLoggingFunction callback"));
  poprov_.SelectProvider("Lean");  // lacks SetLoggingFunction: 0, nothing reported
  size_t events = env_.events().size();
  EXPECT_EQ(set(&context, &context, nullptr, nullptr), 0);
  // An unchanged event count shows that the missing export in Lean is not reported.
  EXPECT_EQ(env_.events().size(), events);
  // GroupMemberGetLastError is called with no arguments while Lean is selected, and it gives 0.
  EXPECT_EQ(reinterpret_cast<int (*)()>(poprov_.Proc("GroupMemberGetLastError"))(), 0);
}

TEST_F(PoprovLocal, ModulesInOneProcessKeepTheirOwnCopies) {
  // poprov and potdprov export the same names; each call binds to its own.
  Server& s = MakeServer();
  s.UseProvider("Tab", "potdprov.dll");
  Load();
  ksp::Module potdprov = ksp::LoadLibrary(s.app64 + "/potdprov.so");
  ASSERT_NE(potdprov, nullptr);
  auto direct =
      reinterpret_cast<int (*)(PostofficeRecord*)>(ksp::GetProcAddress(potdprov, "PostofficeAdd"));
  auto a = Postoffice("Alpha", "ALPHA"), b = Postoffice("Beta", "BETA");
  EXPECT_EQ(direct(&a), 1);
  EXPECT_EQ(poprov_.Call("PostofficeAdd", &b), 1);
  // Alpha went straight to potdprov and Beta went through poprov, so only BETA got a mail folder.
  EXPECT_FALSE(fs::exists(s.mail + "/ALPHA"));  // potdprov keeps no folders
  EXPECT_TRUE(fs::exists(s.mail + "/BETA/MAILROOT"));
  // Both rows share one table, in call order, joined by CRLF with no line end after the last row.
  EXPECT_EQ(kstest::ReadFile(s.config + "/POSTOFFICE.TAB"), "Alpha\t1\tALPHA\r\nBeta\t1\tBETA");
  ksp::FreeLibrary(potdprov);
}

// ---------------------------------------------------------------------------
// Folders

TEST_F(PoprovLocal, FoldersAndTablesFollowEveryCall) {
  Server& s = MakeServer();
  s.UseProvider("Tab", "potdprov.dll");
  Load();
  auto po = Postoffice("Sales", "SALES");
  ASSERT_EQ(poprov_.Call("PostofficeAdd", &po), 1);
  // Tree lists paths relative to its argument, with folders ending in "/".
  EXPECT_EQ(Tree(s.mail), (std::vector<std::string>{"SALES/", "SALES/MAILROOT/"}));
  EXPECT_EQ(Tree(s.config + "/POSTOFFICES/SALES"),
            (std::vector<std::string>{"ANNOTATIONS/", "DEFAULT.KSD", "GROUPS/", "LISTS/",
                                      "MAILBOXES/", "RULES/"}));
  // The postoffice's DEFAULT.KSD is a copy of POSTOFFICES/DEFAULT.KSD, which stays in place
  // (checked at the end of this test).
  EXPECT_EQ(kstest::ReadFile(s.config + "/POSTOFFICES/SALES/DEFAULT.KSD"), kTemplate);
  EXPECT_EQ(kstest::ReadFile(s.config + "/POSTOFFICE.TAB"), "Sales\t1\tSALES");

  // A mailbox: folder, Inbox and the welcome message with a fresh Date line.
  auto joe = Mailbox("SALES", "joe", "joe@example.com");
  ASSERT_EQ(poprov_.Call("MailboxAdd", &joe), 1);
  std::string welcome = kstest::ReadFile(s.mail + "/SALES/MAILROOT/joe/Inbox/DEFAULT.KSD");
  EXPECT_EQ(welcome.rfind("From: postmaster\r\nSubject: Welcome\r\nDate: ", 0), 0u) << welcome;
  EXPECT_NE(welcome.find("\r\n\r\nWelcome to your new mailbox.\r\n"), std::string::npos);
  // The stored redirect is the given address wrapped as [SMTP:...].
  EXPECT_EQ(kstest::ReadFile(s.config + "/POSTOFFICES/SALES/MAILBOX.TAB"),
            "joe\t1\t-1\t0\t[SMTP:joe@example.com]");

  // An Inbox that is already there keeps its content and gets no welcome.
  fs::create_directories(s.mail + "/SALES/MAILROOT/ann/Inbox");
  // A file in ann's existing Inbox shows whether the add overwrites or adds anything there.
  kstest::WriteFile(s.mail + "/SALES/MAILROOT/ann/Inbox/kept.eml", "x");
  auto ann = Mailbox("SALES", "ann");
  ASSERT_EQ(poprov_.Call("MailboxAdd", &ann), 1);
  EXPECT_EQ(Tree(s.mail + "/SALES/MAILROOT/ann"),
            (std::vector<std::string>{"Inbox/", "Inbox/kept.eml"}));

  // Removing joe deletes his folders and his .SYS file, nothing else.
  fs::create_directories(s.config + "/POSTOFFICES/SALES/MAILBOXES/joe/sub");
  kstest::WriteFile(s.config + "/POSTOFFICES/SALES/MAILBOXES/joe.SYS", "x");
  // The removal criteria carry the address already wrapped, as stored.
  auto joeMatch = Mailbox("SALES", "joe", "[SMTP:joe@example.com]");
  ASSERT_EQ(poprov_.Call("MailboxRemove", &joeMatch), 1);
  EXPECT_FALSE(fs::exists(s.mail + "/SALES/MAILROOT/joe"));
  // An empty MAILBOXES means both joe's folder (with its sub folder) and joe.SYS are gone.
  EXPECT_EQ(Tree(s.config + "/POSTOFFICES/SALES/MAILBOXES"), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(s.mail + "/SALES/MAILROOT/ann/Inbox/kept.eml"));
  // ann's row remains, with an empty redirect field.
  EXPECT_EQ(kstest::ReadFile(s.config + "/POSTOFFICES/SALES/MAILBOX.TAB"), "ann\t1\t-1\t0\t");

  // Removing the postoffice (its Account in another letter case) takes both trees.
  auto match = Postoffice("Sales", "sales");
  ASSERT_EQ(poprov_.Call("PostofficeRemove", &match), 1);
  EXPECT_EQ(Tree(s.mail), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(s.config + "/POSTOFFICES/SALES"));
  EXPECT_EQ(kstest::ReadFile(s.config + "/POSTOFFICES/DEFAULT.KSD"), kTemplate);
}

TEST_F(PoprovLocal, NamesThatAreNotOneFolderNameChangeNothingOutsideTheRoots) {
  Server& s = MakeServer();
  // What a traversal would reach: the server's own folder, beside the roots.
  kstest::WriteFile(s.root + "/victim.txt", "precious");
  // These folders give names such as "../x" and "..\x" real targets near the roots. Tree(s.root)
  // covers them all.
  fs::create_directories(s.mail + "/PO/MAILROOT/x");
  fs::create_directories(s.root + "/x");
  Load();
  auto before = Tree(s.root);
  // The names include ones with separators, a drive-style colon, a control character and a
  // wildcard.
  const char* names[] = {"..", ".", "a/b", "../x", "..\\x", "a\\b", "x\x01y", "c:d", "*"};
  for (const char* name : names) {
    ClearJournal();
    auto po = Postoffice("P", name);
    EXPECT_EQ(poprov_.Call("PostofficeAdd", &po), 0) << name;
    auto mb = Mailbox(name, "box"), mb2 = Mailbox("PO", name);
    EXPECT_EQ(poprov_.Call("MailboxAdd", &mb), 0) << name;
    EXPECT_EQ(poprov_.Call("MailboxAdd", &mb2), 0) << name;
    // Each add is refused before the provider, so the journal stays empty.
    EXPECT_TRUE(Journal().empty()) << name << ": no provider is asked to add it";

    // A remove still goes to the provider; the folders are left alone.
    EXPECT_EQ(poprov_.Call("PostofficeRemove", &po), 1) << name;
    // Only mb2 is removed; its postoffice is PO, and the mailbox name is the bad one.
    EXPECT_EQ(poprov_.Call("MailboxRemove", &mb2), 1) << name;
    EXPECT_TRUE(Journaled("mockprov PostofficeRemove")) << name;
    EXPECT_EQ(Tree(s.root), before) << name;
  }
  // Each name gives two events, one from the postoffice removal and one from the mailbox removal:
  // 9 names make 18.
  EXPECT_EQ(CountEvents("were not deleted: the name is not a single folder name."),
            2 * (sizeof names / sizeof *names));
}

TEST_F(PoprovLocal, ARemoveNeverReachesThroughALinkBelowTheRoots) {
  Server& s = MakeServer();
  fs::create_directories(env_.path("elsewhere/box"));
  kstest::WriteFile(env_.path("elsewhere/box/precious.txt"), "x");
  fs::create_directories(s.mail + "/PO");
  // MAILROOT is a link to a folder outside the roots, and "box" exists behind it.
  fs::create_directory_symlink(env_.path("elsewhere"), s.mail + "/PO/MAILROOT");
  Load();
  auto box = Mailbox("PO", "box");
  // 1 is the provider's answer, while the file behind the link stays in place.
  EXPECT_EQ(poprov_.Call("MailboxRemove", &box), 1);
  EXPECT_TRUE(fs::exists(env_.path("elsewhere/box/precious.txt")));
}

TEST_F(PoprovLocal, EmptyNamesKeepTheirMeaningAndTouchNoFolder) {
  Server& s = MakeServer();
  Load();
  auto before = Tree(s.root);
  auto po = Postoffice("Nameless", "");
  EXPECT_EQ(poprov_.Call("PostofficeAdd", &po), 1);  // the provider's answer
  // A removal by an empty Account would remove records of any Account while
  // no folder could be named: refused before the provider.
  ClearJournal();
  // 0 with an empty journal: the removal stopped before the provider.
  EXPECT_EQ(poprov_.Call("PostofficeRemove", &po), 0);
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(Tree(s.root), before);
  EXPECT_EQ(kstest::ReadFile(s.config + "/POSTOFFICES/DEFAULT.KSD"), kTemplate);

  auto noPo = Mailbox("", "box");
  ClearJournal();
  // An empty postoffice for a mailbox add is refused before the provider too.
  EXPECT_EQ(poprov_.Call("MailboxAdd", &noPo), 0);
  EXPECT_TRUE(Journal().empty());

  // An empty or "(Nil)" mailbox name reads as any mailbox: refused before
  // the store library and the provider, no folder deleted.
  fs::create_directories(s.mail + "/PO/MAILROOT");
  before = Tree(s.root);
  for (const char* any : {"", "(Nil)"}) {
    auto noMb = Mailbox("PO", any);
    EXPECT_EQ(poprov_.Call("MailboxRemove", &noMb), 0) << any;
  }
  // The empty journal also shows that storeprov's RemoveMailboxShares was not called.
  EXPECT_TRUE(Journal().empty());
  EXPECT_EQ(Tree(s.root), before);
}

TEST_F(PoprovLocal, EmptyRootsSkipTheFolderWork) {
  Server& s = MakeServer();
  WithHive(s.hive, [&] {
    // The Mail Root value is present but empty, while the configuration value is absent; each of
    // these reads as an empty root.
    SetString(kConnectorKey, "Mail Root Directory", "");
    DeleteValue(kRoot, "Configuration Directory");
  });
  fs::create_directories(env_.path("cwd"));
  std::string saved = fs::current_path();
  // The working folder is switched so that any folder made from a relative path would appear under
  // cwd.
  fs::current_path(env_.path("cwd"));
  Load();
  auto a = Postoffice("A", "AAA"), b = Postoffice("B", "BBB");
  auto box = Mailbox("AAA", "box");
  EXPECT_EQ(poprov_.Call("PostofficeAdd", &a), 1);
  EXPECT_EQ(poprov_.Call("PostofficeAdd", &b), 1);
  EXPECT_EQ(poprov_.Call("MailboxAdd", &box), 1);
  EXPECT_EQ(poprov_.Call("PostofficeRemove", &a), 1);
  fs::current_path(saved);
  EXPECT_EQ(Tree(env_.path("cwd")), std::vector<std::string>{});
  // "/AAA" is where an empty root joined with "/" would put the postoffice.
  EXPECT_FALSE(fs::exists("/AAA"));
  // Each empty root is reported once over the load and the four calls, not once per call.
  EXPECT_EQ(CountEvents("\"Mail Root Directory\" is empty"), 1u);
  EXPECT_EQ(CountEvents("\"Configuration Directory\" is empty"), 1u);
}

TEST_F(PoprovLocal, TheTemplateIsNeverCopiedOntoItself) {
  Server& s = MakeServer();
  // A postoffice folder that is the POSTOFFICES folder itself.
  fs::create_directory_symlink(s.config + "/POSTOFFICES", s.config + "/POSTOFFICES/LOOP");
  Load();
  auto po = Postoffice("Loop", "LOOP");
  // The add still gives 1, and the template is left unchanged.
  EXPECT_EQ(poprov_.Call("PostofficeAdd", &po), 1);
  EXPECT_EQ(kstest::ReadFile(s.config + "/POSTOFFICES/DEFAULT.KSD"), kTemplate);
}

TEST_F(PoprovLocal, MailboxCallsWrapTheRedirectAndRemoveSharesFirst) {
  Server& s = MakeServer();
  fs::create_directories(s.mail + "/PO/MAILROOT");
  Load();
  auto box = Mailbox("PO", "box", "joe@example.com");
  EXPECT_EQ(poprov_.Call("MailboxAdd", &box), 1);
  EXPECT_TRUE(
      Journaled("mockprov MailboxAdd Postoffice=PO;Mailbox=box;"
                "RedirectAddress=[SMTP:joe@example.com];"));
  auto match = Mailbox("PO", "box", "plain@x"), changed = Mailbox("PO", "box", "new@x");
  // The match criteria reach the provider as given (plain@x stays unwrapped), while the new values
  // are wrapped.
  EXPECT_EQ(poprov_.Call("MailboxEdit", &match, &changed), 1);
  EXPECT_TRUE(Journaled("mockprov MailboxEdit Postoffice=PO;Mailbox=box;RedirectAddress=plain@x;"));
  // The edit is the last journal line, with the new record after "->".
  EXPECT_NE(Journal().back().find("-> Postoffice=PO;Mailbox=box;RedirectAddress=[SMTP:new@x];"),
            std::string::npos);

  // A failing provider remove still leaves the shares removed, and the folders.
  setenv("KESTRUM_MOCKPROV_RESULT", "0", 1);
  ClearJournal();
  auto gone = Mailbox("PO", "box");
  EXPECT_EQ(poprov_.Call("MailboxRemove", &gone), 0);
  auto lines = Journal();
  ASSERT_EQ(lines.size(), 2u);
  // The shares are removed before the provider is asked. The arguments are the mailbox first, then
  // the postoffice.
  EXPECT_EQ(lines[0], "storeprov RemoveMailboxShares \"box\" \"PO\"");
  EXPECT_EQ(lines[1].rfind("mockprov MailboxRemove", 0), 0u);
  // With the provider's 0 answer, the folders stay.
  EXPECT_TRUE(fs::exists(s.mail + "/PO/MAILROOT/box/Inbox"));
}

// ---------------------------------------------------------------------------
// Sizes

TEST_F(PoprovLocal, SizeModesOfEveryGetAndFindCall) {
  Server& s = MakeServer();
  fs::create_directories(s.mail + "/PO/MAILROOT/box/Inbox");
  kstest::WriteFile(s.mail + "/PO/MAILROOT/box/Inbox/1.eml", std::string(1000, 'm'));
  // _DIRSIZE.TMP holds 730, which mode -3 reports without asking the store.
  kstest::WriteFile(s.mail + "/PO/MAILROOT/box/_DIRSIZE.TMP", "730\r\n");
  // 1005 matches the 1000-byte message plus the 5 bytes of "730\r\n".
  const int32_t bytes = 1005;  // what the store counts in the folder
  Load();
  struct Case {
    int32_t mode, sizeLimit, size;
    bool storeAsked;
  };
  // Modes -4 and -3 never ask the store. Mode -2 asks only when the provider's size limit is not
  // -1 (limit -1 gives 0). Modes 0, -1 and 12345 always ask. For example, {-2, 100} gives 1005.
  const Case cases[] = {{-4, 100, 0, false},      {-3, 100, 730, false}, {-2, -1, 0, false},
                        {-2, 100, bytes, true},   {0, 100, bytes, true}, {-1, -1, bytes, true},
                        {12345, 100, bytes, true}};
  // The position pointer is passed only to MailboxGetByPosition.
  int32_t position = 1;
  for (const char* fn : {"MailboxGet", "MailboxGet_Ex", "MailboxFindFirst", "MailboxFindNext_Ex",
                         "MailboxGetByPosition"}) {
    for (const Case& c : cases) {
      setenv("KESTRUM_MOCKPROV_SIZELIMIT", std::to_string(c.sizeLimit).c_str(), 1);
      ClearJournal();
      auto box = Mailbox("PO", "box");
      box.Size = c.mode;
      // The _Ex variants take an extra int, here 99, so they are called through a two-argument
      // cast. The loop covers 5 functions with 7 cases each, 35 calls in all.
      int result =
          std::string(fn) == "MailboxGetByPosition" ? poprov_.Call(fn, &box, &position)
          : std::string(fn).ends_with("_Ex")
              ? reinterpret_cast<int (*)(MailboxRecord*, int32_t)>(poprov_.Proc(fn))(&box, 99)
              : poprov_.Call(fn, &box);
      EXPECT_EQ(result, 1) << fn << " mode " << c.mode;
      EXPECT_EQ(box.Size, c.size) << fn << " mode " << c.mode;
      EXPECT_EQ(Journaled("storeprov GetMailboxSize \"PO\" \"box\""), c.storeAsked)
          << fn << " mode " << c.mode;
    }
  }
  // Nothing found: Size 0 whatever the mode.
  setenv("KESTRUM_MOCKPROV_RESULT", "0", 1);
  auto box = Mailbox("PO", "box");
  box.Size = -3;
  EXPECT_EQ(poprov_.Call("MailboxFindFirst", &box), 0);
  EXPECT_EQ(box.Size, 0);
}

TEST_F(PoprovLocal, WithoutAStoreTheProviderSizeStays) {
  for (Store store : {Store::kNone, Store::kBare}) {
    bool none = store == Store::kNone;
    SCOPED_TRACE(none ? "no storeprov" : "storeprov without entry points");
    // The earlier poprov is freed before its server is replaced; in the first round it was never
    // loaded.
    poprov_.Free();
    MakeServer(store, none ? "without-store" : "bare-store");
    Load();
    auto got = Mailbox("PO", "box"), found = Mailbox("PO", "box");
    got.Size = 0;
    found.Size = 0;
    EXPECT_EQ(poprov_.Call("MailboxGet", &got), 1);
    EXPECT_EQ(got.Size, -1);  // as the provider wrote it
    EXPECT_EQ(poprov_.Call("MailboxFindFirst", &found), 1);
    EXPECT_EQ(found.Size, 0);  // the provider's find leaves it: the caller's mode
  }
}

TEST_F(PoprovLocal, AProviderWithoutTheFunction) {
  Server& s = MakeServer();
  s.UseProvider("Lean", "mockprov_lean.dll");
  Load();
  auto next = Mailbox("PO", "box"), get = Mailbox("PO", "box");
  next.Size = 55;
  get.Size = 55;
  // FindNext without the export gives 0 and leaves the caller's 55.
  EXPECT_EQ(poprov_.Call("MailboxFindNext", &next), 0);
  EXPECT_EQ(next.Size, 55);
  EXPECT_EQ(poprov_.Call("MailboxGet", &get), 0);
  // Get without the export gives 0 and sets Size to 0.
  EXPECT_EQ(get.Size, 0);
}

TEST_F(PoprovLocal, ConsoleDebugModePrintsTheInfoLines) {
  Server& s = MakeServer();
  WithHive(s.hive, [&] { SetDword(kRoot, "Console Debug Mode", 1); });
  // The store's size of 42 shows in none of the expected lines.
  setenv("KESTRUM_STOREPROV_SIZE", "42", 1);
  setenv("KESTRUM_MOCKPROV_SIZELIMIT", "100", 1);
  Load();
  auto run = [&](const char* fn) {
    auto box = Mailbox("PO", "box");
    ::testing::internal::CaptureStdout();
    poprov_.Call(fn, &box);
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(run("MailboxGet"), "INFO: Calling StoreMailboxGetSize for Mailbox (PO/box)\n");
  // The 100 in the line matches the SIZELIMIT set above.
  EXPECT_EQ(run("MailboxFindFirst"), "INFO: MailboxFindFirst returned Mailbox (0/100)\n");
  EXPECT_EQ(run("MailboxFindNext"), "INFO: MailboxFindNext returned Mailbox (0/100) (0/100)\n");
  setenv("KESTRUM_MOCKPROV_RESULT", "0", 1);
  // After a 0 answer, Get prints its "returned" line instead of the store call, while FindFirst
  // prints nothing.
  EXPECT_EQ(run("MailboxGet"), "INFO: MailboxGet returned Mailbox (PO/box)\n");
  EXPECT_EQ(run("MailboxFindFirst"), "");
}

TEST_F(PoprovLocal, PositionAndLengthCallsPassThrough) {
  MakeServer();
  Load();
  int32_t position = 7;
  EXPECT_EQ(poprov_.Call("PostofficeSetPosition", &position), 1);
  EXPECT_EQ(poprov_.Call("MailboxSetPosition", &position), 1);
  auto po = Postoffice("Sales", "SALES");
  auto box = Mailbox("PO", "box");
  setenv("KESTRUM_MOCKPROV_RESULT", "3", 1);
  // The provider's 3 passes through unchanged for both lengths.
  EXPECT_EQ(poprov_.Call("PostofficeGetLength", &po), 3);
  EXPECT_EQ(poprov_.Call("MailboxGetLength", &box), 3);
  EXPECT_TRUE(Journaled("mockprov PostofficeSetPosition 7"));
  EXPECT_TRUE(Journaled("mockprov MailboxSetPosition 7"));
  // A null position gives 0. The journal checks above ran before this call, so it is not checked
  // there.
  EXPECT_EQ(poprov_.Call("PostofficeSetPosition", static_cast<int32_t*>(nullptr)), 0);
}

}  // namespace
