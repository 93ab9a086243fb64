#include "bayes/settings.h"

#include <string>

#include "ks/module.h"
#include "ks/registry.h"
#include "util.h"

namespace bayes {
namespace {

const std::string& FilterKey() {
  static const ks::KeptAtExit<std::string> key(std::string(ks::kProductRoot) +
                                                "\\Agents\\MTA\\Filters\\MTAFILTER");
  return *key;
}

int ReadDword(const char* name, int defaultValue) {
  int32_t value = 0;
  if (ReadLocalMachineDword(FilterKey().c_str(), name, &value) == 0) return defaultValue;
  return value;
}

}  // namespace

const char* MtaFilterKey() { return FilterKey().c_str(); }

const char* MtaFilterCountersKey() {
  static const ks::KeptAtExit<std::string> key(FilterKey() + "\\Counters");
  return key->c_str();
}

// Left alive at process exit on purpose, like all state an export can reach.
EngineValues& Engine() {
  static ks::KeptAtExit<EngineValues> values;
  return *values;
}

int GetCalculationMode() { return ReadDword("Bayesian Calculation Mode", 2); }
int GetProcessHtml() { return ReadDword("Bayesian Process HTML", 1); }
int GetMinimumTokenCount() { return ReadDword("Bayesian Minimum Token Count", 2); }
int GetTrainingMode() { return ReadDword("Bayesian Training Mode", 0); }
int GetReportingMode() { return ReadDword("Bayesian Reporting Mode", 1); }
int GetHamTolerance() { return ReadDword("Bayesian Ham Tolerance", 5); }
int GetSpamTolerance() { return ReadDword("Bayesian Spam Tolerance", 5); }
int GetMarkupStatus() { return ReadDword("Bayesian Markup Status", 1); }

double GetPurgeSignificance() {
  char text[1024] = "";
  if (ReadLocalMachineString(FilterKey().c_str(), "Bayesian Purge Significance", text,
                             sizeof text) == 0) {
    return 0.0005;
  }
  return detail::AtofC(text);
}

uint32_t GetAutoTrainInterval() {
  EngineValues& e = Engine();
  if (e.autoTrainInterval.load() == kIntervalNotRead) {
    int32_t value = 0;
    if (ReadLocalMachineDword(FilterKey().c_str(), "Auto Train Update Interval", &value) == 0) {
      e.autoTrainInterval.store(1800);
    } else {
      e.autoTrainInterval.store(static_cast<uint32_t>(value));
    }
    return e.autoTrainInterval.load();
  }
  return e.autoTrainInterval.load();
}

int LoadSettings() {
  EngineValues& e = Engine();
  e.processHtml.store(GetProcessHtml());
  e.calculationMode.store(GetCalculationMode());
  e.purgeSignificance.store(GetPurgeSignificance());
  e.minimumTokenCount.store(GetMinimumTokenCount());
  e.trainingMode.store(GetTrainingMode());
  e.hamTolerance.store(static_cast<uint32_t>(GetHamTolerance()));
  e.spamTolerance.store(static_cast<uint32_t>(GetSpamTolerance()));
  e.reportingMode.store(GetReportingMode());
  return 1;
}

}  // namespace bayes
