// Reading the connection settings and composing the connection string.
#include "ksodbc/settings.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "ks/bounded.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ksodbc/diagnostics.h"
#include "layer_internal.h"

namespace ks::odbc {

namespace detail {

LayerState g_layer = {
    {}, {}, {}, 0, "SELECT TOP 1 ", "", kDefaultConnectionModeSqlServer,
    kDefaultPoolingModeSqlServer, kDefaultConnectionRecoveryMode, kDefaultReadTimeoutSeconds,
    SQL_NULL_HENV,
    {nullptr}, {0}, {nullptr}, {0}, {-1}, {-1}, {-1}};

int32_t ReadProvidersDword(const char* name, int32_t fallback) {
  int32_t value = fallback;
  if (ReadLocalMachineDword(ProvidersKey(), name, &value) != 1) return fallback;
  return value;
}

namespace {
uint32_t Millis(const char* name, int32_t fallback) {
  const int32_t v = ReadProvidersDword(name, fallback);
  return v < 0 ? static_cast<uint32_t>(fallback) : static_cast<uint32_t>(v);
}
}  // namespace

uint32_t ReconnectDelayMs() { return Millis(kValueReconnectDelay, kDefaultReconnectDelayMs); }
uint32_t MutexTimeoutMs() {
  return Millis(kValueReconnectMutexTimeout, kDefaultReconnectMutexTimeoutMs);
}
uint32_t OpenRetryPauseMs() { return Millis(kValueOpenRetryPause, kDefaultOpenRetryPauseMs); }

}  // namespace detail

using detail::g_layer;

const char* ProvidersKey() { return KS_PRODUCT_ROOT "\\Providers"; }

namespace {

// A string value read with the registry-view rule, whatever its length. False
// when the key or value is missing or the value has no bytes.
bool ReadText(const std::string& keyPath, const char* name, std::string* out) {
  char path[1024];
  if (keyPath.size() >= sizeof path) return false;
  std::memcpy(path, keyPath.c_str(), keyPath.size() + 1);
  NormaliseRegistryPath(path);
  const ksp::reg::Key key = ksp::reg::Key::Open(ksp::reg::Hive::kLocalMachine, path,
                                                ks::kRegistryFlavour);
  if (!key) return false;
  uint32_t size = 0;
  const uint32_t status = key.Query(name, nullptr, nullptr, &size);
  if ((status != 0 && status != 234) || size == 0) return false;
  std::string bytes(size, '\0');
  if (key.Query(name, nullptr, bytes.data(), &size) != 0) return false;
  bytes.resize(size);
  const size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  *out = std::move(bytes);
  return true;
}

int32_t ReadDword(const std::string& keyPath, const char* name, int32_t fallback) {
  int32_t value = fallback;
  if (ReadLocalMachineDword(keyPath.c_str(), name, &value) != 1) return fallback;
  return value;
}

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
  return e - b == name.size() && strncasecmp(s.data() + b, name.data(), name.size()) == 0;
}

void RefuseLongConnectionString() {
  g_layer.connectionString[0] = '\0';
  WriteLog(kLogError,
           "KS-IXXXX: The connection string is longer than 1023 characters; it is not used.\n");
  ReportDatabaseFailure("The connection string is longer than 1023 characters; it is not used.",
                        0, "ReadConnectionSettings");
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
  g_layer.recoveryMode = kDefaultConnectionRecoveryMode;

  char provider[256] = "";
  ReadLocalMachineString(providerKey ? providerKey : "", kValueCurrentProvider, provider,
                         sizeof provider);
  if (provider[0] != '\0') {
    if (strcasecmp(provider, "MySQL") == 0) {
      CopyBounded(g_layer.selectPrefix, "SELECT ", sizeof g_layer.selectPrefix);
      CopyBounded(g_layer.selectSuffix, " LIMIT 1", sizeof g_layer.selectSuffix);
      g_layer.mysql = 1;
    }
    const std::string subKey = std::string(providerKey) + "\\" + provider;
    std::string dataSource;
    if (ReadText(subKey, kValueDataSource, &dataSource)) {
      // Given whole by the administrator: used as it is.
      StoreConnectionString(dataSource);
    } else {
      const int32_t trusted = ReadDword(subKey, kValueTrustedConnection, kDefaultTrustedConnection);
      std::string dsn;
      ReadText(subKey, kValueDsn, &dsn);
      std::string text = "DSN=" + QuoteConnectionValue(dsn);
      if (trusted != 0) {
        if (!g_layer.mysql) text += ";Trusted_Connection=yes";
      } else {
        std::string user, secret;
        ReadText(subKey, kValueUserName, &user);
        ReadText(subKey, kValuePassword, &secret);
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
          ReadDword(subKey, kValueConnectionRecoveryMode, kDefaultConnectionRecoveryMode);
    }
  }
  g_layer.connectionMode = detail::ReadProvidersDword(
      kValueConnectionMode,
      g_layer.mysql ? kDefaultConnectionModeMySql : kDefaultConnectionModeSqlServer);
  g_layer.readTimeout = detail::ReadProvidersDword(kValueReadTimeout, kDefaultReadTimeoutSeconds);
  g_layer.poolingMode = detail::ReadProvidersDword(
      kValueConnectionPoolingMode,
      g_layer.mysql ? kDefaultPoolingModeMySql : kDefaultPoolingModeSqlServer);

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
