// Reading the connection settings and composing the connection string.
#include "ksodbc/settings.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "ks/bounded.h"
#include "ks/case_fold.h"
#include "ks/eventlog.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ksodbc/log.h"
#include "settings_internal.h"

namespace ks::odbc {

namespace detail {

// These are the starting values, in the same roles that ReadConnectionSettings resets: empty
// texts, not MySQL, SQL Server "SELECT TOP 1 " syntax, default modes and timeout, and no refusal
// recorded.
SettingsState g_settings = {{},
                            {},
                            {},
                            0,
                            "SELECT TOP 1 ",
                            "",
                            kDefConnectionModeSqlServer,
                            kDefPoolingModeSqlServer,
                            kDefConnectionRecoveryMode,
                            kDefReadTimeoutSeconds,
                            {0}};

namespace {

// A wait in milliseconds (a negative value counts as missing); false when the
// hive could not be read.
bool Millis(const char* name, int32_t fallback, uint32_t* ms) {
  // A rise in the registry fault count across the read is how a failed read is detected. On
  // failure *ms is left untouched and the failure is reported.
  const uint64_t faults = ks::RegistryFaultCount();
  const int32_t v = ks::ReadProvidersDword(name, fallback);
  if (ks::RegistryFaultCount() != faults) {
    ReportUnreadableSettings(ks::LastRegistryFault(), name);
    return false;
  }
  *ms = v < 0 ? static_cast<uint32_t>(fallback) : static_cast<uint32_t>(v);
  return true;
}

}  // namespace

bool ReconnectDelayMs(uint32_t* ms) { return Millis(kVarReconnectDelay, kDefReconnectDelayMs, ms); }
bool MutexTimeoutMs(uint32_t* ms) {
  return Millis(kVarReconnectMutexTimeout, kDefReconnectMutexTimeoutMs, ms);
}
bool OpenRetryPauseMs(uint32_t* ms) { return Millis(kVarOpenRetryPause, kDefOpenRetryPauseMs, ms); }

}  // namespace detail

using detail::g_settings;

namespace {
std::atomic<bool> g_unreadableReported{false};
}  // namespace

void ReportUnreadableSettings(uint32_t status, const char* what) {
  WriteLogF(kLogError, "KS-IXXXX: The setting \"%s\" could not be read (registry error %lu).\n",
            what ? what : "", static_cast<unsigned long>(status));
  // The host log receives every unreadable setting, but the event log gets only the first one in
  // the process.
  if (g_unreadableReported.exchange(true)) return;
  char text[512];
  std::snprintf(text, sizeof text,
                "The database provider's settings could not be read from the registry (error "
                "%lu, at \"%s\"). Calls that need them fail; no setting is taken from its "
                "default.",
                static_cast<unsigned long>(status), what ? what : "");
  ReportToEventLog(kEventTypeError, kEventSource, "", kEventIdDatabase, text);
}

uint32_t UnreadableSettings() { return g_settings.unreadable.load(std::memory_order_acquire); }

void RefuseConnections(uint32_t status, const char* what) {
  uint32_t expected = 0;
  // Only the first refusal's status is kept. A status of 0 is stored as 1, so a nonzero value from
  // UnreadableSettings always means refused.
  g_settings.unreadable.compare_exchange_strong(expected, status != 0 ? status : 1);
  ReportUnreadableSettings(status, what);
}

namespace {

// One attribute of a connection string: [keyBegin, keyEnd) '=' [valueBegin,
// valueEnd), then the separator (if any) at next - 1.
struct Attribute {
  size_t keyBegin, keyEnd, valueBegin, valueEnd, next;
  bool hasValue;
};

// Returns false at the end of the string. For "DSN=a;PWD={x;}}y} z;UID=u" the second attribute's
// value is "{x;}}y} z": the ';' inside the braces does not end it, "}}" is skipped as an escaped
// brace, and the text after the closing brace runs on to the next ';'.
bool NextAttribute(std::string_view s, size_t pos, Attribute* a) {
  if (pos >= s.size()) return false;
  a->keyBegin = pos;
  size_t i = pos;
  while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
  a->keyEnd = i;
  a->hasValue = i < s.size() && s[i] == '=';
  if (!a->hasValue) {
    a->valueBegin = a->valueEnd = i;
    // An attribute with no '=', such as "FOO;", has an empty value at keyEnd and its ';' is
    // skipped.
    a->next = i < s.size() ? i + 1 : i;
    return true;
  }
  ++i;
  a->valueBegin = i;
  // Leading blanks before a brace still open a braced value.
  size_t j = i;
  while (j < s.size() && s[j] == ' ') ++j;
  if (j < s.size() && s[j] == '{') {
    ++j;
    // An unclosed brace carries the value to the end of the string.
    while (j < s.size()) {
      if (s[j] == '}') {
        if (j + 1 < s.size() && s[j + 1] == '}') {
          j += 2;
          continue;
        }
        ++j;
        break;
      }
      ++j;
    }
    i = j;
  }
  while (i < s.size() && s[i] != ';') ++i;
  a->valueEnd = i;
  a->next = i < s.size() ? i + 1 : i;
  return true;
}

// The key is compared without case after trimming spaces and tabs, so " pwd " matches "PWD".
bool KeyIs(std::string_view s, const Attribute& a, std::string_view name) {
  size_t b = a.keyBegin, e = a.keyEnd;
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return ks::AsciiEqualNoCase(s.substr(b, e - b), name);
}

void RefuseLongConnectionString() {
  g_settings.connectionString[0] = '\0';
  WriteLog(kLogError,
           "KS-IXXXX: The connection string is longer than 1023 characters; it is not used.\n");
  // The code is passed as 0, so the report goes down the branch that names the module and includes
  // this message.
  ReportDatabaseFailure("The connection string is longer than 1023 characters; it is not used.", 0,
                        "ReadConnectionSettings");
}

void StoreConnectionString(const std::string& text) {
  // The text must fit in the field together with its terminator. At kSettingTextSize characters or
  // more it is refused and the field is left empty.
  if (text.size() >= kSettingTextSize) {
    RefuseLongConnectionString();
    return;
  }
  std::memcpy(g_settings.connectionString, text.c_str(), text.size() + 1);
}

}  // namespace

// The value is braced when it contains ';', '{' or '}' or begins or ends with a space or tab. Each
// '}' is doubled, so "a}b" becomes "{a}}b}". An empty value stays empty.
std::string QuoteConnectionValue(std::string_view value) {
  const bool blankEdge = !value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                            value.back() == ' ' || value.back() == '\t');
  if (!blankEdge && value.find_first_of(";{}") == std::string_view::npos) {
    return std::string(value);
  }
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
  return out;
}

// For PWD or PASSWORD attributes the key and '=' are kept but the value is dropped.
// "UID=u;PWD={p;q};X=1" becomes "UID=u;PWD=;X=1".
std::string HidePasswords(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  Attribute a{};
  while (NextAttribute(s, pos, &a)) {
    const bool secret = a.hasValue && (KeyIs(s, a, "PWD") || KeyIs(s, a, "PASSWORD"));
    if (secret) {
      out.append(s.substr(a.keyBegin, a.valueBegin - a.keyBegin));
      out.append(s.substr(a.valueEnd, a.next - a.valueEnd));
    } else {
      out.append(s.substr(a.keyBegin, a.next - a.keyBegin));
    }
    pos = a.next;
  }
  return out;
}

bool HasConnectionAttribute(std::string_view s, std::string_view name) {
  size_t pos = 0;
  Attribute a{};
  while (NextAttribute(s, pos, &a)) {
    // Only attributes that carry an '=' count, so a bare "PWD;" does not match.
    if (a.hasValue && KeyIs(s, a, name)) return true;
    pos = a.next;
  }
  return false;
}

// Every field is reset and the provider's settings are read again. Any registry fault during these
// reads wipes the texts and refuses connections. The output buffers must each hold
// kSettingTextSize bytes. The function always returns 1.
int ReadConnectionSettings(const char* providerKey, char* connectionString, char* userName,
                           char* password) {
  g_settings.connectionString[0] = '\0';
  g_settings.userName[0] = '\0';
  g_settings.password[0] = '\0';
  g_settings.mysql = 0;
  CopyBounded(g_settings.selectPrefix, "SELECT TOP 1 ", sizeof g_settings.selectPrefix);
  g_settings.selectSuffix[0] = '\0';
  g_settings.recoveryMode = kDefConnectionRecoveryMode;
  // Clearing the refusal here lets a later read that succeeds allow connections again.
  g_settings.unreadable.store(0);
  const uint64_t faults = ks::RegistryFaultCount();

  char provider[256] = "";
  ReadLocalMachineString(providerKey ? providerKey : "", kVarCurrentProvider, provider,
                         sizeof provider);
  if (provider[0] != '\0') {
    if (ks::AsciiEqualNoCase(provider, "MySQL")) {
      CopyBounded(g_settings.selectPrefix, "SELECT ", sizeof g_settings.selectPrefix);
      CopyBounded(g_settings.selectSuffix, " LIMIT 1", sizeof g_settings.selectSuffix);
      g_settings.mysql = 1;
    }
    const std::string subKey = std::string(providerKey) + "\\" + provider;
    std::string dataSource;
    // A DataSource value overrides composition, and in that case the recovery mode below stays at
    // its default.
    if (ReadText(subKey.c_str(), kVarDataSource, KeyPath::kViewRule, &dataSource)) {
      // Given whole by the administrator: used as it is.
      StoreConnectionString(dataSource);
    } else {
      const int32_t trusted =
          ReadDword(subKey.c_str(), kVarTrustedConnection, kDefTrustedConnection);
      std::string dsn;
      ReadText(subKey.c_str(), kVarDsn, KeyPath::kViewRule, &dsn);
      std::string text = "DSN=" + QuoteConnectionValue(dsn);
      if (trusted != 0) {
        // MySQL gets no Trusted_Connection attribute, so a trusted MySQL setup yields only
        // "DSN=...".
        if (!g_settings.mysql) text += ";Trusted_Connection=yes";
      } else {
        std::string user, secret;
        ReadText(subKey.c_str(), kVarUserName, KeyPath::kViewRule, &user);
        ReadText(subKey.c_str(), kVarPassword, KeyPath::kViewRule, &secret);
        // A user name or password that does not fit is not stored in its field but still goes into
        // the composed text, which may then be refused as too long.
        if (user.size() < kSettingTextSize) {
          std::memcpy(g_settings.userName, user.c_str(), user.size() + 1);
        }
        if (secret.size() < kSettingTextSize) {
          std::memcpy(g_settings.password, secret.c_str(), secret.size() + 1);
        }
        text += ";UID=" + QuoteConnectionValue(user) + ";PWD=" + QuoteConnectionValue(secret);
        // The composed text holds the password: wipe the temporaries.
        std::memset(secret.data(), 0, secret.size());
      }
      StoreConnectionString(text);
      // The composed string holds the password, so it is zeroed once it has been copied into the
      // settings.
      std::memset(text.data(), 0, text.size());
      g_settings.recoveryMode =
          ReadDword(subKey.c_str(), kVarConnectionRecoveryMode, kDefConnectionRecoveryMode);
    }
  }
  // The MySQL flag chosen above selects which defaults apply to the connection and pooling modes.
  g_settings.connectionMode = ReadProvidersDword(
      kVarConnectionMode, g_settings.mysql ? kDefConnectionModeMySql : kDefConnectionModeSqlServer);
  g_settings.readTimeout = ReadProvidersDword(kVarReadTimeout, kDefReadTimeoutSeconds);
  g_settings.poolingMode =
      ReadProvidersDword(kVarConnectionPoolingMode,
                         g_settings.mysql ? kDefPoolingModeMySql : kDefPoolingModeSqlServer);
  // The fault count taken at the start covers every read in this call, including the provider-wide
  // reads just above.
  if (ks::RegistryFaultCount() != faults) {
    // What was read is not what the administrator set: nothing of it is kept,
    // and no connection is made from defaults.
    std::memset(g_settings.connectionString, 0, sizeof g_settings.connectionString);
    std::memset(g_settings.userName, 0, sizeof g_settings.userName);
    std::memset(g_settings.password, 0, sizeof g_settings.password);
    RefuseConnections(ks::LastRegistryFault(), "connection settings");
  }

  // The copies come after any wipe, so on a refusal callers receive empty strings.
  if (connectionString)
    CopyBounded(connectionString, g_settings.connectionString, kSettingTextSize);
  if (userName) CopyBounded(userName, g_settings.userName, kSettingTextSize);
  if (password) CopyBounded(password, g_settings.password, kSettingTextSize);
  return 1;
}

bool IsMySql() { return g_settings.mysql != 0; }
const char* SelectPrefix() { return g_settings.selectPrefix; }
const char* SelectSuffix() { return g_settings.selectSuffix; }
// A nonzero connection mode means per-operation mode.
bool IsPerOperationMode() { return g_settings.connectionMode != 0; }
int32_t ConnectionPoolingMode() { return g_settings.poolingMode; }
int32_t ConnectionRecoveryMode() { return g_settings.recoveryMode; }
const char* ConnectionString() { return g_settings.connectionString; }
const char* ConnectionUserName() { return g_settings.userName; }

}  // namespace ks::odbc
