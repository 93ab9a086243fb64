// Fuzzes the connection-string handling of the data-access layer on its real
// read path: the provider family's registry values (a private hive) are read by
// ReadConnectionSettings, and the checks are
// - a composed string carries exactly DSN, then Trusted_Connection or UID and
//   PWD: no value, however quoted, adds or hides an attribute (its text with
//   the password left out is known in advance);
// - a composed string longer than the layer's buffer is refused (empty), never cut;
// - the string given whole ("Data Source") is used as it is;
// - on any string, leaving the passwords out twice changes nothing more, and
//   what is left has no password value.
// Input: byte 0 (bit 0 the MySQL provider, bit 1 a trusted connection, bit 2 a
// "Data Source"), then DSN, user name, password and data source separated by
// NUL bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ks/module.h"
#include "ks_fuzz_env.h"
#include "ks/registry_names.h"
#include "ksodbc/settings.h"
#include "ksp/registry.h"

KS_MODULE_IDENTITY("Kestrum Database Provider", "KSD")

using namespace ks::odbc;

namespace {

const std::string kFamilyKey =
    std::string(KS_PRODUCT_ROOT_64) + "\\Connectors\\SF\\Providers\\Configuration";

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "connection-string check failed: %s\n", what);
    std::abort();
  }
}

ksp::reg::Key LocalMachineKey(const std::string& path) {
  return ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, path, ksp::reg::Flavour::k64);
}

std::vector<std::string> Split(const uint8_t* data, size_t size, size_t parts) {
  std::vector<std::string> out(parts);
  size_t k = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (++k == parts) break;  // a registry text ends at its first NUL
      continue;
    }
    out[k] += static_cast<char>(data[i]);
  }
  return out;
}

void CheckHidden(const std::string& s) {
  const std::string hidden = HidePasswords(s);
  Require(HidePasswords(hidden) == hidden, "leaving the passwords out twice changes nothing more");
  Require(hidden.size() <= s.size(), "leaving the passwords out adds nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ksfuzz::PrivateEnvironment("odbc");
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const bool mysql = flags & 1, trusted = flags & 2, whole = flags & 4;
  const std::vector<std::string> v = Split(data + 1, size - 1, 4);
  const std::string& dsn = v[0];
  const std::string& user = v[1];
  const std::string& password = v[2];
  const std::string& dataSource = v[3];

  const std::string provider = mysql ? "MySQL" : "SQLServer";
  ksp::reg::DeleteKey(ksp::reg::Hive::kLocalMachine, kFamilyKey, ksp::reg::Flavour::k64, 0, true);
  LocalMachineKey(kFamilyKey).SetString(ks::kVarCurrentProvider, provider);
  ksp::reg::Key sub = LocalMachineKey(kFamilyKey + "\\" + provider);
  sub.SetDword(kVarTrustedConnection, trusted ? 1 : 0);
  sub.SetString(kVarDsn, dsn);
  sub.SetString(kVarUserName, user);
  sub.SetString(kVarPassword, password);
  if (whole) sub.SetString(kVarDataSource, dataSource);

  char cs[kSettingTextSize], u[kSettingTextSize], p[kSettingTextSize];
  ReadConnectionSettings(kFamilyKey.c_str(), cs, u, p);
  const std::string got = ConnectionString();
  Require(got == cs, "the caller gets the layer's string");
  if (whole) {
    Require(got == (dataSource.size() < kSettingTextSize ? dataSource : ""),
            "a data source given whole is used as it is, or refused when too long");
  } else {
    std::string expected = "DSN=" + QuoteConnectionValue(dsn);
    std::string shown = expected;
    if (trusted) {
      if (!mysql) expected += ";Trusted_Connection=yes";
      shown = expected;
    } else {
      shown += ";UID=" + QuoteConnectionValue(user) + ";PWD=";
      expected = shown + QuoteConnectionValue(password);
    }
    if (expected.size() >= kSettingTextSize) {
      Require(got.empty(), "a composed string too long for the buffer is refused");
    } else {
      Require(got == expected, "the composed string is DSN, then the login");
      Require(HidePasswords(got) == shown, "no value adds or hides an attribute");
      Require(HasConnectionAttribute(got, "PWD") == !trusted, "PWD is there for a login only");
    }
  }
  CheckHidden(got);
  CheckHidden(dataSource);
  return 0;
}
