// Connection settings of the data-access layer: the registry values it reads,
// their defaults, the SQL dialect and the connection string.
//
// Every database provider carries its own copy of the layer, so each loaded
// provider has its own settings. They are read once, at process attach
// (ReadConnectionSettings), and only read afterwards.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace ks::odbc {

// Values under the provider family's key (ProviderKey).
inline constexpr char kValueCurrentProvider[] = "Current Provider";
// Values under ProviderKey\<provider name>.
inline constexpr char kValueDataSource[] = "Data Source";
inline constexpr char kValueTrustedConnection[] = "Trusted Connection";
inline constexpr char kValueDsn[] = "DSN";
inline constexpr char kValueUserName[] = "UserName";
inline constexpr char kValuePassword[] = "Password";
inline constexpr char kValueConnectionRecoveryMode[] = "Connection Recovery Mode";
// DWORD values under "<product root>\Providers".
inline constexpr char kValueConnectionMode[] = "Connection Mode";
inline constexpr char kValueConnectionPoolingMode[] = "Connection Pooling Mode";
inline constexpr char kValueEventLogStatus[] = "Event Log Status";
// Waits of the shared-connection recovery, in milliseconds.
inline constexpr char kValueReconnectDelay[] = "Reconnect Delay";
inline constexpr char kValueReconnectMutexTimeout[] = "Reconnect Mutex Timeout";
inline constexpr char kValueOpenRetryPause[] = "Open Retry Pause";
// Seconds a MySQL connection waits for the server within a statement before it
// counts as lost (0: no limit).
inline constexpr char kValueReadTimeout[] = "Read Timeout";

inline constexpr int32_t kDefaultTrustedConnection = 1;
inline constexpr int32_t kDefaultConnectionRecoveryMode = 1;
inline constexpr int32_t kDefaultConnectionModeSqlServer = 1;  // a connection per operation
inline constexpr int32_t kDefaultConnectionModeMySql = 0;      // one shared connection
inline constexpr int32_t kDefaultPoolingModeSqlServer = 3;     // one pool per driver
inline constexpr int32_t kDefaultPoolingModeMySql = 2;         // off
inline constexpr int32_t kDefaultEventLogStatus = 1;           // first failure only
inline constexpr int32_t kDefaultReconnectDelayMs = 20000;
inline constexpr int32_t kDefaultReconnectMutexTimeoutMs = 10000;
inline constexpr int32_t kDefaultOpenRetryPauseMs = 2000;
inline constexpr int32_t kDefaultReadTimeoutSeconds = 30;

// The three text buffers of the settings.
inline constexpr size_t kSettingTextSize = 1024;

// "<product root>\Providers" of this build flavour.
const char* ProvidersKey();

// Reads the settings of the provider family whose key is providerKey (a full
// HKLM path such as "<product root>\Connectors\SF\Providers\Configuration").
// connectionString, userName and password are buffers of kSettingTextSize;
// the layer keeps its own copies. Always 1.
int ReadConnectionSettings(const char* providerKey, char* connectionString, char* userName,
                           char* password);

// What the settings say (valid after ReadConnectionSettings).
bool IsMySql();                    // the MySQL dialect
const char* SelectPrefix();        // "SELECT TOP 1 " or "SELECT "
const char* SelectSuffix();        // "" or " LIMIT 1"
bool IsPerOperationMode();         // "Connection Mode" nonzero
int32_t ConnectionPoolingMode();
int32_t ConnectionRecoveryMode();
const char* ConnectionString();    // the text handed to the driver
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
