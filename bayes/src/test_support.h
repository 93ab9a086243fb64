// Shared pieces of the engine's unit tests: a private environment and a
// capture of the engine console.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "bayes/console.h"
#include "bayes/settings.h"
#include "ks_test_env.h"

namespace bayes::test {

// Collects everything the engine writes to its console while alive.
class ConsoleCapture {
 public:
  ConsoleCapture() { SetConsoleSink(&Sink, this); }
  ~ConsoleCapture() { SetConsoleSink(nullptr, nullptr); }
  const std::string& text() const { return text_; }
  void clear() { text_.clear(); }

 private:
  static void Sink(void* self, const char* data, size_t size) {
    static_cast<ConsoleCapture*>(self)->text_.append(data, size);
  }
  std::string text_;
};

// Restores the engine values a test changes.
class EngineDefaults {
 public:
  EngineDefaults() { Reset(); }
  ~EngineDefaults() { Reset(); }
  static void Reset() {
    EngineValues& e = Engine();
    e.calculationMode = 2;
    e.processHtml = 1;
    e.minimumTokenCount = 2;
    e.purgeSignificance = 0.0005;
    e.trainingMode = 0;
    e.reportingMode = 0;
    e.hamTolerance = 0;
    e.spamTolerance = 0;
  }
};

inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

}  // namespace bayes::test
