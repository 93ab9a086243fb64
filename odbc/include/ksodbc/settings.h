// Connection settings of the data-access layer: the registry values it reads,
// their defaults, the SQL dialect and the connection string.
//
// Every database provider carries its own copy of the layer, so each loaded
// provider has its own settings. They are read once, at process attach
// (ReadConnectionSettings), and only read afterwards.
// Results: missing values take their defaults; a composed connection string of
// 1024 characters or more is refused (left empty, logged and reported to the
// event log) and a user name or password that long is left empty; nothing
// throws. A hive that cannot be read is not a missing value: the layer then
// keeps no settings, reports it, and opens no connection (every acquisition
// fails, so every provider call returns its failure result).
// Thread safety: ReadConnectionSettings belongs to the process attach (it
// writes the layer's settings unguarded); the getters and the
// connection-string helpers may then be called from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "ks/registry_names.h"
#include "ksodbc/log.h"

namespace ks::odbc {

// The family's key names its chosen provider in ks::kVarCurrentProvider
// (REG_SZ; no default: without it the settings stay empty and the dialect is
// SQL Server's). "MySQL" (any case) selects the MySQL dialect.
//
// Under ProviderKey\<provider name>, the connection of that provider. A
// "Data Source" (REG_SZ, any length; no default) is the whole connection
// string; without it the string is composed of the values after it.
inline constexpr char kVarDataSource[] = "Data Source";
// DWORD: nonzero logs on with the process's own account.
inline constexpr char kVarTrustedConnection[] = "Trusted Connection";
inline constexpr int32_t kDefTrustedConnection = 1;
// REG_SZ, any length; no default: missing is an empty DSN, user or password.
inline constexpr char kVarDsn[] = "DSN";
inline constexpr char kVarUserName[] = "UserName";
inline constexpr char kVarPassword[] = "Password";
// DWORD: 1 lets the shared connection retry a failed open and recover.
inline constexpr char kVarConnectionRecoveryMode[] = "Connection Recovery Mode";
inline constexpr int32_t kDefConnectionRecoveryMode = 1;

// DWORDs under ks::kProvidersKey, shared by every provider family.
// Nonzero: a connection per operation; 0: one shared connection.
inline constexpr char kVarConnectionMode[] = "Connection Mode";
inline constexpr int32_t kDefConnectionModeSqlServer = 1;
inline constexpr int32_t kDefConnectionModeMySql = 0;
// The driver manager's pooling: 2 off, 3 one pool per driver.
inline constexpr char kVarConnectionPoolingMode[] = "Connection Pooling Mode";
inline constexpr int32_t kDefPoolingModeSqlServer = 3;
inline constexpr int32_t kDefPoolingModeMySql = 2;
// "Event Log Status" lives with the report it governs, in ksodbc/log.h.
// Waits of the shared-connection recovery, in milliseconds (a negative value
// counts as missing).
inline constexpr char kVarReconnectDelay[] = "Reconnect Delay";
inline constexpr int32_t kDefReconnectDelayMs = 20000;
inline constexpr char kVarReconnectMutexTimeout[] = "Reconnect Mutex Timeout";
inline constexpr int32_t kDefReconnectMutexTimeoutMs = 10000;
inline constexpr char kVarOpenRetryPause[] = "Open Retry Pause";
inline constexpr int32_t kDefOpenRetryPauseMs = 2000;
// Seconds a MySQL connection waits for the server within a statement before it
// counts as lost (0: no limit).
inline constexpr char kVarReadTimeout[] = "Read Timeout";
inline constexpr int32_t kDefReadTimeoutSeconds = 30;

// The three text buffers of the settings.
inline constexpr size_t kSettingTextSize = 1024;

// Reads the settings of the provider family whose key is providerKey (a full
// HKLM path such as "<product root>\Connectors\SF\Providers\Configuration").
// connectionString, userName and password are buffers of kSettingTextSize;
// the layer keeps its own copies. Always 1.
int ReadConnectionSettings(const char* providerKey, char* connectionString, char* userName,
                           char* password);

// Settings that could not be read because their hive failed (status: the
// registry's error). RefuseConnections makes every later open fail without
// reaching the driver, for the life of the library, and reports; a provider
// calls it when its own settings read at attach met such a hive.
// ReportUnreadableSettings logs what could not be read and reports it to the
// event log once per process. UnreadableSettings: the status that refuses
// connections, 0 while none does.
void RefuseConnections(uint32_t status, const char* what);
void ReportUnreadableSettings(uint32_t status, const char* what);
uint32_t UnreadableSettings();

// What the settings say (valid after ReadConnectionSettings).
bool IsMySql();              // the MySQL dialect
const char* SelectPrefix();  // "SELECT TOP 1 " or "SELECT "
const char* SelectSuffix();  // "" or " LIMIT 1"
bool IsPerOperationMode();   // "Connection Mode" nonzero
int32_t ConnectionPoolingMode();
int32_t ConnectionRecoveryMode();
const char* ConnectionString();  // the text handed to the driver
const char* ConnectionUserName();

// Connection-string pieces. A value holding ';', '{', '}' or leading or
// trailing blanks is enclosed in braces with '}' doubled, so it cannot add
// attributes; other values stay as they are.
std::string QuoteConnectionValue(std::string_view value);
// The connection string with the value of every PWD or PASSWORD attribute
// (any case, braced values included) left out: "PWD=;" stays in its place.
std::string HidePasswords(std::string_view connectionString);
// True when the connection string has an attribute of that name (any case).
bool HasConnectionAttribute(std::string_view connectionString, std::string_view name);

}  // namespace ks::odbc
