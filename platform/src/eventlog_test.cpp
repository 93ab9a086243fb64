#include "ksp/eventlog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ks_test_env.h"
#include "ksp/error.h"

namespace {

// A strict reader for the records the log holds: one object of the known
// fields, strings decoded (\u00XX gives the byte XX back).
struct Record {
  std::map<std::string, std::string> fields;  // numbers and strings as text
  std::vector<std::string> strings;
};

class Reader {
 public:
  explicit Reader(const std::string& s) : s_(s) {}

  bool Parse(Record* r) {
    if (!Eat('{')) return false;
    for (bool first = true;; first = false) {
      if (Eat('}')) return pos_ == s_.size();
      if (!first && !Eat(',')) return false;
      std::string key;
      if (!String(&key) || !Eat(':')) return false;
      if (key == "strings") {
        if (!Eat('[')) return false;
        if (!Eat(']')) {
          do {
            std::string v;
            if (!String(&v)) return false;
            r->strings.push_back(v);
          } while (Eat(','));
          if (!Eat(']')) return false;
        }
      } else if (pos_ < s_.size() && s_[pos_] == '"') {
        if (!String(&r->fields[key])) return false;
      } else {
        size_t start = pos_;
        while (pos_ < s_.size() && isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        if (pos_ == start) return false;
        r->fields[key] = s_.substr(start, pos_ - start);
      }
    }
  }

 private:
  bool Eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool String(std::string* out) {
    if (!Eat('"')) return false;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20 || c >= 0x7f) return false;  // must have been escaped
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'u':
          if (pos_ + 4 > s_.size() || s_.compare(pos_, 2, "00") != 0) return false;
          out->push_back(static_cast<char>(std::stoi(s_.substr(pos_ + 2, 2), nullptr, 16)));
          pos_ += 4;
          break;
        default:
          return false;
      }
    }
    return false;
  }
  const std::string& s_;
  size_t pos_ = 0;
};

bool ParseRecord(const std::string& line, Record* r) { return Reader(line).Parse(r); }

TEST(EventLog, OneRecordPerReportWithEscapedTexts) {
  kstest::TestEnv env;
  const std::string hostile = "line one\n{\"forged\":1}\r\t\"quoted\" back\\slash \x01\x7f caf\xe9";
  ksp::SetLastError(1234);
  ASSERT_TRUE(ksp::ReportEvent("KS-PR-FILTER", ksp::kEventError, 0, 0x40000001,
                               {"Kestrum Directory Provider error: 2", hostile}));
  EXPECT_EQ(ksp::GetLastError(), 1234u) << "success leaves the last error alone";
  ASSERT_TRUE(ksp::ReportEvent("Kestrum", ksp::kEventInformation, 3, 10000, {}));

  std::vector<std::string> lines = env.events();
  ASSERT_EQ(lines.size(), 2u);
  Record r;
  ASSERT_TRUE(ParseRecord(lines[0], &r)) << lines[0];
  EXPECT_EQ(r.fields["source"], "KS-PR-FILTER");
  EXPECT_EQ(r.fields["type"], "1");
  EXPECT_EQ(r.fields["category"], "0");
  EXPECT_EQ(r.fields["id"], "1073741825");
  EXPECT_EQ(r.fields["pid"], std::to_string(getpid()));
  EXPECT_EQ(r.strings, (std::vector<std::string>{"Kestrum Directory Provider error: 2", hostile}));
  const std::string& time = r.fields["time"];
  ASSERT_EQ(time.size(), 24u) << time;
  EXPECT_EQ(time[10], 'T');
  EXPECT_EQ(time.substr(19, 1), ".");
  EXPECT_EQ(time.back(), 'Z');

  Record r2;
  ASSERT_TRUE(ParseRecord(lines[1], &r2)) << lines[1];
  EXPECT_EQ(r2.fields["type"], "4");
  EXPECT_EQ(r2.fields["category"], "3");
  EXPECT_EQ(r2.fields["id"], "10000");
  EXPECT_TRUE(r2.strings.empty());
}

TEST(EventLog, CreatesFolderAndFileWithItsMode) {
  kstest::TestEnv env;
  std::string path = env.path("log/kestrum/events.log");
  setenv("KESTRUM_EVENT_LOG", path.c_str(), 1);
  ASSERT_TRUE(ksp::ReportEvent("Kestrum", ksp::kEventWarning, 0, 1, {"x"}));
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

TEST(EventLog, UnwritableLogFailsAndWritesNothing) {
  kstest::TestEnv env;
  kstest::WriteFile(env.path("plainfile"), "");
  // A path under a regular file cannot be created.
  setenv("KESTRUM_EVENT_LOG", env.path("plainfile/events.log").c_str(), 1);
  ksp::SetLastError(0);
  EXPECT_FALSE(ksp::ReportEvent("Kestrum", ksp::kEventError, 0, 1, {"x"}));
  EXPECT_EQ(ksp::GetLastError(), ksp::err::kPathNotFound);
  EXPECT_EQ(kstest::ReadFile(env.path("plainfile")), "");
  // A FIFO at the log's name holds no writer: refused at once, unwritten.
  ASSERT_EQ(mkfifo(env.path("fifo.log").c_str(), 0666), 0);
  setenv("KESTRUM_EVENT_LOG", env.path("fifo.log").c_str(), 1);
  EXPECT_FALSE(ksp::ReportEvent("Kestrum", ksp::kEventError, 0, 1, {"x"}));
  setenv("KESTRUM_EVENT_LOG", env.eventLogPath().c_str(), 1);
}

// A writer that may append to the log but not read it cannot see how the log
// ends: its record starts with a line feed of its own, so a killed writer's
// unfinished line before it never swallows it.
TEST(EventLog, AWriterThatCannotReadTheEndStartsOnALineOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to write as another account";
  kstest::TestEnv env;
  chmod(env.root().c_str(), 0711);
  ASSERT_TRUE(ksp::ReportEvent("Kestrum", ksp::kEventInformation, 0, 1, {"first"}));
  const std::string unfinished = "{\"time\":\"2026-12-15T00:00:00.000Z\",\"pid\":1,\"str";
  kstest::WriteFile(env.eventLogPath(), kstest::ReadFile(env.eventLogPath()) + unfinished);
  ASSERT_EQ(chmod(env.eventLogPath().c_str(), 0602), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    _exit(ksp::ReportEvent("Kestrum", ksp::kEventError, 0, 2, {"second"}) ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> lines = env.events();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], unfinished);
  Record r;
  ASSERT_TRUE(ParseRecord(lines[2], &r)) << lines[2];
  EXPECT_EQ(r.fields["id"], "2");
}

// A record that does not fit (the file size limit stands in for a full disk)
// is taken back whole, and the next one is whole on its own line; a record
// that a killed writer left without its line feed is cut away.
TEST(EventLog, ARecordThatDoesNotFitLeavesNothingBehind) {
  kstest::TestEnv env;
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    if (!ksp::ReportEvent("Kestrum", ksp::kEventInformation, 0, 1, {"before"})) _exit(1);
    struct stat sb {};
    if (stat(env.eventLogPath().c_str(), &sb) != 0) _exit(2);
    struct rlimit full = {static_cast<rlim_t>(sb.st_size) + 40, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(3);
    ksp::SetLastError(0);
    if (ksp::ReportEvent("Kestrum", ksp::kEventError, 0, 2, {std::string(500, 'x')})) _exit(4);
    if (ksp::GetLastError() == 0) _exit(5);
    struct rlimit room = {RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &room) != 0) _exit(6);
    _exit(ksp::ReportEvent("Kestrum", ksp::kEventInformation, 0, 3, {"after"}) ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A killed writer's unfinished record, longer than one block of the look
  // back, is cut away under the writers' lock before the next record.
  const std::string whole = kstest::ReadFile(env.eventLogPath());
  kstest::WriteFile(env.eventLogPath(),
                    whole + "{\"time\":\"2026-12-15T00:00:00.000Z\",\"pid\":1,\"strings\":[\"" +
                        std::string(9000, 'k'));
  ASSERT_TRUE(ksp::ReportEvent("Kestrum", ksp::kEventInformation, 0, 4, {"last"}));

  std::vector<std::string> lines = env.events();
  ASSERT_EQ(lines.size(), 3u);
  const char* ids[] = {"1", "3", "4"};
  for (size_t i = 0; i < lines.size(); ++i) {
    Record r;
    ASSERT_TRUE(ParseRecord(lines[i], &r)) << lines[i].substr(0, 200);
    EXPECT_EQ(r.fields["id"], ids[i]);
  }
  EXPECT_EQ(kstest::ReadFile(env.eventLogPath()).substr(0, whole.size()), whole);

  // A log that holds nothing but an unfinished record is cut to nothing.
  kstest::WriteFile(env.eventLogPath(), "{\"time\":\"2026-12-15T00:00:00.000Z\"");
  ASSERT_TRUE(ksp::ReportEvent("Kestrum", ksp::kEventInformation, 0, 5, {"only"}));
  lines = env.events();
  ASSERT_EQ(lines.size(), 1u);
  Record r;
  ASSERT_TRUE(ParseRecord(lines[0], &r)) << lines[0];
  EXPECT_EQ(r.fields["id"], "5");
}

TEST(EventLog, ConcurrentProcessesNeverInterleave) {
  kstest::TestEnv env;
  constexpr int kProcs = 4, kEach = 200;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      // Long texts make a torn write likely if records were written in parts.
      std::string text(3000 + p * 500, static_cast<char>('a' + p));
      for (int i = 0; i < kEach; ++i) {
        if (!ksp::ReportEvent("Writer", ksp::kEventInformation, 0, static_cast<uint32_t>(p),
                              {std::to_string(i), text}))
          _exit(1);
      }
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> lines = env.events();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs * kEach));
  std::map<std::string, int> next;  // per writer, the sequence number expected next
  for (const std::string& line : lines) {
    Record r;
    ASSERT_TRUE(ParseRecord(line, &r)) << line.substr(0, 200);
    const std::string& id = r.fields["id"];
    ASSERT_EQ(r.strings.size(), 2u);
    EXPECT_EQ(r.strings[0], std::to_string(next[id]++));
    int p = std::stoi(id);
    EXPECT_EQ(r.strings[1], std::string(3000 + p * 500, static_cast<char>('a' + p)));
  }
}

}  // namespace
