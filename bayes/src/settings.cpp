// The filter's tuning values: each registry value name beside its default, read
// on demand, and LoadSettings, which copies them into the engine's atomics.
#include "bayes/settings.h"

#include <string>

#include "ks/module.h"
#include "ks/registry.h"
#include "util.h"

namespace bayes {
namespace {

// The filter's key and the values read from it (DWORD), each with its default.
constexpr const char kFilterKey[] = KS_PRODUCT_ROOT "\\Agents\\MTA\\Filters\\MTAFILTER";
// The counters key is a subkey of the filter key.
constexpr const char kFilterCountersKey[] =
    KS_PRODUCT_ROOT "\\Agents\\MTA\\Filters\\MTAFILTER\\Counters";
// Each value name is paired with the default returned when the value cannot be read.
constexpr const char kVarCalculationMode[] = "Bayesian Calculation Mode";
constexpr int kDefCalculationMode = 2;
constexpr const char kVarProcessHtml[] = "Bayesian Process HTML";
constexpr int kDefProcessHtml = 1;
constexpr const char kVarMinimumTokenCount[] = "Bayesian Minimum Token Count";
constexpr int kDefMinimumTokenCount = 2;
constexpr int kDefTrainingMode = 0;
constexpr const char kVarReportingMode[] = "Bayesian Reporting Mode";
constexpr int kDefReportingMode = 1;
constexpr const char kVarHamTolerance[] = "Bayesian Ham Tolerance";
constexpr int kDefHamTolerance = 5;
constexpr const char kVarSpamTolerance[] = "Bayesian Spam Tolerance";
constexpr int kDefSpamTolerance = 5;
constexpr int kDefMarkupStatus = 1;
constexpr const char kVarPurgeSignificance[] = "Bayesian Purge Significance";  // a string
constexpr double kDefPurgeSignificance = 0.0005;
constexpr const char kVarAutoTrainInterval[] = "Auto Train Update Interval";  // seconds
constexpr uint32_t kDefAutoTrainInterval = 1800;

// Every DWORD getter below reads through this helper, from the filter key.
int ReadDword(const char* name, int defaultValue) {
  return ks::ReadDword(kFilterKey, name, defaultValue);
}

}  // namespace

const char* MtaFilterKey() { return kFilterKey; }

const char* MtaFilterCountersKey() { return kFilterCountersKey; }

// Left alive at process exit on purpose, like all state an export can reach.
EngineValues& Engine() {
  static ks::KeptAtExit<EngineValues> values;
  return *values;
}

// Each getter reads the registry again on every call. Only LoadSettings copies the values into the
// engine.
int GetCalculationMode() { return ReadDword(kVarCalculationMode, kDefCalculationMode); }
int GetProcessHtml() { return ReadDword(kVarProcessHtml, kDefProcessHtml); }
int GetMinimumTokenCount() { return ReadDword(kVarMinimumTokenCount, kDefMinimumTokenCount); }
int GetTrainingMode() { return ReadDword(kVarTrainingMode, kDefTrainingMode); }
int GetReportingMode() { return ReadDword(kVarReportingMode, kDefReportingMode); }
int GetHamTolerance() { return ReadDword(kVarHamTolerance, kDefHamTolerance); }
int GetSpamTolerance() { return ReadDword(kVarSpamTolerance, kDefSpamTolerance); }
int GetMarkupStatus() { return ReadDword(kVarMarkupStatus, kDefMarkupStatus); }
// Same read as above, but a failed read is also noted in fault.
int GetMarkupStatus(ks::RegistryFault* fault) {
  return ks::ReadDword(kFilterKey, kVarMarkupStatus, kDefMarkupStatus, fault);
}

// The value is stored as text and parsed with AtofC. The default 0.0005 is used only when the
// string read returns 0.
double GetPurgeSignificance() {
  char text[1024] = "";
  if (ReadLocalMachineString(kFilterKey, kVarPurgeSignificance, text, sizeof text) == 0) {
    return kDefPurgeSignificance;
  }
  return detail::AtofC(text);
}

// The first successful read is cached in the engine. kIntervalNotRead marks "not read yet", so
// later calls return the cached value without touching the registry.
uint32_t GetAutoTrainInterval(ks::RegistryFault* fault) {
  EngineValues& e = Engine();
  if (e.autoTrainInterval.load() != kIntervalNotRead) return e.autoTrainInterval.load();
  ks::RegistryFault read;
  const int32_t value = ks::ReadDword(kFilterKey, kVarAutoTrainInterval,
                                      static_cast<int32_t>(kDefAutoTrainInterval), &read);
  if (read) {
    // Unknown, not the default: read again next time, and meanwhile no
    // flush is due.
    if (fault != nullptr) fault->Note(read.status);
    return kIntervalNotRead;
  }
  e.autoTrainInterval.store(static_cast<uint32_t>(value));
  return static_cast<uint32_t>(value);
}

// The global registry fault count is compared before and after the eight loads. If any read
// faulted, settingsFault holds the last fault and the result is 0; otherwise it is 1. The
// auto-train interval is not loaded here.
int LoadSettings() {
  EngineValues& e = Engine();
  const uint64_t faults = ks::RegistryFaultCount();
  e.processHtml.store(GetProcessHtml());
  e.calculationMode.store(GetCalculationMode());
  e.purgeSignificance.store(GetPurgeSignificance());
  e.minimumTokenCount.store(GetMinimumTokenCount());
  e.trainingMode.store(GetTrainingMode());
  // A negative registry value wraps in this cast, so -1 becomes 4294967295.
  e.hamTolerance.store(static_cast<uint32_t>(GetHamTolerance()));
  e.spamTolerance.store(static_cast<uint32_t>(GetSpamTolerance()));
  e.reportingMode.store(GetReportingMode());
  e.settingsFault.store(ks::RegistryFaultCount() != faults ? ks::LastRegistryFault() : 0);
  return e.settingsFault.load() == 0 ? 1 : 0;
}

}  // namespace bayes
