// The protocol's timings from the registry, and file ages by its calendar rule.
#include <atomic>
#include <string>

#include "block_internal.h"
#include "ks/registry.h"
#include "ks/registry_names.h"

namespace ks::tab {

using namespace internal;

namespace {
// This flag is shared by every setting and every thread, so only the first unreadable setting in
// the process is reported.
std::atomic<bool> g_unreadableReported{false};
}  // namespace

// A read counts as good when the registry fault count is unchanged across it. In that case the
// value read, or the default, is stored and true is returned. KeepLastError keeps the caller's
// last error intact through the registry calls.
bool TryReadProviderSetting(const char* name, uint32_t defaultValue, uint32_t* value) {
  KeepLastError keep;
  const uint64_t faults = ks::RegistryFaultCount();
  const int32_t read = ks::ReadProvidersDword(name, static_cast<int32_t>(defaultValue));
  if (ks::RegistryFaultCount() == faults) {
    *value = static_cast<uint32_t>(read);
    return true;
  }
  if (!g_unreadableReported.exchange(true)) {
    const std::string what = std::string("The table files' setting \"") + name + "\"";
    ks::ReportUnreadableSettings(what.c_str(), ks::LastRegistryFault(),
                                 "Waits end at once and no block is taken for abandoned.");
  }
  return false;
}

// whenUnreadable is returned only when the read faulted. A value that is simply missing yields
// defaultValue.
uint32_t ReadProviderSetting(const char* name, uint32_t defaultValue, uint32_t whenUnreadable) {
  uint32_t value = 0;
  return TryReadProviderSetting(name, defaultValue, &value) ? value : whenUnreadable;
}

uint32_t GetReadDeadlockTimeout() {
  return ReadProviderSetting(kVarReadDeadlockTimeout, kDefReadDeadlockTimeout, kUnreadableAge);
}
uint32_t GetBackupRolloverFrequency() {
  return ReadProviderSetting(kVarBackupRolloverFrequency, kDefBackupRolloverFrequency,
                             kUnreadableAge);
}

// Reads the elapsed time as a date counted from 1601, using 365-day years and 30-day months. Day
// is one-based and is not reduced, so 10 elapsed days give day 11 and a result of 11. A later
// write time, or a failed conversion, gives 0.
uint32_t FileAgeDays(ksp::FileTime lastWrite, ksp::FileTime now) {
  if (lastWrite > now) return 0;
  ksp::SystemTime t{};
  if (!ksp::FileTimeToSystemTime(now - lastWrite, &t)) return 0;
  return (static_cast<uint32_t>(t.year) - 1601u) * 365u + (t.month - 1u) * 30u + t.day;
}

uint32_t FileAgeSeconds(ksp::FileTime lastWrite, ksp::FileTime now) {
  if (lastWrite > now) return 0;
  ksp::SystemTime t{};
  if (!ksp::FileTimeToSystemTime(now - lastWrite, &t)) return 0;
  // Unlike FileAgeDays, this subtracts one from the day, so 10 days give 864000 seconds.
  uint32_t days =
      (static_cast<uint32_t>(t.year) - 1601u) * 365u + (t.month - 1u) * 30u + (t.day - 1u);
  return ((days * 24u + t.hour) * 60u + t.minute) * 60u + t.second;
}

bool BlockIsStale(ksp::FileTime lastWrite, ksp::FileTime now, uint32_t limitSeconds) {
  constexpr ksp::FileTime kTicksPerSecond = 10'000'000;
  // A write time in the future counts as stale only when it lies more than limitSeconds ahead of
  // now.
  if (lastWrite > now) return lastWrite - now > limitSeconds * kTicksPerSecond;
  return FileAgeSeconds(lastWrite, now) > limitSeconds;
}

uint32_t GetFileAgeDays(std::string_view path) {
  ksp::FileTime lastWrite = 0;
  KeepLastError keep;
  // A path whose write time cannot be read reports age 0.
  if (!ksp::fs::GetLastWriteTime(path, &lastWrite)) return 0;
  return FileAgeDays(lastWrite, ksp::FileTimeNow());
}

uint32_t GetFileAgeSeconds(ksp::FileTime lastWrite) {
  return FileAgeSeconds(lastWrite, ksp::FileTimeNow());
}

}  // namespace ks::tab
