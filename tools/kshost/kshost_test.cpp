// kshost run as a real process on scripts, against the test modules of
// tests/isolation loaded from the application directory of a private registry.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ks_test_env.h"
#include "ks_test_kshost.h"
#include "ks_test_registry.h"
#include "ksp/registry.h"

namespace {

using Result = kstest::RunResult;

// Each test gets a fresh kstest::TestEnv in env_ and sets the product root's "Application
// Directory" to BuildDir()/lib before it runs, so a bare module name such as isoalpha is looked up
// there.
class KshostTest : public ::testing::Test {
 protected:
  // ASSERT_EQ stops the test when SetString returns nonzero. MissingApplicationDirectory deletes
  // this value again to see how kshost reports its absence.
  void SetUp() override {
    ASSERT_EQ(kstest::reg::SetString(kstest::reg::kProductRoot, "Application Directory",
                                     kstest::BuildDir() + "/lib"),
              0u);
  }

  // Runs kshost with the script on standard input, or as "kshost FILE".
  Result Run(const std::string& script, const char* fileArg = nullptr) {
    // The script is also written to script.txt when it goes to standard input, so ScriptFromAFile
    // can pass that path as fileArg and run the same text from the file. The argument "-" selects
    // standard input.
    kstest::WriteFile(env_.path("script.txt"), script);
    return kstest::RunProgram(env_.root(), {"kshost", fileArg ? fileArg : "-"},
                              {.input = script, .env = {}});
  }

  kstest::TestEnv env_;
};

TEST_F(KshostTest, ArgumentFormsRecordsAndExpect) {
  // The script uses comment lines, a comment after a call, \" escapes inside str:, an empty str:,
  // hex numbers such as 0x2 and a record with blanks between its fields. Each expect checks the
  // result of the call just before it.
  Result r = Run(R"(# every argument form
load isoalpha
call isoalpha TestSum8 int:1 int:2 int:3 int:4 int:5 int:6 int:7 int:-8   # eight arguments
expect 20
call isoalpha TestEcho str:"two words \"quoted\"" buf:32 int:32
call isoalpha TestEcho str:plain buf:4 int:4
expect 5
call isoalpha TestEcho str: buf:1 int:1
call isoalpha TestIsNull null
expect 1
call isoalpha TestAdd int:40 int:0x2 out:int
call isoalpha TestRecordFill KsTestRecord{Name="Sales Team"; Count=-1;Flags=0xFFFFFFFF}
call isoalpha TestRecordFill KsTestRecord{}
call isoalpha TestTitle buf:64 int:64
free isoalpha
)");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Traced values: 1+2+…+7-8 = 20; the quoted text is 18 characters; "plain" returns 5 but buf:4
  // keeps only "pla"; 40+0x2 puts 42 in out. Filled records gain "!" on Name and one on Count, so
  // -1 becomes 0 and an empty record gets Count=1. Flags 0xFFFFFFFF prints as -1, and an empty
  // record gets Flags 16. Each result is one "module.Function -> N" line, and each buffer, out or
  // record follows on an indented line.
  EXPECT_EQ(r.out, R"(isoalpha.TestSum8 -> 20
isoalpha.TestEcho -> 18
  buf="two words \"quoted\""
isoalpha.TestEcho -> 5
  buf=pla
isoalpha.TestEcho -> 0
  buf=
isoalpha.TestIsNull -> 1
isoalpha.TestAdd -> 1
  out=42
isoalpha.TestRecordFill -> 1
  KsTestRecord{Name="Sales Team!";Count=0;Note="seen Sales Team!";Flags=-1}
isoalpha.TestRecordFill -> 1
  KsTestRecord{Name=!;Count=1;Note="seen !";Flags=16}
isoalpha.TestTitle -> 1
  buf="Alpha Test Module"
)");
}

// Modules are loaded once by full path and once by DLL file name in mixed case. Output names the
// module as the call wrote it, so the last call prints "IsoAlpha.dll". After ISOBETA is freed,
// IsoAlpha can still be called.
TEST_F(KshostTest, ModulesByPathAndDllName) {
  std::string lib64 = kstest::BuildDir() + "/lib64";
  Result r = Run("load " + lib64 +
                 "/ISOBETA.DLL\n"
                 "load IsoAlpha.dll\n"
                 "call ISOBETA TestTitle buf:32 int:32\n"
                 "call IsoAlpha TestTitle buf:32 int:32\n"
                 "free ISOBETA\n"
                 "call IsoAlpha.dll TestExtension buf:8 int:8\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ISOBETA.TestTitle -> 1\n  buf=\"Beta Test Module\"\n"
            "IsoAlpha.TestTitle -> 1\n  buf=\"Alpha Test Module\"\n"
            "IsoAlpha.dll.TestExtension -> 1\n  buf=ALP\n");
}

// Several threads, repeats nested in them, and each call's lines kept together.
TEST_F(KshostTest, ThreadsAndRepeat) {
  // With 4 threads each running 25 repeats, TestCount and TestRecordFill run 100 times each. The
  // repeat 0 body never runs, so TestGetCount must return exactly 100, which shows the count is
  // shared across threads.
  Result r = Run(R"(load isoalpha
threads 4
  repeat 25
    call isoalpha TestCount
    call isoalpha TestRecordFill KsTestRecord{Name=x;Count=7}
    expect 1
  end
end
repeat 0
  call isoalpha TestCount
end
call isoalpha TestGetCount
expect 100
)");
  EXPECT_EQ(r.status, 0) << r.err;
  // Lines are grouped by the text before " -> ". Every TestRecordFill line must be followed at
  // once by its own record line, so output from threads running at the same time must not
  // interleave inside one call's lines.
  std::istringstream lines(r.out);
  std::map<std::string, int> seen;
  std::string line;
  while (std::getline(lines, line)) {
    ++seen[line.substr(0, line.find(" -> "))];
    if (line.rfind("isoalpha.TestRecordFill -> 1", 0) == 0) {
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line, "  KsTestRecord{Name=x!;Count=8;Note=\"seen x!\";Flags=16}");
    }
  }
  EXPECT_EQ(seen["isoalpha.TestCount"], 100);
  EXPECT_EQ(seen["isoalpha.TestRecordFill"], 100);
  EXPECT_EQ(seen["isoalpha.TestGetCount"], 1);
}

// Each script runs as a separate process, and err only has to appear somewhere in standard error.
// Status 1 comes from a failed expect, and status 2 comes from a script error. Several cases have
// no load before a bad record or argument, yet they report the parse error and not "not loaded".
// That shows the whole script is parsed before anything runs.
TEST_F(KshostTest, FailuresAndScriptErrors) {
  struct Case {
    std::string script;
    int status;
    std::string err;  // expected part of standard error
  } cases[] = {
      {"load isoalpha\ncall isoalpha TestGetState\nexpect 7\ncall isoalpha TestCount\n", 1,
       "line 3: expected 7, got 0"},
      {"load isoalpha\nthreads 3\ncall isoalpha TestGetState\nexpect 5\nend\n", 1,
       "line 4: expected 5, got 0"},
      {"load isoalpha\n\n  frobnicate x\n", 2, "line 3: unknown command frobnicate"},
      {"call isoalpha TestCount\n", 2, "line 1: module isoalpha is not loaded"},
      {"load isoalpha\ncall isoalpha NoSuchExport\n", 2,
       "line 2: isoalpha has no export NoSuchExport"},
      {"load nosuchmodule\n", 2, "line 1: cannot load nosuchmodule"},
      {"load isoalpha\nfree isoalpha\nfree isoalpha\n", 2, "line 3: module isoalpha is not loaded"},
      {"expect 1\n", 2, "line 1: expect without a call"},
      {"load isoalpha\ncall isoalpha TestRecordFill NoRecord{A=1}\n", 2,
       "line 2: unknown record type NoRecord"},
      {"call isoalpha TestRecordFill KsTestRecord{Nmae=x}\n", 2,
       "line 1: record KsTestRecord has no field Nmae"},
      {"call isoalpha TestRecordFill KsTestRecord{Count=ten}\n", 2, "takes an int32"},
      {"call isoalpha TestRecordFill KsTestRecord{Name=" + std::string(33, 'n') + "}\n", 2,
       "longer than its 32 bytes"},
      {"call isoalpha TestRecordFill KsTestRecord{Name=\"open}\n", 2, "line 1: unterminated"},
      {"call isoalpha TestRecordFill KsTestRecord{Name=x\n", 2,
       "line 1: record without its closing }"},
      {"call isoalpha TestEcho str:\"a\"b\n", 2, "text after the closing quote"},
      {"call isoalpha TestSum8 int:1 int:2 int:3 int:4 int:5 int:6 int:7 int:8 int:9\n", 2,
       "at most 8 arguments"},
      {"call isoalpha TestSum8 int:x\n", 2, "bad number in int:x"},
      {"call isoalpha TestSum8 7\n", 2, "unknown argument 7"},
      {"call isoalpha TestEcho buf:-1\n", 2, "a buffer is buf:N"},
      {"repeat 2\ncall isoalpha TestCount\n", 2, "line 1: threads or repeat without its end"},
      {"end\n", 2, "line 1: end without threads or repeat"},
      {"threads 0\nend\n", 2, "line 1: threads takes a count from 1"},
      {"load\n", 2, "line 1: load takes one module name"},
      {[] {
         std::string deep;
         for (int i = 0; i < 1000; ++i) deep += "repeat 1\n";
         return deep;
       }(),
       2, "line 65: threads and repeat nest at most 64 deep"},
  };
  // SCOPED_TRACE prints the failing case's script with any failed expectation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Result r = Run(c.script);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// Run writes the script to script.txt before starting kshost, so naming that file runs the same
// three lines. A missing file ends with status 2.
TEST_F(KshostTest, ScriptFromAFile) {
  std::string script = env_.path("script.txt");
  Result r = Run("load isobeta\ncall isobeta TestSetState int:3\nexpect 1\n", script.c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "isobeta.TestSetState -> 1\n");
  r = Run("", env_.path("missing.txt").c_str());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot read"), std::string::npos) << r.err;
}

// Help exits 0, with usage at the very start of standard output and nothing on standard error. A
// wrong command line exits 2, names the problem and the usage on standard error, and leaves
// standard output empty.
TEST_F(KshostTest, HelpAndWrongCommandLines) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char* named;  // on standard error; null: the usage on standard output
  };
  const Case cases[] = {
      {{"kshost", "--help"}, 0, nullptr},
      {{"kshost", "-h"}, 0, nullptr},
      {{"kshost", "--bogus"}, 2, "unknown option --bogus"},
      {{"kshost"}, 2, "expected one script"},
      {{"kshost", "a.txt", "b.txt"}, 2, "expected one script"},
  };
  for (const Case& c : cases) {
    std::string what = ::testing::PrintToString(c.argv);
    Result r = kstest::RunProgram(env_.root(), c.argv);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
    if (c.named) {
      EXPECT_NE(r.err.find(c.named), std::string::npos) << what << "\n" << r.err;
      EXPECT_NE(r.err.find("usage: kshost"), std::string::npos) << what;
      EXPECT_EQ(r.out, "") << what;
    } else {
      EXPECT_EQ(r.out.rfind("usage: kshost", 0), 0u) << what << r.out;
      EXPECT_EQ(r.err, "") << what;
    }
  }
}

// buf:4 allocates 4 bytes, but int:8 tells TestEcho it has 8. kshost reports the overrun of the
// buf argument, counted from 1 as argument 2, and exits 1.
TEST_F(KshostTest, CalleeWritingPastABufferFails) {
  // TestEcho is told the buffer is larger than it is.
  Result r = Run("load isoalpha\ncall isoalpha TestEcho str:\"far too long for it\" buf:4 int:8\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 2: isoalpha.TestEcho wrote past the end of argument 2 (4 bytes)"),
            std::string::npos)
      << r.err;
}

TEST_F(KshostTest, MissingApplicationDirectory) {
  // The key is opened through the 64-bit view and the value SetUp wrote is removed, so the
  // following load must fail with status 2.
  ksp::reg::Key root = ksp::reg::Key::Open(ksp::reg::Hive::kLocalMachine, kstest::reg::kProductRoot,
                                           ksp::reg::Flavour::k64);
  ASSERT_EQ(root.DeleteValue("Application Directory"), 0u);
  Result r = Run("load isoalpha\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("\"Application Directory\" is not set"), std::string::npos) << r.err;
}

}  // namespace
