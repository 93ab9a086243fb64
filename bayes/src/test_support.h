// Shared pieces of the engine's unit tests: a private environment, a capture
// of the engine console and an empty dictionary.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "bayes/console.h"
#include "bayes/dictionary.h"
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

// A token in use with its ham and spam counts.
inline TokenCount Count(const char* token, int ham, int spam) {
  TokenCount t{};
  std::strcpy(t.token, token);
  t.hamCount = ham;
  t.spamCount = spam;
  t.inUse = 1;
  return t;
}

// An empty dictionary, with the engine values restored and its console captured.
class DictionaryFixture : public ::testing::Test {
 protected:
  DictionaryFixture() : dict(std::make_unique<BayesDictionary>()) { ResetDictionaryHeader(*dict); }
  EngineDefaults defaults;
  ConsoleCapture console;
  std::unique_ptr<BayesDictionary> dict;
};

inline size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size()))
    ++n;
  return n;
}

}  // namespace bayes::test
