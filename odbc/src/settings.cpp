// Reading the connection settings and composing the connection string.
#include "ksodbc/settings.h"

#include <cstring>
#include <string>

#include "ks/bounded.h"
#include "ks/case_fold.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ksodbc/log.h"
#include "layer_internal.h"

namespace ks::odbc {

namespace detail {

LayerState g_layer = {{},
                      {},
                      {},
                      0,
                      "SELECT TOP 1 ",
                      "",
                      kDefConnectionModeSqlServer,
                      kDefPoolingModeSqlServer,
                      kDefConnectionRecoveryMode,
                      kDefReadTimeoutSeconds,
                      SQL_NULL_HENV,
                      {nullptr},
                      {0},
                      {nullptr},
                      {-1},
                      {-1},
                      {-1}};

namespace {
uint32_t Millis(const char* name, int32_t fallback) {
  const int32_t v = ks::ReadProvidersDword(name, fallback);
  return v < 0 ? static_cast<uint32_t>(fallback) : static_cast<uint32_t>(v);
}
}  // namespace

uint32_t ReconnectDelayMs() { return Millis(kVarReconnectDelay, kDefReconnectDelayMs); }
uint32_t MutexTimeoutMs() { return Millis(kVarReconnectMutexTimeout, kDefReconnectMutexTimeoutMs); }
uint32_t OpenRetryPauseMs() { return Millis(kVarOpenRetryPause, kDefOpenRetryPauseMs); }

}  // namespace detail

using detail::g_layer;

namespace {

// One attribute of a connection string: [keyBegin, keyEnd) '=' [valueBegin,
// valueEnd), then the separator (if any) at next - 1.
struct Attribute {
  size_t keyBegin, keyEnd, valueBegin, valueEnd, next;
  bool hasValue;
};

bool NextAttribute(std::string_view s, size_t pos, Attribute* a) {
  if (pos >= s.size()) return false;
  a->keyBegin = pos;
  size_t i = pos;
  while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
  a->keyEnd = i;
  a->hasValue = i < s.size() && s[i] == '=';
  if (!a->hasValue) {
    a->valueBegin = a->valueEnd = i;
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

bool KeyIs(std::string_view s, const Attribute& a, std::string_view name) {
  size_t b = a.keyBegin, e = a.keyEnd;
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return ks::AsciiEqualNoCase(s.substr(b, e - b), name);
}

void RefuseLongConnectionString() {
  g_layer.connectionString[0] = '\0';
  WriteLog(kLogError,
           "KS-IXXXX: The connection string is longer than 1023 characters; it is not used.\n");
  ReportDatabaseFailure("The connection string is longer than 1023 characters; it is not used.", 0,
                        "ReadConnectionSettings");
}

void StoreConnectionString(const std::string& text) {
  if (text.size() >= kSettingTextSize) {
    RefuseLongConnectionString();
    return;
  }
  std::memcpy(g_layer.connectionString, text.c_str(), text.size() + 1);
}

}  // namespace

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
    if (a.hasValue && KeyIs(s, a, name)) return true;
    pos = a.next;
  }
  return false;
}

int ReadConnectionSettings(const char* providerKey, char* connectionString, char* userName,
                           char* password) {
  g_layer.connectionString[0] = '\0';
  g_layer.userName[0] = '\0';
  g_layer.password[0] = '\0';
  g_layer.mysql = 0;
  CopyBounded(g_layer.selectPrefix, "SELECT TOP 1 ", sizeof g_layer.selectPrefix);
  g_layer.selectSuffix[0] = '\0';
  g_layer.recoveryMode = kDefConnectionRecoveryMode;

  char provider[256] = "";
  ReadLocalMachineString(providerKey ? providerKey : "", kVarCurrentProvider, provider,
                         sizeof provider);
  if (provider[0] != '\0') {
    if (ks::AsciiEqualNoCase(provider, "MySQL")) {
      CopyBounded(g_layer.selectPrefix, "SELECT ", sizeof g_layer.selectPrefix);
      CopyBounded(g_layer.selectSuffix, " LIMIT 1", sizeof g_layer.selectSuffix);
      g_layer.mysql = 1;
    }
    const std::string subKey = std::string(providerKey) + "\\" + provider;
    std::string dataSource;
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
        if (!g_layer.mysql) text += ";Trusted_Connection=yes";
      } else {
        std::string user, secret;
        ReadText(subKey.c_str(), kVarUserName, KeyPath::kViewRule, &user);
        ReadText(subKey.c_str(), kVarPassword, KeyPath::kViewRule, &secret);
        if (user.size() < kSettingTextSize) {
          std::memcpy(g_layer.userName, user.c_str(), user.size() + 1);
        }
        if (secret.size() < kSettingTextSize) {
          std::memcpy(g_layer.password, secret.c_str(), secret.size() + 1);
        }
        text += ";UID=" + QuoteConnectionValue(user) + ";PWD=" + QuoteConnectionValue(secret);
        // The composed text holds the password: wipe the temporaries.
        std::memset(secret.data(), 0, secret.size());
      }
      StoreConnectionString(text);
      std::memset(text.data(), 0, text.size());
      g_layer.recoveryMode =
          ReadDword(subKey.c_str(), kVarConnectionRecoveryMode, kDefConnectionRecoveryMode);
    }
  }
  g_layer.connectionMode = ReadProvidersDword(
      kVarConnectionMode, g_layer.mysql ? kDefConnectionModeMySql : kDefConnectionModeSqlServer);
  g_layer.readTimeout = ReadProvidersDword(kVarReadTimeout, kDefReadTimeoutSeconds);
  g_layer.poolingMode = ReadProvidersDword(
      kVarConnectionPoolingMode, g_layer.mysql ? kDefPoolingModeMySql : kDefPoolingModeSqlServer);

  if (connectionString) CopyBounded(connectionString, g_layer.connectionString, kSettingTextSize);
  if (userName) CopyBounded(userName, g_layer.userName, kSettingTextSize);
  if (password) CopyBounded(password, g_layer.password, kSettingTextSize);
  return 1;
}

bool IsMySql() { return g_layer.mysql != 0; }
const char* SelectPrefix() { return g_layer.selectPrefix; }
const char* SelectSuffix() { return g_layer.selectSuffix; }
bool IsPerOperationMode() { return g_layer.connectionMode != 0; }
int32_t ConnectionPoolingMode() { return g_layer.poolingMode; }
int32_t ConnectionRecoveryMode() { return g_layer.recoveryMode; }
const char* ConnectionString() { return g_layer.connectionString; }
const char* ConnectionUserName() { return g_layer.userName; }

}  // namespace ks::odbc
