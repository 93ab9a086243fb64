// Filter settings: every tuning value lives under the MTAFILTER key of the
// product root. Getters read the registry on every call and return the default
// for a missing value; LoadSettings copies them into the engine values that the
// rest of the engine uses. Thread safety: engine values are atomics.
#pragma once
#include <atomic>
#include <cstdint>

namespace ks {
struct RegistryFault;
}  // namespace ks

namespace bayes {

// HKEY_LOCAL_MACHINE path of the filter's key in this build's own form.
const char* MtaFilterKey();
// Its "Counters" subkey.
const char* MtaFilterCountersKey();

// Values under MtaFilterKey() that the engine, the plug-in and the training tool
// share: DWORD signals that a writer sets to 1 and the plug-in resets to 0 once
// it has reloaded (or saved) the dictionary. Missing means 0.
inline constexpr char kVarReloadSignal[] = "Bayesian-Reload";
inline constexpr char kVarSaveSignal[] = "Bayesian-Save";
// DWORD counters under MtaFilterCountersKey(), written while reporting is on.
inline constexpr char kVarCurrentSpamCount[] = "Bayesian Dictionary Current Spam";
inline constexpr char kVarCurrentHamCount[] = "Bayesian Dictionary Current Ham";
// DWORD settings under MtaFilterKey() that tools and tests set too: training
// mode 1 lets scans auto-train; markup status 1 writes the score header into
// the scanned message.
inline constexpr char kVarTrainingMode[] = "Bayesian Training Mode";
inline constexpr char kVarMarkupStatus[] = "Bayesian Markup Status";

inline constexpr uint32_t kIntervalNotRead = 0xFFFFFFFFu;
inline constexpr int kCleanseLimit = 3;

// The engine values, with the values they have before LoadSettings first runs.
struct EngineValues {
  std::atomic<int> calculationMode{2};
  std::atomic<int> processHtml{1};
  std::atomic<int> minimumTokenCount{2};
  std::atomic<double> purgeSignificance{0.0005};
  std::atomic<int> trainingMode{0};
  std::atomic<int> reportingMode{0};
  std::atomic<uint32_t> hamTolerance{0};
  std::atomic<uint32_t> spamTolerance{0};
  std::atomic<int> markupStatus{1};
  std::atomic<uint32_t> autoTrainInterval{kIntervalNotRead};
  // The registry's status when the last LoadSettings met a hive it could not
  // read (0 when it read every value or found it missing): the values above
  // are then defaults, not the configuration.
  std::atomic<uint32_t> settingsFault{0};
};
EngineValues& Engine();

int GetCalculationMode();    // "Bayesian Calculation Mode", 2
int GetProcessHtml();        // "Bayesian Process HTML", 1
int GetMinimumTokenCount();  // "Bayesian Minimum Token Count", 2
int GetTrainingMode();       // "Bayesian Training Mode", 0
int GetReportingMode();      // "Bayesian Reporting Mode", 1
int GetHamTolerance();       // "Bayesian Ham Tolerance", 5
int GetSpamTolerance();      // "Bayesian Spam Tolerance", 5
int GetMarkupStatus();       // "Bayesian Markup Status", 1
// The same; a hive that could not be read is noted in *fault, and the default
// returned then is no setting.
int GetMarkupStatus(ks::RegistryFault* fault);
double GetPurgeSignificance();  // "Bayesian Purge Significance", 0.0005
// Seconds between training-queue flushes: read once ("Auto Train Update
// Interval", 1800 when missing), unless the stored value is the not-read
// marker itself. While the hive cannot be read the value is unknown: nothing
// is kept, the fault is noted in *fault (when given) and kIntervalNotRead is
// returned, so that no flush is ever due on a guess.
uint32_t GetAutoTrainInterval(ks::RegistryFault* fault = nullptr);

// Reads process-HTML, calculation mode, purge significance, minimum token
// count, training mode, ham and spam tolerance and reporting mode, in this
// order, into the engine values. Returns 1; 0 when the registry could not be
// read (settingsFault then holds its status).
int LoadSettings();

}  // namespace bayes
