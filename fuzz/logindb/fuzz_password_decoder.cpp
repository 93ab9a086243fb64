// Stored login passwords from arbitrary bytes, through the provider's decoder
// under a configured "Encryption Key": every text decodes to a password of at
// most 30 characters or to "", never past the field; a text that decodes is
// exactly the coding of what it decodes to (one stored text per password).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ks_fuzz_env.h"
#include "ksp/registry.h"
#include "password_codec.h"

namespace {
constexpr char kKey[] = "8675309";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ksfuzz::PrivateEnvironment("logindb");
  auto key = ksp::reg::Key::Create(
      ksp::reg::Hive::kLocalMachine,
      "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Providers\\Authentication", ksp::reg::Flavour::k64);
  if (!key.valid() || key.SetString("Encryption Key", kKey) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The stored column arrives in a 64-byte record field, NUL-terminated or not.
  char field[64];
  std::memset(field, 0, sizeof field);
  if (size > 0) std::memcpy(field, data, size < sizeof field ? size : sizeof field);
  char plain[64];
  std::memset(plain, 'x', sizeof plain);
  if (logindb::DecodePassword(field, plain, sizeof plain) != 1) std::abort();
  const size_t n = strnlen(plain, sizeof plain);
  if (n == sizeof plain || n > logindb::kMaxPasswordLength) std::abort();
  if (n > 0) {
    char again[64];
    logindb::EncodePassword(plain, again, sizeof again);
    if (std::strncmp(again, field, sizeof field) != 0) std::abort();
  }
  // The whole input as one text, beyond the field's width.
  const std::string whole =
      size > 0 ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
  const std::string decoded = logindb::DecodeWithKey(kKey, whole);
  if (!decoded.empty() && logindb::EncodeWithKey(kKey, decoded) != whole) std::abort();
  return 0;
}
