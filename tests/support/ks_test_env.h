// A private environment for one test: its own HKLM hive (made empty, as the
// installer leaves it) and HKCU hive, event log,
// named-object namespace and scratch folder, all under a fresh temporary
// directory that is removed afterwards. Tests that start child processes pass
// the same environment on (the variables are set in this process).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ksp/registry.h"

namespace kstest {

inline std::string BuildDir() {
  const char* d = std::getenv("KS_BUILD_DIR");
#ifdef KS_BUILD_DIR
  if (!d) d = KS_BUILD_DIR;
#endif
  return d ? d : ".";
}

class TestEnv {
 public:
  TestEnv() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kstest-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char* made = mkdtemp(buf.data());
    if (!made) std::abort();
    root_ = made;
    setenv("KESTRUM_REGISTRY", (root_ + "/hklm.db").c_str(), 1);
    setenv("KESTRUM_USER_REGISTRY", (root_ + "/hkcu.db").c_str(), 1);
    setenv("KESTRUM_EVENT_LOG", (root_ + "/events.log").c_str(), 1);
    setenv("KESTRUM_EVENT_SYSLOG", "0", 1);
    setenv("KESTRUM_OBJECT_NAMESPACE",
           ("kstest" + std::to_string(getpid()) + "-" + std::to_string(counter()++)).c_str(), 1);
    // The machine's hive exists on an installed system (the installer makes
    // it); no module's write makes it.
    if (ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine) != 0) std::abort();
  }
  ~TestEnv() {
    if (!std::getenv("KS_KEEP_TEST_DIRS")) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string eventLogPath() const { return root_ + "/events.log"; }

  // The event log's lines (one JSON object each).
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::ifstream in(eventLogPath());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::string root_;
};

// Reads a whole file as bytes.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of a file, without their line breaks; a last line without one
// counts too.
inline std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace kstest
