// LIBOption against the optprov stand-in and its variants, loaded through the
// platform loader from the application directory of the test's own registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ksliboption/lib_option.h"
#include "ks/module.h"
#include "ksservices/storeprov_api.h"
#include "ks_test_env.h"
#include "ks_test_optprov.h"
#include "ksp/error.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace {

// The module directory with "64" appended in the 64-bit flavour, as the loader expects it. Loading
// it again here adds a reference, which lets a test read the module's count.
std::string LibraryPath(const std::string& variant) {
  return kstest::OptprovDirectory(variant) + (ks::kIs32BitFlavour ? "" : "64") + "/optprov.so";
}

// Escapes only backslashes and newlines. This is enough to find the expected texts inside the JSON
// event records, because those texts hold both characters but no quotes.
std::string JsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

class LibOption : public testing::Test {
 protected:
  // The provider state is process-wide and kept alive between tests, so it is freed first. The
  // options file is tab-separated (scope, owner, key, value). Its rows cover leading digits, an
  // empty value, a word, a negative number, a number beyond int32, a 2000-character text and a
  // number followed by 997 letters.
  void SetUp() override {
    CleanUpOptionProvider();
    setenv("KESTRUM_OPTIONS_FILE", env_.path("options.txt").c_str(), 1);
    setenv("KESTRUM_OPTPROV_JOURNAL", env_.path("journal.txt").c_str(), 1);
    kstest::WriteFile(env_.path("options.txt"),
                      "# scope, owner, key, value\n"
                      "1\tSALES\tDefaultDirectorySink\tLDAP\n"
                      "0\tLDAP\tMode\t12abc\n"
                      "0\tLDAP\tEmpty\t\n"
                      "0\tLDAP\tWord\tabc\n"
                      "0\tLDAP\tNegative\t-7\n"
                      "0\tLDAP\tBig\t99999999999\n"
                      "2\tSALES/john\tAntivirus\t1\n"
                      "1\tSALES\tLong\t" +
                          std::string(2000, 'v') + "\n" + "1\tSALES\tLongNumber\t123" +
                          std::string(997, 'x') + "\n");
  }
  void TearDown() override { CleanUpOptionProvider(); }

  // The journal's lines in order; an empty journal gives none.
  std::vector<std::string> Journal() {
    std::vector<std::string> lines;
    std::string text = kstest::ReadFile(env_.path("journal.txt"));
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  kstest::TestEnv env_;
};

TEST_F(LibOption, WithoutOptprovThereAreNoOptions) {
  std::filesystem::create_directories(env_.path("empty"));
  ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, ks::kProductRoot, ks::kRegistryFlavour)
      .SetString("Application Directory", env_.path("empty"));
  char value[kOptionValueSize] = "junk";
  // The Application Directory is an empty folder, so the load fails and the buffer is cleared to
  // "". Because of that failure, p.library stays null.
  EXPECT_EQ(GetOptionString(1, "SALES", "DefaultDirectorySink", value), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(GetOptionValue(0, "LDAP", "Mode"), 0);
  EXPECT_EQ(InitializeOptionProvider(), 0);

  // A failed load is tried again: once optprov is there, the next read finds it.
  kstest::UseOptprovVariant("");
  // The library is still null, so this read loads again. "12abc" converts to 12, and the failed
  // load left no event.
  EXPECT_EQ(GetOptionValue(0, "LDAP", "Mode"), 12);
  EXPECT_TRUE(env_.events().empty());
}

TEST_F(LibOption, NoApplicationDirectoryLoadsNothingRelative) {
  if (ks::kIs32BitFlavour)
    GTEST_SKIP() << "the relative form \"64\\optprov.DLL\" is the 64-bit flavour's";
  // A working folder holding 64/optprov.so must not be searched.
  std::filesystem::create_directories(env_.path("cwd/64"));
  std::filesystem::copy_file(LibraryPath(""), env_.path("cwd/64/optprov.so"));
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(env_.path("cwd").c_str()), 0);
  // The test environment sets no Application Directory, so the path is "" and nothing loads, even
  // though a 64/optprov.so sits in the working folder.
  char value[kOptionValueSize] = "junk";
  int r = GetOptionString(1, "SALES", "DefaultDirectorySink", value);
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(r, 0);
  EXPECT_STREQ(value, "");
}

TEST_F(LibOption, ReadsTextsAndNumbers) {
  kstest::UseOptprovVariant("");
  EXPECT_EQ(InitializeOptionProvider(), 1);
  char value[kOptionValueSize + 16];
  // The 16 bytes past kOptionValueSize are marked, so the test can show that the provider was told
  // a size of 1024 and wrote nothing beyond it.
  std::memset(value, 0x5A, sizeof value);
  // The lowercase owner "sales" is expected to match the SALES row.
  EXPECT_EQ(GetOptionString(1, "sales", "DefaultDirectorySink", value), 1);
  EXPECT_STREQ(value, "LDAP");
  EXPECT_EQ(GetOptionString(2, "SALES/john", "Antivirus", value), 1);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(GetOptionString(1, "SALES", "Missing", value), 0);
  // A value longer than the buffer is cut inside it.
  EXPECT_EQ(GetOptionString(1, "SALES", "Long", value), 1);
  EXPECT_EQ(std::strlen(value), static_cast<size_t>(kOptionValueSize - 1));
  for (int i = kOptionValueSize; i < kOptionValueSize + 16; ++i) EXPECT_EQ(value[i], 0x5A);

  struct Case {
    int scope;
    const char* owner;
    const char* key;
    int32_t expected;
  } cases[] = {
      {0, "LDAP", "Mode", 12},         {0, "LDAP", "Empty", 0},        {0, "LDAP", "Word", 0},
      {0, "LDAP", "Negative", -7},     {0, "LDAP", "Big", 2147483647}, {0, "LDAP", "Missing", 0},
      {1, "SALES", "LongNumber", 123},
  };
  // Traced: Mode 12abc gives 12; an empty value or "abc" gives 0; Big 99999999999 is clamped to
  // 2147483647; LongNumber is cut at 255 characters to 123 followed by letters, which gives 123.
  for (const Case& c : cases)
    EXPECT_EQ(GetOptionValue(c.scope, c.owner, c.key), c.expected) << c.key;

  // Texts are read with the text buffer's size, numbers with 256 bytes.
  std::vector<std::string> journal = Journal();
  ASSERT_FALSE(journal.empty());
  // Each journal line holds the entry point, scope, owner, key, buffer size and result, but never
  // the value.
  EXPECT_EQ(journal[0], "GetOption_Ex\t1\tsales\tDefaultDirectorySink\t1024\t1");
  EXPECT_EQ(journal.back(), "GetOption_Ex\t1\tSALES\tLongNumber\t256\t1");
  EXPECT_EQ(kstest::ReadFile(env_.path("journal.txt")).find("LDAP\n"),
            std::string::npos);  // no values
}

TEST_F(LibOption, WithoutGetOptionExReadsUseGetOption) {
  kstest::UseOptprovVariant("noex");
  char value[kOptionValueSize];
  EXPECT_EQ(GetOptionString(1, "SALES", "DefaultDirectorySink", value), 1);
  EXPECT_STREQ(value, "LDAP");
  // Without GetOption_Ex, both reads use GetOption. The 1000-character LongNumber fits the
  // 1024-byte buffer and is then cut at 255 characters.
  EXPECT_EQ(GetOptionValue(0, "LDAP", "Mode"), 12);
  EXPECT_EQ(GetOptionValue(1, "SALES", "LongNumber"),
            123);  // 1000 characters, read into 1024 bytes
  std::vector<std::string> journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  for (const std::string& line : journal) EXPECT_EQ(line.substr(0, 10), "GetOption\t") << line;
}

TEST_F(LibOption, LibraryWithoutAnEntryPointGivesNoOptions) {
  for (const char* variant : {"noset", "noget"}) {
    // Each variant loads but fails the entry-point check. The first read clears the buffer,
    // because p.library was null. The second finds the library held and no entry points, so it
    // returns 0 with the buffer left as it was.
    CleanUpOptionProvider();
    kstest::UseOptprovVariant(variant);
    char value[kOptionValueSize] = "junk";
    EXPECT_EQ(GetOptionString(1, "SALES", "DefaultDirectorySink", value), 0) << variant;
    EXPECT_STREQ(value, "") << variant;  // the load failed on this read
    std::strcpy(value, "junk");
    EXPECT_EQ(GetOptionString(1, "SALES", "DefaultDirectorySink", value), 0) << variant;
    EXPECT_STREQ(value, "junk") << variant;  // loaded, not retried, no entry point
    EXPECT_EQ(GetOptionValue(0, "LDAP", "Mode"), 0) << variant;
    EXPECT_TRUE(Journal().empty()) << variant;  // optprov was never asked
    // It stays loaded: one reference here besides the test's own.
    ksp::Module m = ksp::LoadLibrary(LibraryPath(variant));
    ASSERT_NE(m, nullptr);
    // One reference kept by the module plus the one just taken by the test.
    EXPECT_EQ(ksp::ModuleRefCount(m), 2) << variant;
    ksp::FreeLibrary(m);
  }
}

TEST_F(LibOption, CleanUpForgetsTheEntryPoints) {
  kstest::UseOptprovVariant("");
  EXPECT_EQ(GetOptionValue(0, "LDAP", "Mode"), 12);
  EXPECT_EQ(CleanUpOptionProvider(), 1);
  ksp::Module m = ksp::LoadLibrary(LibraryPath(""));
  EXPECT_EQ(ksp::ModuleRefCount(m), 1);  // freed by the clean-up
  ksp::FreeLibrary(m);

  // The next load fails at GetOption; nothing may call into the freed library.
  kstest::UseOptprovVariant("noget");
  char value[kOptionValueSize] = "junk";
  // Initialize clears both entry points before loading, so when GetOption is missing no read can
  // reach the library freed above.
  EXPECT_EQ(GetOptionString(1, "SALES", "DefaultDirectorySink", value), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(GetOptionValue(0, "LDAP", "Mode"), 0);
}

TEST_F(LibOption, ExceptionsAreReportedAndThrownOn) {
  kstest::UseOptprovVariant("throws");
  const std::string where =
      "The exception occurred in : ..\\PROVIDERS\\Library\\LIBOption, line 116\n";
  // Each exception is reported and rethrown as its own type. The lock_guard releases the mutex
  // during unwinding, so the later read at the end still succeeds.
  EXPECT_THROW(GetOptionValue(0, "LDAP", "ThrowStd"), std::runtime_error);
  EXPECT_THROW(GetOptionValue(0, "LDAP", "ThrowInt"), int);
  EXPECT_THROW(GetOptionValue(0, "LDAP", "ThrowCom"), ks::ComError);
  char value[kOptionValueSize];
  // GetOptionString has no catch, so only the three GetOptionValue calls leave events.
  EXPECT_THROW(GetOptionString(0, "LDAP", "ThrowStd", value),
               std::runtime_error);                  // no handler of its own
  EXPECT_EQ(GetOptionValue(0, "LDAP", "Mode"), 12);  // the lock was released

  const std::string texts[] = {
      "GetOptionValue handled an exception; session will be dropped.\n"
      "The exception was: option store unavailable\n" +
          where,
      "GetOptionValue raised an exception.\n" + where,
      std::string("GetOptionValue handled a COM error.\nCode = 0x80070005\nCode meaning = ") +
          ksp::ErrorMessage(5) + "\nSource = optprov\nError Description = Options are locked\n",
  };
  std::vector<std::string> events = env_.events();
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(events[i].find("\"source\":\"Kestrum\""), std::string::npos) << events[i];
    EXPECT_NE(events[i].find("\"type\":4"), std::string::npos) << events[i];
    // 1073741825 is the decimal form of the header's id 0x40000001; 116 in where is
    // kGetOptionValueLine.
    EXPECT_NE(events[i].find("\"id\":1073741825"), std::string::npos) << events[i];
    EXPECT_NE(events[i].find("\"" + JsonEscaped(texts[i]) + "\""), std::string::npos) << events[i];
  }
}

TEST_F(LibOption, ConcurrentFirstReadsLoadOnce) {
  kstest::UseOptprovVariant("");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (GetOptionValue(0, "LDAP", "Mode") != 12) ++wrong;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  ksp::Module m = ksp::LoadLibrary(LibraryPath(""));
  // The recursive mutex serialises the first reads, so after eight threads the module holds
  // exactly one reference next to the test's own.
  EXPECT_EQ(ksp::ModuleRefCount(m), 2);
  ksp::FreeLibrary(m);
}

}  // namespace
