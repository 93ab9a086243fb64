// ksreg as a program: each case runs the built executable against a private hive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ks_test_env.h"
#include "ksp/error.h"
#include "ksp/registry.h"

// Passed to every posix_spawn so each child sees the test's current environment, including the
// LC_ALL and KESTRUM_REGISTRY changes that later cases make with setenv.
extern char** environ;

namespace {

using ksp::reg::Flavour;
using ksp::reg::Hive;
using ksp::reg::Key;

// status stays -1 when the spawn itself fails; otherwise it is the exit code, or 128 plus the
// signal number when the child was killed. out and err hold whatever the child wrote to stdout and
// stderr.
struct Result {
  int status = -1;
  std::string out, err;
};

// Runs the built ksreg with args and waits for it. stdin comes from a file filled with input, and
// stdout and stderr go to files in the env's directory. Those files are read back once the child
// has exited. Every call truncates the same three files, so one call's output never shows in the
// next call's Result.
Result Ksreg(const kstest::TestEnv& env, std::vector<std::string> args,
             const std::string& input = "") {
  std::string exe = kstest::BuildDir() + "/bin/ksreg";
  std::string in = env.path("stdin"), out = env.path("stdout"), err = env.path("stderr");
  // The stdin file is written even when input is empty, because the spawn's open of fd 0 has to
  // succeed. An empty file gives any prompt an immediate end of input.
  kstest::WriteFile(in, input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // argv[0] is the executable path. The char pointers point into args, which stays alive until
  // after posix_spawn returns.
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  Result r;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    // A crash maps to 128 or more, so it can never pass a check for 0 or 1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = kstest::ReadFile(out);
  r.err = kstest::ReadFile(err);
  return r;
}

// kOk is the exact stdout of a successful add, delete or import. kMissing is the exact stderr when
// a key or value is absent.
const char kOk[] = "The operation completed successfully.\n";
const char kMissing[] =
    "ERROR: The system was unable to find the specified registry key or value.\n";

// Builds a UTF-16LE byte string after the FF FE byte-order mark, low byte first. For example, u"A"
// gives FF FE 41 00. Searches inside a file drop the mark with substr(2).
std::string Utf16(const std::u16string& s) {
  std::string out("\xFF\xFE", 2);
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(Ksreg, AddAndQuery) {
  kstest::TestEnv env;
  // Written through the 64-bit path containing Wow6432Node; later reached through the shorter path
  // with /reg:32 and through Flavour::k32.
  const std::string key = "HKLM\\SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum";
  struct Add {
    std::vector<std::string> args;
  } adds[] = {
      {{"/v", "Application Directory", "/t", "REG_SZ", "/d", "/opt/kestrum/lib"}},
      {{"/v", "Port", "/t", "REG_DWORD", "/d", "0x1F"}},
      {{"/v", "Big", "/t", "REG_QWORD", "/d", "4294967296"}},
      {{"/v", "Blob", "/t", "REG_BINARY", "/d", "00ff1A"}},
      {{"/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}},
      {{"/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%"}},
      {{"/v", "Password", "/d", "hunter2"}},
      {{"/v", "Encryption Key", "/d", "k3y"}},
      {{"/ve", "/d", "dflt"}},
      {{"/v", "Hotkey Hint", "/d", "Ctrl+K"}},
      {{"/v", "Credentials", "/d", "admin:pw"}},
      {{"/v", "Nothing", "/t", "REG_NONE"}},
      {{"/v", "Marker", "/t", "REG_NONE", "/d", "x"}},
      {{"/v", "Commas", "/t", "REG_MULTI_SZ", "/s", ",", "/d", "a,b,,c"}},
  };
  // Each case becomes add, key, the case's options, then /f. REG_NONE without /d and the default
  // value via /ve are accepted this way.
  for (auto& a : adds) {
    std::vector<std::string> args{"add", key};
    args.insert(args.end(), a.args.begin(), a.args.end());
    args.push_back("/f");
    Result r = Ksreg(env, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOk);
  }
  // Providers holds no values; it exists so the listing shows a subkey header after the values.
  ASSERT_EQ(Ksreg(env, {"add", key + "\\Providers", "/f"}).status, 0);

  Result q = Ksreg(env, {"query", key});
  EXPECT_EQ(q.status, 0);
  // Values appear in the order they were added, not sorted. The DWORD input 0x1F prints as 0x1f,
  // and the QWORD 4294967296 prints as 0x100000000. Binary prints as uppercase hex. Password,
  // Encryption Key and Credentials are masked, while Hotkey Hint is not. REG_NONE with no data
  // prints nothing after the type. With /s "," the input a,b,,c stores three items, because the
  // empty item is dropped. Each key's block starts with a blank line.
  EXPECT_EQ(q.out,
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\n"
            "    Application Directory    REG_SZ    /opt/kestrum/lib\n"
            "    Port    REG_DWORD    0x1f\n"
            "    Big    REG_QWORD    0x100000000\n"
            "    Blob    REG_BINARY    00FF1A\n"
            "    List    REG_MULTI_SZ    a\\0b\n"
            "    Path    REG_EXPAND_SZ    %TEMP%\n"
            "    Password    REG_SZ    ********\n"
            "    Encryption Key    REG_SZ    ********\n"
            "    (Default)    REG_SZ    dflt\n"
            "    Hotkey Hint    REG_SZ    Ctrl+K\n"
            "    Credentials    REG_SZ    ********\n"
            "    Nothing    REG_NONE    \n"
            "    Marker    REG_NONE    7800\n"
            "    Commas    REG_MULTI_SZ    a\\0b\\0c\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Providers\n");
  // The masked data must appear nowhere in the plain listing, not just on its own line.
  EXPECT_EQ(q.out.find("hunter2"), std::string::npos);
  // A value asked for by another case shows under its stored name.
  Result secret = Ksreg(env, {"query", key, "/v", "password", "/show-secrets"});
  // /v matches without regard to case and prints the stored spelling, and /show-secrets lifts the
  // mask.
  EXPECT_NE(secret.out.find("    Password    REG_SZ    hunter2\n"), std::string::npos)
      << secret.out;
  // The separator is one character, for REG_MULTI_SZ only.
  for (std::vector<std::string> bad :
       {std::vector<std::string>{"/t", "REG_SZ", "/s", ","},
        std::vector<std::string>{"/t", "REG_MULTI_SZ", "/s", ",,"}}) {
    std::vector<std::string> args{"add", key, "/v", "Bad", "/d", "a", "/f"};
    args.insert(args.end(), bad.begin(), bad.end());
    // The two bad options come after /f, so their position does not rescue them. The stream names
    // the type and separator of a failing case.
    EXPECT_EQ(Ksreg(env, args).status, 1) << bad[1] << " " << bad[3];
  }
  // A key without a default value says so.
  Result noDefault = Ksreg(env, {"query", key + "\\Providers", "/ve"});
  EXPECT_EQ(noDefault.status, 0) << noDefault.err;
  // A missing default value is not an error: status 0 and the "(value not set)" line, followed by
  // a closing blank line.
  EXPECT_EQ(noDefault.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Providers\n"
            "    (Default)    REG_SZ    (value not set)\n\n");
  // The 32-bit view reaches the same key through the product's 32-bit name.
  Result v32 = Ksreg(
      env, {"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrum\\Kestrum", "/v", "Port", "/reg:32"});
  EXPECT_EQ(v32.status, 0);
  // The header shows the 64-bit path where the value is stored, not the 32-bit name that was asked
  // for.
  EXPECT_EQ(v32.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\n"
            "    Port    REG_DWORD    0x1f\n\n");
  // Without Wow6432Node in the 64-bit view, the short name reaches no key, so the query exits 1.
  EXPECT_EQ(Ksreg(env, {"query", "HKLM\\SOFTWARE\\Kestrum\\Kestrum", "/reg:64"}).status, 1);

  // The values are what a module reads.
  uint32_t port = 0;
  // The library's 32-bit view of the short path reads the DWORD ksreg wrote, so both sides agree
  // on the mapping.
  EXPECT_TRUE(Key::Open(Hive::kLocalMachine, "SOFTWARE\\Kestrum\\Kestrum", Flavour::k32)
                  .GetDword("Port", &port));
  EXPECT_EQ(port, 0x1Fu);

  // /s from SOFTWARE descends to the Providers key and still lists the Port value on the way.
  Result rec = Ksreg(env, {"query", "HKLM\\SOFTWARE", "/s"});
  EXPECT_NE(
      rec.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Providers\n"),
      std::string::npos);
  EXPECT_NE(rec.out.find("    Port    REG_DWORD    0x1f\n"), std::string::npos);

  // A search for one value through a subtree shows only the keys holding it
  // (not Providers, which only lies on the way), then a blank line and the count.
  ASSERT_EQ(Ksreg(env, {"add", key + "\\Providers\\Deep", "/v", "PORT", "/t", "REG_DWORD", "/d",
                        "2", "/f"})
                .status,
            0);
  // Lookup by "port" matches both Port and PORT without regard to case. Each match sits under its
  // own key header, and the count is 2.
  Result search = Ksreg(env, {"query", "HKLM\\SOFTWARE", "/v", "port", "/s"});
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\n"
            "    Port    REG_DWORD    0x1f\n"
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Providers\\Deep\n"
            "    PORT    REG_DWORD    0x2\n"
            "\nEnd of search: 2 match(es) found.\n");
  // A search with no match exits 1 and prints nothing on stdout.
  Result none = Ksreg(env, {"query", "HKLM\\SOFTWARE", "/v", "Absent", "/s"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
}

TEST(Ksreg, DeleteValuesAndKeys) {
  kstest::TestEnv env;
  const std::string key = "HKLM\\SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum";
  // Creating Sub also makes its parent, which the next line opens and writes into.
  Key k = Key::Create(Hive::kLocalMachine, "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Sub",
                      Flavour::k64);
  ASSERT_TRUE(k);
  ASSERT_EQ(Key::Open(Hive::kLocalMachine, "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum", Flavour::k64)
                .SetDword("Port", 1),
            0u);
  // Delete by value name with /f prints the success line; the follow-up query then gets kMissing
  // on stderr with status 1.
  EXPECT_EQ(Ksreg(env, {"delete", key, "/v", "Port", "/f"}).out, kOk);
  Result gone = Ksreg(env, {"query", key, "/v", "Port"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, kMissing);
  // Without /f the question is asked; "n" keeps the key.
  Result kept = Ksreg(env, {"delete", key}, "n\n");
  // A declined prompt exits 1, and the key is still there afterwards.
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(Ksreg(env, {"query", key}).status, 0);
  // /va deletes every value of the key and nothing below it.
  ASSERT_EQ(k.SetDword("Deep", 1), 0u);
  Key top = Key::Open(Hive::kLocalMachine, "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum", Flavour::k64);
  ASSERT_EQ(top.SetDword("A", 1), 0u);
  // The default value (empty name) is one of the values /va must remove.
  ASSERT_EQ(top.SetString("", "dflt"), 0u);
  // /va and /v together are refused.
  EXPECT_EQ(Ksreg(env, {"delete", key, "/va", "/v", "A", "/f"}).status, 1);
  EXPECT_EQ(Ksreg(env, {"delete", key, "/va", "/f"}).out, kOk);
  std::string name;
  // Index 0 already returns kNoMoreItems, so no value is left, not even the default.
  EXPECT_EQ(top.EnumValue(0, &name, nullptr, nullptr), ksp::err::kNoMoreItems);
  uint32_t deep = 0;
  EXPECT_TRUE(k.GetDword("Deep", &deep));

  // Deleting the whole key with /f succeeds. A query then reports it missing, and a second delete
  // fails with status 1.
  EXPECT_EQ(Ksreg(env, {"delete", key, "/f"}).out, kOk);
  EXPECT_EQ(Ksreg(env, {"query", key}).err, kMissing);
  EXPECT_EQ(Ksreg(env, {"delete", key, "/f"}).status, 1);
}

// The registry holds Windows-1252: a UTF-8 terminal's text is converted on the
// way in and out, and .reg files carry the same characters.
TEST(Ksreg, Utf8TerminalTextIsStoredAsWindows1252) {
  kstest::TestEnv env;
  // Inherited by each spawned ksreg, which selects the UTF-8 conversion from it.
  setenv("LC_ALL", "C.UTF-8", 1);
  const std::string key = "HKLM\\SOFTWARE\\Caf\xC3\xA9";  // "Café"
  // Both the value name and the data are passed as UTF-8 bytes.
  EXPECT_EQ(Ksreg(env, {"add", key, "/v", "N\xC3\xBCm", "/d", "\xC3\x86r \xE2\x82\xAC", "/f"}).out,
            kOk);
  // Opening with a different letter case finds the key added as "Café", so key names match without
  // regard to case past ASCII too.
  Key k =
      Key::Open(Hive::kLocalMachine, "SOFTWARE\\CAF\xC9", Flavour::k64);  // "CAFÉ" in Windows-1252
  ASSERT_TRUE(k);
  std::string text;
  // The value name is looked up with a lowercase first letter, in stored bytes, and still matches.
  ASSERT_TRUE(k.GetString("n\xDCm", &text));
  // The stored data is the single-byte Windows-1252 form, not the UTF-8 bytes given on the command
  // line.
  EXPECT_EQ(text, "\xC6r \x80");
  // The path goes in as UTF-8 in another case. The listing converts name and data back to the
  // UTF-8 that was typed.
  Result q = Ksreg(env, {"query", "HKLM\\SOFTWARE\\CAF\xC3\x89"});
  EXPECT_NE(q.out.find("    N\xC3\xBCm    REG_SZ    \xC3\x86r \xE2\x82\xAC\n"), std::string::npos)
      << q.out;
  // Export writes the characters themselves (UTF-16), not their UTF-8 bytes.
  const std::string file = env.path("out.reg");
  // /y replaces any existing out.reg without asking.
  ASSERT_EQ(Ksreg(env, {"export", key, file, "/y"}).status, 0);
  // The mark is dropped with substr(2) because the key header sits in the middle of the file.
  EXPECT_NE(
      kstest::ReadFile(file).find(Utf16(u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Caf\u00e9]").substr(2)),
      std::string::npos);
  // A character Windows-1252 has no byte for is refused, not mangled.
  Result omega = Ksreg(env, {"add", key, "/v", "\xCE\xA9", "/f"});
  EXPECT_EQ(omega.status, 1);
  EXPECT_NE(omega.err.find("Windows-1252"), std::string::npos);
  // Outside a UTF-8 locale the bytes are taken as they are.
  setenv("LC_ALL", "C", 1);
  // In the C locale the raw byte path names the same key k is open on, and the data byte is stored
  // unchanged.
  EXPECT_EQ(Ksreg(env, {"add", "HKLM\\SOFTWARE\\Caf\xE9", "/v", "Raw", "/d", "\xE9", "/f"}).out,
            kOk);
  ASSERT_TRUE(k.GetString("Raw", &text));
  EXPECT_EQ(text, "\xE9");
  // Restores the locale so later ksreg runs from this process don't inherit C.
  unsetenv("LC_ALL");
}

TEST(Ksreg, ErrorsAndUsage) {
  kstest::TestEnv env;
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{}, "ERROR: Invalid syntax.\n"},
      {{"frobnicate", "HKLM\\X"}, "ERROR: Invalid syntax.\n"},
      {{"query"}, "ERROR: Invalid syntax.\n"},
      {{"query", "HKCR\\X"}, "ERROR: Invalid syntax.\n"},
      {{"query", "HKLM\\X", "/zz"}, "ERROR: Invalid syntax.\n"},
      {{"add", "HKLM\\X", "/v"}, "ERROR: Invalid syntax.\n"},
      {{"add", "HKLM\\X", "/v", "a", "/t", "REG_FOO", "/f"},
       "ERROR: Invalid syntax.\nThe type REG_FOO is not one of REG_SZ, REG_EXPAND_SZ, REG_DWORD, "
       "REG_QWORD, REG_BINARY, REG_MULTI_SZ, REG_NONE.\n"},
      {{"add", "HKLM\\X", "/v", "a", "/t", "REG_RESOURCE_LIST", "/f"},
       "ERROR: Invalid syntax.\nThe type REG_RESOURCE_LIST is not one of"},
      {{"add", "HKLM\\X", "/v", "a", "/t", "REG_DWORD", "/d", "12z", "/f"},
       "ERROR: Invalid syntax.\n"},
      {{"add", "HKLM\\X", "/v", "a", "/t", "REG_DWORD", "/d", "4294967296", "/f"},
       "ERROR: Invalid syntax.\n"},
      {{"add", "HKLM\\X", "/v", "a", "/t", "REG_BINARY", "/d", "abc", "/f"},
       "ERROR: Invalid syntax.\n"},
      {{"add", "HKLM\\X", "/reg:32", "/reg:64"}, "ERROR: Invalid syntax.\n"},
      {{"export", "HKLM\\X"}, "ERROR: Invalid syntax.\n"},
      {{"query", "HKLM\\Nothing"}, kMissing},
      {{"query", "HKLM", "/v", "nothing"}, kMissing},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    Result r = Ksreg(env, args);
    EXPECT_EQ(r.status, 1) << (args.empty() ? "" : args[0]);
    // The prefix comparison lets a message run on past the expected text.
    EXPECT_EQ(r.err.substr(0, std::string(c.err).size()), c.err) << r.err;
  }
  // None of the refused adds with HKLM\X left a key behind.
  EXPECT_FALSE(Key::Open(Hive::kLocalMachine, "X", Flavour::k64));
  // Access denied is reported, not hidden.
  ASSERT_TRUE(Key::Create(Hive::kLocalMachine, "Locked", Flavour::k64));
  // The write protection is set through the library, so ksreg meets it as a stored property of the
  // key.
  ASSERT_EQ(ksp::reg::SetWriteProtected(Hive::kLocalMachine, "Locked", true), 0u);
  Result denied = Ksreg(env, {"add", "HKLM\\Locked", "/v", "a", "/d", "b", "/f"});
  EXPECT_EQ(denied.status, 1);
  // The denied write is reported with its own message, not as a missing key or success.
  EXPECT_EQ(denied.err, "ERROR: Access is denied.\n");
}

TEST(Ksreg, ExportImportRoundTrip) {
  kstest::TestEnv env;
  Key k = Key::Create(Hive::kLocalMachine, "SOFTWARE\\Src\\Sub", Flavour::k64);
  ASSERT_TRUE(k);
  // The text holds a quote, a backslash and bytes above 0x7F, which the export must escape or
  // convert and the import must restore.
  ASSERT_EQ(k.SetString("Text", "caf\xe9 \"q\" \\ \x80"), 0u);
  ASSERT_EQ(k.SetDword("Count", 42), 0u);
  // Binary data with an embedded zero; the length 3 is passed explicitly.
  ASSERT_EQ(k.Set("Raw", ksp::reg::kBinary, "\x00\x01\xff", 3), 0u);
  // A REG_SZ stored without a terminating NUL; the round trip must keep it that way.
  ASSERT_EQ(k.Set("NoNul", ksp::reg::kSz, "ab", 2), 0u);
  // Five bytes: two items, each with its NUL, plus the list terminator.
  ASSERT_EQ(k.Set("Multi", ksp::reg::kMultiSz, "x\0y\0\0", 5), 0u);
  std::string file = env.path("out.reg");
  Result ex = Ksreg(env, {"export", "HKLM\\SOFTWARE\\Src", file});
  ASSERT_EQ(ex.status, 0) << ex.err;
  std::string bytes = kstest::ReadFile(file);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  // CR LF in UTF-16LE is the four bytes 0D 00 0A 00.
  EXPECT_NE(bytes.find(std::string("\r\0\n\0", 4)), std::string::npos);
  struct stat sb;
  ASSERT_EQ(stat(file.c_str(), &sb), 0);
  // Only the permission bits are compared, and they must be exactly owner read and write.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // An existing file is only replaced with /y (or a yes).
  EXPECT_EQ(Ksreg(env, {"export", "HKLM\\SOFTWARE\\Src", file}, "no\n").status, 1);
  EXPECT_EQ(Ksreg(env, {"export", "HKLM\\SOFTWARE\\Src", file, "/y"}).status, 0);

  // Import into a fresh hive gives the same values.
  setenv("KESTRUM_REGISTRY", env.path("second.db").c_str(), 1);
  Result im = Ksreg(env, {"import", file});
  ASSERT_EQ(im.status, 0) << im.err;
  EXPECT_EQ(im.out, kOk);
  Key back = Key::Open(Hive::kLocalMachine, "SOFTWARE\\Src\\Sub", Flavour::k64);
  ASSERT_TRUE(back);
  // Before each Query the variable is pointed at the hive that handle belongs to, so k reads the
  // source and back reads the import. Each buffer starts at 64 bytes. Query sets sa and sb2 to the
  // real length, and resizing to it compares exactly the stored bytes with their types.
  for (const char* name : {"Text", "Count", "Raw", "NoNul", "Multi"}) {
    std::vector<uint8_t> a(64), b(64);
    uint32_t ta = 0, tb = 0, sa = 64, sb2 = 64;
    setenv("KESTRUM_REGISTRY", env.path("hklm.db").c_str(), 1);
    ASSERT_EQ(k.Query(name, &ta, a.data(), &sa), 0u) << name;
    setenv("KESTRUM_REGISTRY", env.path("second.db").c_str(), 1);
    ASSERT_EQ(back.Query(name, &tb, b.data(), &sb2), 0u) << name;
    EXPECT_EQ(ta, tb) << name;
    a.resize(sa);
    b.resize(sb2);
    EXPECT_EQ(a, b) << name;
  }
}

// One number a query gives on a hive that no process has open (0 on failure).
int Number(const std::string& hive, const std::string& sql) {
  sqlite3* db = nullptr;
  int n = 0;
  if (sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// A hive whose values' page was overwritten after a checkpoint: every command
// that reads the values reports the registry's error and exits 1; none reports
// success, and export leaves no file.
TEST(Ksreg, ADamagedHiveIsReportedNotPassedOffAsEmpty) {
  kstest::TestEnv env;
  std::string reg =
      "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Damaged]\r\n";
  // Thirty DWORD values of 42 each.
  for (int i = 0; i < 30; ++i) reg += "\"Value" + std::to_string(i) + "\"=dword:0000002a\r\n";
  reg += "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Damaged\\Sub]\r\n";
  kstest::WriteFile(env.path("in.reg"), reg);
  Result im = Ksreg(env, {"import", env.path("in.reg")});
  ASSERT_EQ(im.status, 0) << im.err;
  const std::string hive = env.path("hklm.db");
  // TRUNCATE copies the write-ahead log into the main file and empties the log. The page
  // overwritten below is then what every reader sees.
  Number(hive, "PRAGMA wal_checkpoint(TRUNCATE)");
  struct stat wal {};
  ASSERT_FALSE(stat((hive + "-wal").c_str(), &wal) == 0 && wal.st_size > 0);
  // SQLite pages are numbered from 1, so page n starts at byte (n-1) times the page size. For
  // example, page 3 with 4096-byte pages starts at offset 8192.
  const int page = Number(hive, "SELECT rootpage FROM sqlite_master WHERE name='vals'");
  const long pageSize = Number(hive, "PRAGMA page_size");
  ASSERT_GT(page, 1);
  ASSERT_GT(pageSize, 0);
  int fd = open(hive.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string garbage(pageSize, '\x5a');
  // The whole root page of the vals table is replaced with one repeated byte.
  ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), (page - 1) * pageSize), pageSize);
  close(fd);

  const std::string key = "HKLM\\SOFTWARE\\Damaged";
  const std::string file = env.path("out.reg");
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"export", key, file}},
               {{"query", key}},
               {{"query", key, "/s"}},
               {{"query", key, "/v", "Value3"}},
               {{"query", key, "/v", "Value3", "/s"}},
               {{"delete", key, "/va", "/f"}},
               {{"delete", key, "/v", "Value3", "/f"}}};
  for (const Case& c : cases) {
    // Labels each failure with the command and its last argument.
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Result r = Ksreg(env, c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("successfully"), std::string::npos) << r.out;
    // Every case must fail with the corruption message, including the deletes, which must not
    // report success on a table they cannot read.
    EXPECT_NE(r.err.find("ERROR: The configuration registry database is corrupt."),
              std::string::npos)
        << r.err;
  }
  // The failed export must not leave a partial file behind.
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "no export file";
}

// A hive whose key index lost the entry of one key (SQLite's integrity check:
// "row missing from index"): the key is still listed under its parent but
// cannot be found by its path. Export and query /s fail with 1009 (no file
// left) instead of passing the key off as deleted meanwhile, and add makes no
// second key for the same path.
TEST(Ksreg, AKeyMissingFromTheIndexIsDamageNotADeletedKey) {
  kstest::TestEnv env;
  const std::string hive = env.path("hklm.db");
  // Creates Damaged, so the keys table and its automatic unique index already have entries.
  ASSERT_EQ(Ksreg(env, {"add", "HKLM\\SOFTWARE\\Damaged", "/v", "a", "/d", "1", "/f"}).status, 0);
  Number(hive, "PRAGMA wal_checkpoint(TRUNCATE)");
  // SQLite gives a table with a UNIQUE or PRIMARY KEY constraint an automatic index named like
  // this; its root page is copied before Sub exists.
  const int page =
      Number(hive, "SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_keys_1'");
  const int pageSize = Number(hive, "PRAGMA page_size");
  ASSERT_GT(page, 1);
  std::string before(static_cast<size_t>(pageSize), '\0');
  int fd = open(hive.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const off_t at = static_cast<off_t>(page - 1) * pageSize;
  ASSERT_EQ(pread(fd, before.data(), before.size(), at), pageSize);
  close(fd);
  ASSERT_EQ(Ksreg(env, {"add", "HKLM\\SOFTWARE\\Damaged\\Sub", "/v", "b", "/d", "2", "/f"}).status,
            0);
  Number(hive, "PRAGMA wal_checkpoint(TRUNCATE)");
  // The root page did not move when Sub was added, so writing the old bytes back there rewinds
  // only the index.
  ASSERT_EQ(Number(hive,
                   "SELECT rootpage FROM sqlite_master WHERE name = "
                   "'sqlite_autoindex_keys_1'"),
            page);
  fd = open(hive.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The index loses Sub's entry while the keys table keeps its row.
  ASSERT_EQ(pwrite(fd, before.data(), before.size(), at), pageSize);  // the index as it was
  close(fd);
  const char kSubKey[] = "SOFTWARE\\DAMAGED\\SUB";
  // NOT INDEXED forces a table scan, which still finds the row. The stored path is in uppercase,
  // as the comparison shows.
  const std::string rows =
      std::string("SELECT count(*) FROM keys NOT INDEXED WHERE fpath = '") + kSubKey + "'";
  ASSERT_EQ(Number(hive, rows), 1);
  // The same query through the index finds nothing, which confirms the damage is in place.
  ASSERT_EQ(Number(hive, std::string("SELECT count(*) FROM keys WHERE fpath = '") + kSubKey + "'"),
            0)
      << "the index still finds the key";

  const std::string file = env.path("out.reg");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"export", "HKLM\\SOFTWARE\\Damaged", file},
        {"query", "HKLM\\SOFTWARE\\Damaged", "/s"},
        {"query", "HKLM\\SOFTWARE", "/v", "b", "/s"},
        {"add", "HKLM\\SOFTWARE\\Damaged\\Sub", "/v", "c", "/d", "3", "/f"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    Result r = Ksreg(env, args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out.find("successfully"), std::string::npos) << r.out;
    // Here stderr must be exactly the corruption message, with nothing after it.
    EXPECT_EQ(r.err, "ERROR: The configuration registry database is corrupt.\n");
  }
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "no export file";
  // The add refused above must not have inserted a second row for the path.
  EXPECT_EQ(Number(hive, rows), 1) << "a second key row for the same path";
}

// A name a registry file cannot carry fails the export, naming it, and leaves
// no file; a carriage return alone keeps its line and reads back.
TEST(Ksreg, ExportRefusesANameWithALineFeed) {
  kstest::TestEnv env;
  struct Case {
    std::string subkey, value;
    const char* error;  // nullptr: exported and read back
  } cases[] = {
      {"Plain", "two\nlines",
       "ERROR: Cannot export the value \"two\\nlines\" of HKEY_LOCAL_MACHINE\\SOFTWARE\\Lf\\Plain: "
       "its name holds a line feed, which a registry file cannot carry\n"},
      {"Key\nBroken", "v",
       "ERROR: Cannot export the key HKEY_LOCAL_MACHINE\\SOFTWARE\\Lf\\Key\\nBroken: "
       "its name holds a line feed, which a registry file cannot carry\n"},
      {"Cr", "carriage\rreturn", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subkey);
    // Each case gets its own subkey under SOFTWARE\Lf, so one case's key does not affect another's
    // export.
    const std::string path = "SOFTWARE\\Lf\\" + c.subkey;
    Key k = Key::Create(Hive::kLocalMachine, path, Flavour::k64);
    ASSERT_TRUE(k);
    // The value name carries the line feed or carriage return being tested.
    ASSERT_EQ(k.SetDword(c.value, 7), 0u);
    const std::string file = env.path("lf.reg");
    Result ex = Ksreg(env, {"export", "HKLM\\" + path, file, "/y"});
    if (c.error) {
      EXPECT_EQ(ex.status, 1);
      EXPECT_EQ(ex.err, c.error);
      // The refused export leaves no file, not even a partial one.
      EXPECT_NE(access(file.c_str(), F_OK), 0);
    } else {
      ASSERT_EQ(ex.status, 0) << ex.err;
      // The key is removed through the library, so only the import can bring the value back.
      ASSERT_EQ(ksp::reg::DeleteKey(Hive::kLocalMachine, path, Flavour::k64, 0, true), 0u);
      Result im = Ksreg(env, {"import", file});
      ASSERT_EQ(im.status, 0) << im.err;
      uint32_t v = 0;
      EXPECT_TRUE(Key::Open(Hive::kLocalMachine, path, Flavour::k64).GetDword(c.value, &v));
      EXPECT_EQ(v, 7u);
    }
    // Removes the file so the next case starts without one.
    unlink(file.c_str());
  }
}

TEST(Ksreg, ImportsWindowsExportAndRejectsBrokenFiles) {
  kstest::TestEnv env;
  // As exported on Windows: UTF-16LE, byte-order mark, CR LF, wrapped hex.
  std::string windows = Utf16(
      u"Windows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Kestrum\\Kestrum]\r\n"
      u"\"Application Directory\"=\"C:\\\\Program Files (x86)\\\\Kestrum\"\r\n"
      u"\"Port\"=dword:0000006e\r\n"
      u"\"Mail Root\"=hex(2):43,00,3a,00,5c,00,4d,00,61,00,69,00,6c,00,00,00\r\n"
      u"\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
      u"  16,17\r\n\r\n"
      u"[HKEY_CURRENT_USER\\Software\\Kestrum]\r\n"
      u"@=\"user\"\r\n\r\n");
  std::string file = env.path("windows.reg");
  kstest::WriteFile(file, windows);
  Result im = Ksreg(env, {"import", file});
  ASSERT_EQ(im.status, 0) << im.err;
  // The file spells the node WOW6432Node. The import maps it so the 32-bit view of the short path
  // finds the key.
  Key k = Key::Open(Hive::kLocalMachine, "SOFTWARE\\Kestrum\\Kestrum", Flavour::k32);
  ASSERT_TRUE(k);
  std::string s;
  // The name is looked up in lowercase and still matches "Application Directory".
  EXPECT_TRUE(k.GetString("application directory", &s));
  EXPECT_EQ(s, "C:\\Program Files (x86)\\Kestrum");
  EXPECT_TRUE(k.GetString("Mail Root", &s));
  // The hex(2) data is UTF-16 bytes, and it reads back as the stored single-byte string.
  EXPECT_EQ(s, "C:\\Mail");
  uint32_t size = 0;
  EXPECT_EQ(k.Query("Blob", nullptr, nullptr, &size), 0u);
  // The blob continues on the next line after a trailing backslash. Entries 00 through 17 hex make
  // 24 bytes, and Query with no type or buffer reports only that size.
  EXPECT_EQ(size, 24u);
  // "@" in the file is the default value, read here with an empty name.
  EXPECT_TRUE(Key::Open(Hive::kCurrentUser, "Software\\Kestrum", Flavour::k64).GetString("", &s));
  EXPECT_EQ(s, "user");

  // Broken files change nothing, and say where they broke.
  auto snapshot = [&] {
    return Ksreg(env, {"query", "HKLM", "/s", "/show-secrets"}).out +
           Ksreg(env, {"query", "HKCU", "/s", "/show-secrets"}).out;
  };
  std::string state = snapshot();
  struct Broken {
    std::string text;
    const char* where;
  } broken[] = {
      {"REGEDIT4\n[HKLM\\SOFTWARE\\New]\n\"a\"=\"1\"\n[-HKLM\\SOFTWARE\\WOW6432Node]\n\"b\"=dword:"
       "zz\n",
       "line 5:"},
      {"REGEDIT4\n[HKCU\\Software\\Kestrum]\n@=-\n[HKLM\\X]\n\"bin\"=hex:01,02,\\\n", "line 5:"},
      {Utf16(u"Windows Registry Editor Version 5.00\r\n[HKLM\\Y]\r\n\"s\"=\"unterminated\r\n"),
       "line 3:"},
      {"garbage\n", "line 1:"},
  };
  for (const Broken& b : broken) {
    kstest::WriteFile(file, b.text);
    Result r = Ksreg(env, {"import", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(b.where), std::string::npos) << r.err;
    // rfind at position 0 checks that stderr begins with "ERROR: ".
    EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    EXPECT_EQ(snapshot(), state);
  }
  // A file that does not exist fails the import.
  EXPECT_EQ(Ksreg(env, {"import", env.path("none.reg")}).status, 1);
  // A refused write inside a file also leaves the hive unchanged.
  ASSERT_EQ(
      ksp::reg::SetWriteProtected(Hive::kLocalMachine, "SOFTWARE\\WOW6432Node\\Kestrum", true), 0u);
  kstest::WriteFile(file,
                    "REGEDIT4\n[HKLM\\SOFTWARE\\Fresh]\n\"a\"=\"1\"\n"
                    "[HKLM\\SOFTWARE\\WOW6432Node\\Kestrum\\Kestrum]\n\"Port\"=dword:1\n");
  Result denied = Ksreg(env, {"import", file});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(snapshot(), state);
}

TEST(KsregProcesses, ConcurrentAddsLoseNothing) {
  kstest::TestEnv env;
  ASSERT_EQ(Ksreg(env, {"add", "HKLM\\SOFTWARE\\Many", "/f"}).status, 0);
  // Six processes each add 8 values, 48 in all, to the same key.
  constexpr int kProcs = 6, kEach = 8;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    // Each forked child runs its ksreg adds one after another. It exits 1 if a spawn fails and 2
    // if an add fails. _exit skips the test framework's exit handlers in the child.
    pid_t pid = fork();
    if (pid == 0) {
      std::string exe = kstest::BuildDir() + "/bin/ksreg";
      for (int i = 0; i < kEach; ++i) {
        std::string name = "v" + std::to_string(p) + "_" + std::to_string(i);
        pid_t c;
        std::vector<std::string> args{exe,         "add", "HKLM\\SOFTWARE\\Many", "/v", name, "/t",
                                      "REG_DWORD", "/d",  std::to_string(i),      "/f"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // stdout goes to /dev/null; stderr stays inherited, so errors still reach the test log.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&c, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) _exit(1);
        int st = 0;
        waitpid(c, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) _exit(2);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int st = 0;
    waitpid(pid, &st, 0);
    // A child that failed any add, or did not exit normally, fails the test here.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  Key k = Key::Open(Hive::kLocalMachine, "SOFTWARE\\Many", Flavour::k64);
  ASSERT_TRUE(k);
  for (int p = 0; p < kProcs; ++p) {
    for (int i = 0; i < kEach; ++i) {
      // 99 is never written, since the values run from 0 to 7, so a read that leaves v untouched
      // shows up as a mismatch.
      uint32_t v = 99;
      EXPECT_TRUE(k.GetDword("v" + std::to_string(p) + "_" + std::to_string(i), &v));
      EXPECT_EQ(v, static_cast<uint32_t>(i));
    }
  }
}

}  // namespace
