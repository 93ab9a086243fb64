// Test fixture of the database providers: a private registry and event log, a
// scratch database of the MariaDB test server (the schema of
// dbproviders/schema/), the provider family's settings pointing at it, and the
// provider library loaded the real way through the platform loader.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ks_test_db.h"
#include "ks_test_env.h"
#include "ks_test_registry.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace dbprovtest {

// The product root, and settings written under HKEY_LOCAL_MACHINE.
inline constexpr const auto& kRoot = kstest::reg::kProductRoot;
using kstest::reg::SetDword;
using kstest::reg::SetString;

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Lines the provider wrote through its logging callback.
class Log {
 public:
  static void Callback(void* context, void*, void*, int level, const char* text) {
    auto* log = static_cast<Log*>(context);
    std::lock_guard lock(log->mu_);
    log->lines_.push_back(std::to_string(level) + " " + text);
  }
  bool Has(const std::string& part) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

enum class Mode { kShared = 0, kPerOperation = 1 };

// One provider library over a scratch database.
class ProviderTest : public ::testing::Test {
 protected:
  // familySubkey: the provider family's key under the product root, e.g.
  // "\\Connectors\\SF\\Providers\\Configuration"; library: "lib64/podbprov.so".
  void Start(const char* familySubkey, const char* library, Mode mode = Mode::kPerOperation) {
    db_ = std::make_unique<kstest::db::ScratchDatabase>(env_);
    ASSERT_TRUE(db_->ok());
    familyKey_ = std::string(kRoot) + familySubkey;
    SetString(familyKey_, "Current Provider", "MySQL");
    SetString(familyKey_ + "\\MySQL", "Data Source", db_->connectionString());
    Configure(mode);
    Load(library);
  }
  void Configure(Mode mode) {
    const std::string providers = std::string(kRoot) + "\\Providers";
    SetDword(providers, "Connection Mode", static_cast<uint32_t>(mode));
    // Short recovery waits: a failed statement in the shared mode reconnects.
    SetDword(providers, "Reconnect Delay", 50);
    SetDword(providers, "Open Retry Pause", 50);
    SetDword(providers, "Event Log Status", 2);
  }
  // Points the family at a port where nothing listens.
  void PointAtNothing() {
    const auto& s = kstest::db::Get();
    SetString(
        familyKey_ + "\\MySQL", "Data Source",
        "DRIVER={" + s.driver + "};SERVER=127.0.0.1;PORT=1;DATABASE=x;UID=x;PWD=x;CONN_TIMEOUT=2");
  }
  void Load(const char* library) {
    module_ = ksp::LoadLibrary(kstest::BuildDir() + "/" + library);
    ASSERT_NE(module_, nullptr) << ksp::LoadErrorDetail();
    auto set = Fn<int (*)(void*, void*, void*, void*)>("SetLoggingFunction");
    ASSERT_EQ(set(&log_, reinterpret_cast<void*>(&Log::Callback), nullptr, nullptr), 1);
  }
  void Free() {
    if (module_) ksp::FreeLibrary(module_);
    module_ = nullptr;
  }
  void TearDown() override {
    if (!getenv("KS_KEEP_MODULE")) Free();
  }

  template <typename F>
  F Fn(const char* name) {
    void* p = ksp::GetProcAddress(module_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  // Calls an export that takes record pointers (or an int32 pointer).
  template <typename... A>
  int Call(const char* name, A*... args) {
    auto fn = Fn<int (*)(A * ...)>(name);
    return fn ? fn(args...) : -999;
  }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) { return db_->Query(sql); }
  std::string Count(const std::string& table, const std::string& where = "") {
    auto rows = Rows("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
    return rows.empty() ? "?" : rows[0][0];
  }
  bool Sql(const std::string& sql) {
    std::string error;
    const bool ok = db_->Exec(sql, &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  kstest::TestEnv env_;
  std::unique_ptr<kstest::db::ScratchDatabase> db_;
  std::string familyKey_;
  ksp::Module module_ = nullptr;
  Log log_;
};

}  // namespace dbprovtest
