// The export guard: nothing thrown in an export's body leaves the export; the
// export gives its own failure result instead.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "ks/module.h"

namespace {

// Counts evaluations of Reported, so a test can tell whether a guard's failure expression ran.
int g_reports = 0;

int Reported(int result) {
  ++g_reports;
  return result;
}

enum class Throw { kNothing, kBadAlloc, kRuntime, kInt };

int Body(Throw what) {
  switch (what) {
    case Throw::kBadAlloc:
      throw std::bad_alloc();
    case Throw::kRuntime:
      throw std::runtime_error("table");
    case Throw::kInt:
      throw 7;
    default:
      return 1;
  }
}

// The first macro argument is the result given when the body throws; the second is the body, which
// may be a single statement or a braced block as in the next function.
int ZeroOnFailure(Throw what) { KS_EXPORT_GUARD(0, return Body(what);) }
int MinusOneOnFailure(Throw what) {
  KS_EXPORT_GUARD(-1, {
    const int r = Body(what);
    return r;
  })
}
int ReportsItsFailure(Throw what) { KS_EXPORT_GUARD(Reported(3), return Body(what);) }

TEST(ExportGuard, AnythingThrownGivesTheFailureResultAndTheBodyResultPassesThrough) {
  for (Throw what : {Throw::kBadAlloc, Throw::kRuntime, Throw::kInt}) {
    EXPECT_EQ(ZeroOnFailure(what), 0);
    EXPECT_EQ(MinusOneOnFailure(what), -1);
  }
  EXPECT_EQ(ZeroOnFailure(Throw::kNothing), 1);
  EXPECT_EQ(MinusOneOnFailure(Throw::kNothing), 1);
}

// Reported(3) is evaluated only when the body throws: a body that returns leaves the counter at 0.
TEST(ExportGuard, AReportingFailureResultRunsOnlyOnFailure) {
  g_reports = 0;
  EXPECT_EQ(ReportsItsFailure(Throw::kNothing), 1);
  EXPECT_EQ(g_reports, 0);
  EXPECT_EQ(ReportsItsFailure(Throw::kRuntime), 3);
  EXPECT_EQ(g_reports, 1);
}

}  // namespace
