// Coding of stored login passwords (password_codec.h).
#include "password_codec.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ks/base64.h"
#include "ks/eventlog.h"
#include "ks/module.h"
#include "ks/registry.h"
#include "ksp/registry.h"

namespace logindb {
namespace {

constexpr char kVersion = '1';
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 64;  // AES-256-SIV takes two 256-bit keys
// Coded texts longer than this are not looked at.
constexpr size_t kMaxInput = 1024;
constexpr char kInfo[] = "kestrum login password v1";

using Key = std::array<unsigned char, kKeySize>;

// Wipes the key material when it goes out of scope.
struct KeyHolder {
  Key bytes{};
  ~KeyHolder() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
template <typename T>
using Owned = std::unique_ptr<T, KdfDeleter>;

bool DeriveKey(std::string_view text, Key& out) {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  Owned<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  std::string ikm(text);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo),
                                        sizeof kInfo - 1),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
  OPENSSL_cleanse(ikm.data(), ikm.size());
  return ok;
}

Owned<EVP_CIPHER> Cipher() {
  return Owned<EVP_CIPHER>(EVP_CIPHER_fetch(nullptr, "AES-256-SIV", nullptr));
}

}  // namespace

std::string EncodeWithKey(std::string_view key, std::string_view plain) {
  if (plain.empty() || key.empty() || plain.size() > kMaxInput) return {};
  KeyHolder k;
  if (!DeriveKey(key, k.bytes)) return {};
  Owned<EVP_CIPHER> cipher = Cipher();
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return {};
  std::string sealed(kTagSize + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int length = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), cipher.get(), k.bytes.data(), nullptr, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kTagSize, &length,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      static_cast<size_t>(length) != plain.size() ||
      EVP_EncryptFinal_ex(ctx.get(), out + kTagSize + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), out) != 1) {
    return {};
  }
  return kVersion + Base64UrlEncode(out, sealed.size());
}

std::string DecodeWithKey(std::string_view key, std::string_view coded) {
  if (key.empty() || coded.size() < 2 || coded.size() > kMaxInput || coded[0] != kVersion)
    return {};
  std::string sealed;
  if (!Base64UrlDecode(coded.substr(1), sealed) || sealed.size() <= kTagSize) return {};
  KeyHolder k;
  if (!DeriveKey(key, k.bytes)) return {};
  Owned<EVP_CIPHER> cipher = Cipher();
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!cipher || !ctx) return {};
  auto* in = reinterpret_cast<unsigned char*>(sealed.data());
  const size_t size = sealed.size() - kTagSize;
  std::string plain(size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int length = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), cipher.get(), k.bytes.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &length, in + kTagSize, static_cast<int>(size)) != 1 ||
      static_cast<size_t>(length) != size ||
      EVP_DecryptFinal_ex(ctx.get(), out + length, &length) != 1 ||
      std::memchr(plain.data(), '\0', plain.size()) != nullptr) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return {};
  }
  return plain;
}

namespace {

enum class KeyState { kNone, kSet, kUnreadable, kNotText, kHiveFailed };

// The key text. kNone when the value is missing or an empty text; kUnreadable
// when it holds more than the key's room; kNotText when it is present but not
// a text (another type than REG_SZ, or a NUL inside the text): no number or
// byte string is ever taken for a key, nor for "no key". kHiveFailed when the
// registry could not be read: that is not "no key" either.
KeyState ReadKey(std::string& key) {
  key.clear();
  const std::string keyPath = std::string(ks::kProductRoot) + kAuthenticationSubkey;
  uint32_t type = 0;
  const uint64_t faults = ks::RegistryFaultCount();
  if (!ks::ReadValue(keyPath.c_str(), kVarEncryptionKey, ks::KeyPath::kViewRule, &type, &key))
    return ks::RegistryFaultCount() != faults ? KeyState::kHiveFailed : KeyState::kNone;
  KeyState state = KeyState::kSet;
  if (type != ksp::reg::kSz) {
    state = KeyState::kNotText;
  } else {
    if (!key.empty() && key.back() == '\0') key.pop_back();  // the text's own end
    if (key.empty()) return KeyState::kNone;
    if (key.find('\0') != std::string::npos) {
      state = KeyState::kNotText;
    } else if (key.size() >= kEncryptionKeySize) {
      state = KeyState::kUnreadable;
    }
  }
  if (state == KeyState::kSet) return state;
  OPENSSL_cleanse(key.data(), key.size());
  key.clear();
  return state;
}

// True when OpenSSL offers both HKDF and AES-256-SIV under its configuration.
bool CipherAvailable() {
  Owned<EVP_KDF> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  return kdf && Cipher();
}

std::atomic<bool> g_plainReported{false};
std::atomic<bool> g_failureReported{false};

// Reports, once per process, that passwords cannot be coded.
void ReportCodingFailure(const char* why) {
  if (g_failureReported.exchange(true)) return;
  std::string text = "Login passwords cannot be coded: ";
  text += why;
  text += " Calls that take or return a password fail until this is mended.";
  ReportToEventLog(kEventTypeError, kEventSource, nullptr, kEventIdGeneral, text.c_str());
}

// Writes text into dest when it fits with its NUL, else "".
void Put(const std::string& text, char* dest, size_t size) {
  if (text.size() < size) {
    std::memcpy(dest, text.data(), text.size());
    dest[text.size()] = '\0';
  } else {
    dest[0] = '\0';
  }
}

// Without a key: a bounded copy (memmove: source and dest may overlap).
void CopyPlain(const char* source, char* dest, size_t size) {
  const size_t n = strnlen(source, size - 1);
  std::memmove(dest, source, n);
  dest[n] = '\0';
}

// A key that is set but cannot be used: false, dest emptied and the failure
// reported. True when the key (if any) can code.
bool KeyUsable(KeyState state, char* dest) {
  const char* why = nullptr;
  if (state == KeyState::kUnreadable) {
    why = "the \"Encryption Key\" under Providers\\Authentication is longer than 1023 characters.";
  } else if (state == KeyState::kNotText) {
    why =
        "the \"Encryption Key\" under Providers\\Authentication is not a text (REG_SZ without a "
        "NUL inside).";
  } else if (state == KeyState::kHiveFailed) {
    why =
        "the registry hive that holds the \"Encryption Key\" under Providers\\Authentication "
        "cannot be read.";
  } else if (state == KeyState::kSet && !CipherAvailable()) {
    why = "OpenSSL offers no AES-256-SIV or HKDF under its configuration.";
  }
  if (why == nullptr) return true;
  dest[0] = '\0';
  ReportCodingFailure(why);
  return false;
}

}  // namespace

int EncodePassword(const char* source, char* dest, size_t size) {
  if (!source || !dest || size == 0) return 1;
  std::string key;
  const KeyState state = ReadKey(key);
  const std::string plain(source, strnlen(source, size));
  if (state == KeyState::kNone) {
    if (!plain.empty() && !g_plainReported.exchange(true)) {
      ReportToEventLog(
          kEventTypeWarning, kEventSource, nullptr, kEventIdGeneral,
          "Login passwords are stored in the clear: no \"Encryption Key\" is set under "
          "Providers\\Authentication.");
    }
    CopyPlain(source, dest, size);
    return 1;
  }
  if (!KeyUsable(state, dest)) return 0;
  if (plain.empty()) {
    dest[0] = '\0';
    return 1;
  }
  std::string coded = EncodeWithKey(key, plain);
  OPENSSL_cleanse(key.data(), key.size());
  if (coded.empty()) ReportCodingFailure("the cipher failed.");
  if (coded.empty() || coded.size() >= size) {  // a failure, or longer than the field
    dest[0] = '\0';
    return 0;
  }
  Put(coded, dest, size);
  return 1;
}

int DecodePassword(const char* source, char* dest, size_t size) {
  if (!source || !dest || size == 0) return 1;
  std::string key;
  const KeyState state = ReadKey(key);
  if (state == KeyState::kNone) {
    CopyPlain(source, dest, size);
    return 1;
  }
  if (!KeyUsable(state, dest)) return 0;
  std::string plain = DecodeWithKey(key, std::string_view(source, strnlen(source, size)));
  Put(plain, dest, size);
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(key.data(), key.size());
  return 1;
}

}  // namespace logindb
