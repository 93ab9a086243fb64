// Test helpers for the data-access layer: a private registry with the settings
// of one provider family, and a logging callback that collects the lines.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ks_test_env.h"
#include "ks_test_registry.h"
#include "ksodbc/diagnostics.h"
#include "ksodbc/settings.h"
#include "ksp/registry.h"

namespace ks::odbc::testing {

// The provider family key the layer tests use.
inline const std::string kTestProviderKey =
    std::string(kstest::reg::kProductRoot) + "\\Connectors\\SF\\Providers\\Configuration";

inline ksp::reg::Key ProviderKey() { return kstest::reg::LocalMachineKey(kTestProviderKey); }
inline ksp::reg::Key ProviderSubKey(const std::string& provider) {
  return kstest::reg::LocalMachineKey(kTestProviderKey + "\\" + provider);
}
inline ksp::reg::Key ProvidersSettingsKey() {
  return kstest::reg::LocalMachineKey(ks::kProvidersKey);
}

struct LogLine {
  int level;
  std::string text;
};

// Collects the layer's log lines. The callback is installed once per process
// (the first installation wins) and writes into the current collector.
class LogCollector {
 public:
  LogCollector() {
    std::lock_guard lock(Mu());
    Current() = this;
    SetLoggingFunction(reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(&Callback),
                       reinterpret_cast<void*>(0x11), reinterpret_cast<void*>(0x22));
  }
  ~LogCollector() {
    std::lock_guard lock(Mu());
    if (Current() == this) Current() = nullptr;
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lock(Mu());
    return lines_;
  }
  bool Has(const std::string& text) const {
    for (const LogLine& l : lines()) {
      if (l.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Called for every line, outside the collector's lock, before it is kept.
  void OnLine(std::function<void(int level, const std::string& text)> hook) {
    std::lock_guard lock(Mu());
    hook_ = std::move(hook);
  }
  std::string All() const {
    std::string all;
    for (const LogLine& l : lines()) all += std::to_string(l.level) + " " + l.text;
    return all;
  }

 private:
  static void Callback(void* context, void* user1, void* user2, int level, const char* text) {
    EXPECT_EQ(context, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(user1, reinterpret_cast<void*>(0x11));
    EXPECT_EQ(user2, reinterpret_cast<void*>(0x22));
    std::function<void(int, const std::string&)> hook;
    {
      std::lock_guard lock(Mu());
      if (Current()) hook = Current()->hook_;
    }
    if (hook) hook(level, text);
    std::lock_guard lock(Mu());
    if (Current()) Current()->lines_.push_back({level, text});
  }
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static LogCollector*& Current() {
    static LogCollector* current = nullptr;
    return current;
  }
  std::vector<LogLine> lines_;
  std::function<void(int, const std::string&)> hook_;
};

}  // namespace ks::odbc::testing
