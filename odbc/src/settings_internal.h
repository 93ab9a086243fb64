// The settings the layer read at process attach (one copy per provider
// library), below the connections that use them. Trivially destructible:
// nothing may run at exit.
#pragma once
#include <atomic>
#include <cstdint>

#include "ksodbc/settings.h"

namespace ks::odbc::detail {

struct SettingsState {
  char connectionString[kSettingTextSize];
  char userName[kSettingTextSize];
  char password[kSettingTextSize];
  int mysql;
  char selectPrefix[64];
  char selectSuffix[64];
  int32_t connectionMode;
  int32_t poolingMode;
  int32_t recoveryMode;
  int32_t readTimeout;  // seconds, MySQL only
  // The registry status of a hive that failed the reads at attach; 0 when
  // they all answered. While set, no connection is opened.
  std::atomic<uint32_t> unreadable;
};

extern SettingsState g_settings;

// The waits of the shared-connection recovery (registry, read at each use):
// false when the hive could not be read (reported; *ms untouched).
bool ReconnectDelayMs(uint32_t* ms);
bool MutexTimeoutMs(uint32_t* ms);
bool OpenRetryPauseMs(uint32_t* ms);

}  // namespace ks::odbc::detail
