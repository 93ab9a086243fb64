// logindbprov: the server's logins on an ODBC database (table AUTH), with
// passwords stored coded under the "Encryption Key" setting, and a credential
// check that can let the operating system verify a user's password (a network
// logon through PAM) before or instead of the stored one.
//
// Settings under "<product root>\Providers\Authentication", read at load:
//   "Log Auth Failures" (DWORD, 1): failed system logons go to the event log;
//   "Case sensitive passwords" (DWORD, 1): 1 compares passwords byte for byte;
//   "PAM Service" (REG_SZ, "kestrum"): the PAM stack of the system logon;
//   "PAM Configuration Directory" (REG_SZ, ""): a folder of PAM service files
//   used instead of the system's.
// Options (optprov): "WindowsAuthenticationEnabled" of the server (owner
// "AUTH") and of the postoffice; "ForceValidWindowsCredentials", "UPNEnabled",
// "MappedDomainEnabled" and "MappedDomain" of the postoffice.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbframe/frame.h"
#include "ks/eventlog.h"
#include "ksliboption/lib_option.h"
#include "ks/module.h"
#include "ks/records_login.h"
#include "ks/registry.h"
#include "ks/text.h"
#include "ksodbc/builders.h"
#include "ksodbc/settings.h"
#include "ksodbc/statement.h"
#include "ksp/error.h"
#include "ksp/logon.h"
#include "password_codec.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

namespace logindbprov {
namespace {

// Under "<product root>\Providers\Authentication". DWORDs: nonzero logs every
// refused system logon; 1 compares passwords with their case.
constexpr char kVarLogAuthFailures[] = "Log Auth Failures";
constexpr int32_t kDefLogAuthFailures = 1;
constexpr char kVarCaseSensitivePasswords[] = "Case sensitive passwords";
constexpr int32_t kDefCaseSensitivePasswords = 1;
// REG_SZ of at most 255 characters: the PAM service of system logons (an
// empty value counts as missing).
constexpr char kVarPamService[] = "PAM Service";
constexpr char kDefPamService[] = "kestrum";
// REG_SZ of at most 1023 characters: the folder of that service's PAM file; no
// default: missing is the system's PAM configuration.
constexpr char kVarPamConfigurationDirectory[] = "PAM Configuration Directory";

constexpr char kOptionWindowsAuthenticationEnabled[] = "WindowsAuthenticationEnabled";
constexpr char kOptionForceValidWindowsCredentials[] = "ForceValidWindowsCredentials";
constexpr char kOptionUpnEnabled[] = "UPNEnabled";
constexpr char kOptionMappedDomainEnabled[] = "MappedDomainEnabled";
constexpr char kOptionMappedDomain[] = "MappedDomain";
constexpr int kServerScope = 0;
constexpr int kPostofficeScope = 1;

// Password byte for byte ("Case sensitive passwords" 1), or equality without
// case that still counts trailing blanks (the setting relaxes case only).
// UserName is the key: a login named "" or "(Nil)" is refused.
#define LOGIN_COLUMNS(passwordCriterion, passwordFlags)                                 \
  DBF_TEXT_FLAGS(LoginRecord, UserName, kEqual, kString, dbframe::kKey),                \
      DBF_INT(LoginRecord, Status, kNumber, kNumberIfSet),                              \
      DBF_TEXT_FLAGS(LoginRecord, Password, passwordCriterion, kString, passwordFlags), \
      DBF_TEXT(LoginRecord, Account, kEqual, kString),                                  \
      DBF_TEXT(LoginRecord, Rights, kEqual, kString),                                   \
      DBF_TEXT(LoginRecord, Description, kNone, kNone)
constexpr dbframe::Column kExactColumns[] = {LOGIN_COLUMNS(kExact, dbframe::kPlain)};
constexpr dbframe::Column kPlainColumns[] = {LOGIN_COLUMNS(kSameLength, dbframe::kPlain)};
// A credential check compares the password literally: "" and "(Nil)" are
// passwords like any other, never "any password".
constexpr dbframe::Column kExactCheckColumns[] = {LOGIN_COLUMNS(kExact, dbframe::kLiteral)};
constexpr dbframe::Column kPlainCheckColumns[] = {LOGIN_COLUMNS(kSameLength, dbframe::kLiteral)};
#undef LOGIN_COLUMNS
constexpr dbframe::Table kExactTable = DBF_TABLE("AUTH", LoginRecord, kExactColumns, "UserName");
constexpr dbframe::Table kPlainTable = DBF_TABLE("AUTH", LoginRecord, kPlainColumns, "UserName");
constexpr dbframe::Table kExactCheckTable =
    DBF_TABLE("AUTH", LoginRecord, kExactCheckColumns, "UserName");
constexpr dbframe::Table kPlainCheckTable =
    DBF_TABLE("AUTH", LoginRecord, kPlainCheckColumns, "UserName");

// Settings, written only at process attach. Plain values: nothing to destroy.
int32_t g_logAuthFailures = 1;
int32_t g_caseSensitive = 1;
char g_pamService[256] = "kestrum";
char g_pamDirectory[1024] = "";
dbframe::ThreadCursor g_cursor;

const dbframe::Table& Table() { return g_caseSensitive == 1 ? kExactTable : kPlainTable; }
const dbframe::Table& CheckTable() {
  return g_caseSensitive == 1 ? kExactCheckTable : kPlainCheckTable;
}

size_t Length(const char (&field)[64]) { return strnlen(field, sizeof field); }

// A record text up to its NUL or its field's width.
template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// True when a text the check reads fills its field without a NUL: longer than
// the column holds, so it matches no login.
bool Unterminated(const LoginRecord& r) {
  return strnlen(r.UserName, sizeof r.UserName) == sizeof r.UserName ||
         strnlen(r.Account, sizeof r.Account) == sizeof r.Account ||
         strnlen(r.Rights, sizeof r.Rights) == sizeof r.Rights;
}

// Wipes a password copy when it goes out of scope.
struct PlainCopy {
  char text[64];
  explicit PlainCopy(const char (&field)[64]) {
    std::memcpy(text, field, sizeof text);
    text[sizeof text - 1] = '\0';
  }
  ~PlainCopy() {
    volatile char* p = text;
    for (size_t i = 0; i < sizeof text; ++i) p[i] = 0;
  }
  void PutBack(char (&field)[64]) const { std::memcpy(field, text, sizeof text); }
};

// False when a key is set but cannot code: the field is then "" and the call
// must fail rather than drop or store the password.
bool Encode(char (&field)[64]) { return logindb::EncodePassword(field, field, sizeof field) == 1; }
bool Decode(char (&field)[64]) { return logindb::DecodePassword(field, field, sizeof field) == 1; }

// An option read as a number; 0 when it is missing or optprov fails.
int32_t Option(int scope, const char* owner, const char* key) {
  try {
    return GetOptionValue(scope, owner, key);
  } catch (...) {
    return 0;
  }
}

std::string OptionText(int scope, const char* owner, const char* key) {
  try {
    char value[kOptionValueSize] = {};
    if (!GetOptionString(scope, owner, key, value)) return {};
    return std::string(value, strnlen(value, sizeof value));
  } catch (...) {
    return {};
  }
}

// The server must allow system logons, then the postoffice; a record without
// Account takes the postoffice from a user name "name@postoffice".
bool IsWindowsAuthenticationEnabled(char (&account)[128], const std::string& userName) {
  if (Option(kServerScope, "AUTH", kOptionWindowsAuthenticationEnabled) != 1) return false;
  if (strnlen(account, sizeof account) == 0) {
    GetField(userName.c_str(), "@", 2, account, 127, '\0');
    account[sizeof account - 1] = '\0';
  }
  return Option(kPostofficeScope, Text(account).c_str(), kOptionWindowsAuthenticationEnabled) == 1;
}

bool IsForceValidWindowsCredentials(const char* account) {
  return Option(kPostofficeScope, account, kOptionForceValidWindowsCredentials) != 0;
}

void ReportLogonFailure(uint32_t code, const std::string& user, const std::string& domain) {
  const char* text;
  switch (code) {
    case ksp::kLogonNoServers:
      text =
          "Windows Authentication for User (%s) on Domain (%s) failed with error (1311): There are "
          "currently "
          "no logon servers available to service the logon request.";
      break;
    case ksp::kLogonPrivilegeNotHeld:
      text =
          "Windows Authentication for User (%s) on Domain (%s) failed with error (1314): A "
          "required privilege "
          "is not held by the client. SE_TCB_NAME and SE_CHANGE_NOTIFY_NAME rights may be "
          "required.";
      break;
    case ksp::kLogonBadPassword:
      text =
          "Windows Authentication for User (%s) on Domain (%s) failed with error (1326): Unknown "
          "user name or "
          "bad password.";
      break;
    default:
      text =
          "Windows Authentication for User (%s) on Domain (%s) failed with error (%ld): A required "
          "privilege is "
          "not held by the client. SE_TCB_NAME and SE_CHANGE_NOTIFY_NAME rights may be required.";
      break;
  }
  char message[2048];
  std::snprintf(message, sizeof message, text, user.c_str(), domain.c_str(),
                static_cast<long>(code));
  ksp::SetLastError(code);
  ReportToEventLog(kEventTypeInformation, kEventSource, nullptr, kEventIdDatabase, message);
}

// The system checks the user's password: the user as "name@domain", the domain
// being the postoffice or its mapped domain. A mapping enabled without a
// domain keeps the postoffice; with no domain at all there is no system logon
// (a bare name would be one of the host's own accounts).
bool WindowsLogon(const std::string& account, const std::string& userName, const char* password) {
  const bool upn = Option(kPostofficeScope, account.c_str(), kOptionUpnEnabled) != 0;
  const bool mapped = Option(kPostofficeScope, account.c_str(), kOptionMappedDomainEnabled) == 1;
  std::string name = userName;
  if (const size_t at = name.find('@'); at != std::string::npos) name.resize(at);
  std::string domainName =
      mapped ? OptionText(kPostofficeScope, account.c_str(), kOptionMappedDomain) : account;
  if (domainName.empty()) domainName = account;
  if (domainName.empty() || name.empty()) return false;
  std::string user = name, domain = domainName;
  if (upn) {
    user = name + "@" + domainName;
    domain.clear();
  }
  const std::string identity = domain.empty() ? user : user + "@" + domain;
  const uint32_t code = ksp::NetworkLogon(g_pamService, g_pamDirectory, identity.c_str(), password);
  if (code == 0) return true;
  if (g_logAuthFailures == 0) return false;
  if (user.size() + domain.size() >= 800) return false;
  ReportLogonFailure(code, user, domain);
  return false;
}

// A hive that cannot be read at attach leaves the provider without its
// settings: it then makes no connection, so every call fails (LoginGet -1, a
// credential check never succeeds); a default PAM stack or password rule is
// never used in their place.
void ReadSettings() {
  const uint64_t faults = ks::RegistryFaultCount();
  const std::string key = std::string(ks::kProductRoot) + logindb::kAuthenticationSubkey;
  g_logAuthFailures = ks::ReadDword(key.c_str(), kVarLogAuthFailures, kDefLogAuthFailures);
  g_caseSensitive =
      ks::ReadDword(key.c_str(), kVarCaseSensitivePasswords, kDefCaseSensitivePasswords);
  if (!ReadLocalMachineString(key.c_str(), kVarPamService, g_pamService, sizeof g_pamService) ||
      g_pamService[0] == '\0') {
    std::snprintf(g_pamService, sizeof g_pamService, "%s", kDefPamService);
  }
  if (!ReadLocalMachineString(key.c_str(), kVarPamConfigurationDirectory, g_pamDirectory,
                              sizeof g_pamDirectory))
    g_pamDirectory[0] = '\0';
  if (ks::RegistryFaultCount() != faults)
    ks::odbc::RefuseConnections(ks::LastRegistryFault(), "Providers\\Authentication");
}

int ModuleEntry(ksp::Module /*self*/, uint32_t reason, void* reserved) {
  if (reason == ksp::kProcessAttach) InitializeOptionProvider();
  const int result =
      dbframe::ProviderEntry(logindb::kAuthenticationSubkey, {&g_cursor}, {}, reason, reserved);
  // After the layer's own settings, which start it afresh.
  if (reason == ksp::kProcessAttach && result == 1) ReadSettings();
  if (reason == ksp::kProcessDetach && reserved == nullptr) CleanUpOptionProvider();
  return result;
}

KS_MODULE_ENTRY(ModuleEntry);

}  // namespace
}  // namespace logindbprov

using namespace logindbprov;

KS_EXPORT int LoginAdd(LoginRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (!rec || Length(rec->Password) > logindb::kMaxPasswordLength) return 0;
    const PlainCopy plain(rec->Password);
    const int result = Encode(rec->Password) ? dbframe::Add(Table(), rec, 0) : 0;
    plain.PutBack(rec->Password);
    return result;
  })
}

KS_EXPORT int LoginGet(LoginRecord* rec) {
  KS_EXPORT_BODY(-1, {
    if (!rec) return 0;
    ks::odbc::ScopedConnection connection;
    if (!connection.ok()) return -1;
    if (Length(rec->Password) > logindb::kMaxPasswordLength || Unterminated(*rec)) return 0;
    const PlainCopy plain(rec->Password);
    const std::string userName = Text(rec->UserName);
    const bool check = plain.text[0] != '\0';
    // A credential check names its user: "" or "(Nil)" would match any login.
    if (check && ks::odbc::MatchesAnything(userName)) return 0;
    LoginRecord given = *rec;  // what the caller gets back when the call refuses
    std::memset(given.Password, 0, sizeof given.Password);  // plain holds the password
    bool windowsOk = false;
    bool coded = true;
    if (check) {
      if (!IsWindowsAuthenticationEnabled(rec->Account, userName)) {
        coded = Encode(rec->Password);
      } else if (WindowsLogon(Text(rec->Account), userName, plain.text)) {
        std::memset(rec->Password, 0, sizeof rec->Password);  // no criterion
        windowsOk = true;
      } else if (IsForceValidWindowsCredentials(Text(rec->Account).c_str())) {
        return 0;
      } else {
        coded = Encode(rec->Password);
      }
    }
    if (!coded || std::strchr(plain.text, '=') || userName.find('=') != std::string::npos) {
      plain.PutBack(rec->Password);
      return 0;
    }
    const dbframe::Table& table = check && !windowsOk ? CheckTable() : Table();
    constexpr int kNotAllocated = -2;
    const int result =
        dbframe::GetOn(connection.get(), table, rec, dbframe::Failure{-1, kNotAllocated, -1});
    if (result != 1) {
      plain.PutBack(rec->Password);
      if (result == 0) return windowsOk ? 2 : 0;
      return result == kNotAllocated ? 0 : result;
    }
    if (windowsOk) {
      plain.PutBack(rec->Password);
      return 1;
    }
    // A stored password that cannot be read (the key cannot code, or the row
    // was not coded under this key) gives no answer: "" would read as a login
    // without a password. The fetched row does not reach the caller.
    const bool stored = rec->Password[0] != '\0';
    if (!Decode(rec->Password) || (stored && rec->Password[0] == '\0')) {
      std::memcpy(rec, &given, sizeof *rec);
      plain.PutBack(rec->Password);
      return 0;
    }
    return 1;
  })
}

KS_EXPORT int LoginEdit(LoginRecord* match, LoginRecord* values) {
  KS_EXPORT_BODY(0, {
    if (!match || !values) return 0;
    ks::odbc::ScopedConnection connection;
    if (!connection.ok()) return 0;
    if (Length(match->Password) > logindb::kMaxPasswordLength ||
        Length(values->Password) > logindb::kMaxPasswordLength) {
      return 0;
    }
    if (!Encode(match->Password) || !Encode(values->Password)) return 0;
    return dbframe::EditOn(connection.get(), Table(), match, values, 0);
  })
}

KS_EXPORT int LoginRemove(LoginRecord* match) {
  KS_EXPORT_BODY(0, {
    if (!match) return 0;
    ks::odbc::ScopedConnection connection;
    if (!connection.ok()) return 0;
    if (Length(match->Password) > logindb::kMaxPasswordLength) return 0;
    if (!Encode(match->Password)) return 0;
    return dbframe::RemoveOn(connection.get(), Table(), match, 0);
  })
}

namespace {

// The row an enumeration fetches, apart from the caller's record: a row whose
// password cannot be read never reaches the caller. One per thread, so the
// cursor binds it once per statement.
thread_local LoginRecord t_fetched;

// Wipes the fetched row (it holds a password) when the call ends.
struct FetchedRow {
  LoginRecord& row = t_fetched;
  ~FetchedRow() {
    volatile char* p = reinterpret_cast<volatile char*>(&row);
    for (size_t i = 0; i < sizeof row; ++i) p[i] = 0;
  }
};

void ReportUnreadableLogin(const LoginRecord& row) {
  char message[512];
  std::snprintf(message, sizeof message,
                "The stored password of the login (%.*s) cannot be read (it was not coded with "
                "the current \"Encryption Key\"): the enumeration of logins stops there.",
                static_cast<int>(strnlen(row.UserName, sizeof row.UserName)), row.UserName);
  ReportToEventLog(kEventTypeError, kEventSource, nullptr, kEventIdDatabase, message);
}

}  // namespace

KS_EXPORT int LoginFindNext(LoginRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (!rec) return 0;
    // The caller's record gives the criteria (when this call starts the
    // query) and the fields that are not fetched; it changes only when a row
    // is handed back.
    FetchedRow fetched;
    std::memcpy(&fetched.row, rec, sizeof fetched.row);
    ks::odbc::CursorRecord* cursor = g_cursor.cursor();
    if (cursor && !cursor->query.isOpen()) {  // this call starts the query: rec holds its criteria
      if (Length(fetched.row.Password) > logindb::kMaxPasswordLength ||
          !Encode(fetched.row.Password)) {
        g_cursor.Close();
        return 0;
      }
    }
    if (g_cursor.FindNext(Table(), &fetched.row) != 1) return 0;
    // A stored password that cannot be read ends the enumeration, as it fails
    // a lookup: "" would read as a login without a password.
    const bool stored = fetched.row.Password[0] != '\0';
    if (!Decode(fetched.row.Password) || (stored && fetched.row.Password[0] == '\0')) {
      g_cursor.Close();
      ReportUnreadableLogin(fetched.row);
      return 0;
    }
    std::memcpy(rec, &fetched.row, sizeof *rec);
    return 1;
  })
}

KS_EXPORT int LoginFindFirst(LoginRecord* rec) {
  KS_EXPORT_BODY(0, {
    if (!rec) return 0;
    g_cursor.Close();
    return LoginFindNext(rec);
  })
}
