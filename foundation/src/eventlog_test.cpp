// Event reports checked in the event log file the platform writes.
#include "ks/eventlog.h"

#include <gtest/gtest.h>

#include <string>

#include "ks/module.h"
#include "ks_test_env.h"
#include "ksp/error.h"

// The title given here is what the reports below expect before " error:" in the first string,
// since ReportToEventLog falls back to ks::ModuleTitle() when no title is passed.
KS_MODULE_IDENTITY("Kestrum Directory Provider", "VCF")

namespace {

bool Has(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

// The last error is set just before each call because the report reads it on entry; the first
// call's empty source name falls back to kEventSource, while the second call's source is passed
// through as given.
TEST(ReportToEventLog, WritesTitleWithLastErrorAndTheText) {
  kstest::TestEnv env;
  ksp::SetLastError(5);
  ReportToEventLog(1, "", "", kEventIdGeneral, "Could not open the table");
  ksp::SetLastError(0);
  ReportToEventLog(4, "KS-PR-FILTER", "", kEventIdDatabase, "second");

  const auto lines = env.events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Has(lines[0], "\"source\":\"Kestrum\"")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"type\":1,")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"category\":0,")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"id\":1073741825")) << lines[0];
  EXPECT_TRUE(
      Has(lines[0],
          "\"strings\":[\"Kestrum Directory Provider error: 5\",\"Could not open the table\"]"))
      << lines[0];

  EXPECT_TRUE(Has(lines[1], "\"source\":\"KS-PR-FILTER\"")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"type\":4,")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"id\":10000")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "\"strings\":[\"Kestrum Directory Provider error: 0\",\"second\"]"))
      << lines[1];
}

// The source is copied into a 256-byte buffer, so 300 characters come out as 255; the text is
// passed as a view and reaches the log whole at 3000. A null source and a null text give the
// default source and an empty second string.
TEST(ReportToEventLog, LongTextIsWholeAndLongSourceIsCut) {
  kstest::TestEnv env;
  const std::string text(3000, 't');
  const std::string source(300, 's');
  ReportToEventLog(1, source.c_str(), nullptr, kEventIdGeneral, text.c_str());
  ReportToEventLog(1, nullptr, nullptr, kEventIdGeneral, nullptr);

  const auto lines = env.events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(Has(lines[0], "\"" + text + "\"]"));
  EXPECT_TRUE(Has(lines[0], "\"source\":\"" + std::string(255, 's') + "\""));
  EXPECT_FALSE(Has(lines[0], std::string(256, 's')));
  EXPECT_TRUE(Has(lines[1], "\"source\":\"Kestrum\"")) << lines[1];
  EXPECT_TRUE(Has(lines[1], "error: 0\",\"\"]")) << lines[1];
}

TEST(ReportToEventLog, NamedTitleLeadsTheFirstString) {
  kstest::TestEnv env;
  ksp::SetLastError(32);
  ReportToEventLog(kEventTypeWarning, "KS-PR-FILTER", "", kEventIdGeneral, "busy", "KS-PR-FILTER");
  const auto lines = env.events();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(Has(lines[0], "\"type\":2,")) << lines[0];
  EXPECT_TRUE(Has(lines[0], "\"strings\":[\"KS-PR-FILTER error: 32\",\"busy\"]")) << lines[0];
}

// Pointing the log into a directory that does not exist makes the write fail; the report discards
// that result and restores the error it read on entry, so 5 is still there afterwards.
TEST(ReportToEventLog, UnwritableLogIsIgnoredAndTheLastErrorKept) {
  kstest::TestEnv env;
  setenv("KESTRUM_EVENT_LOG", env.path("missing/dir/events.log").c_str(), 1);
  ksp::SetLastError(5);
  ReportToEventLog(1, "", "", kEventIdGeneral, "lost");  // must simply return
  EXPECT_EQ(ksp::GetLastError(), 5u);
  TraceOutput("nothing happens");
}

}  // namespace
