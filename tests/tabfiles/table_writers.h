// Writer processes on table files and the checks of what they leave: a
// writer started with its standard output in a file, waited for, and a
// table's lines checked for being whole and unique.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace kstest {

// Starts argv[0] with argv, its standard output in outFile; -1 when it cannot
// be started.
inline pid_t StartWriter(std::vector<std::string> argv, const std::string& outFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return r == 0 ? pid : -1;
}

// The wait status of pid.
inline int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// text cut at every sep; nothing for an empty text.
inline std::vector<std::string> Split(const std::string& text, const std::string& sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (size_t start = 0;;) {
    const size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + sep.size();
  }
  return out;
}

// Checks that a table is complete: no trailing line break, every line of
// `columns` columns with its third column equal to its first, and no first
// column twice. Returns the first columns in line order.
inline std::vector<std::string> CheckTable(const std::string& bytes, size_t columns) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  EXPECT_TRUE(bytes.empty() || bytes.substr(bytes.size() - 2) != "\r\n") << "trailing line break";
  for (const std::string& line : Split(bytes, "\r\n")) {
    const auto cols = Split(line, "\t");
    EXPECT_EQ(cols.size(), columns) << "line: " << line;
    if (cols.size() != columns) continue;
    EXPECT_EQ(cols[0], cols[2]) << "line: " << line;
    EXPECT_TRUE(seen.insert(cols[0]).second) << "twice: " << line;
    keys.push_back(cols[0]);
  }
  return keys;
}

}  // namespace kstest
