// For the scripted test modules (providers and sinks loaded by the modules
// under test): a journal file named by an environment variable, one line
// appended per call in one write, so that lines from several threads and
// processes never interleave; and fixed text fields read up to their end.
// Needs only the C library: the test modules link nothing else.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace kstest {

// Appends line and a line break to the file the environment variable envVar
// names; nothing when it is unset or empty or the file cannot be opened.
inline void AppendJournalLine(const char* envVar, const std::string& line) {
  const char* path = std::getenv(envVar);
  if (!path || !*path) return;
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  const ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

// The text of a fixed field: up to its first null, or all N characters.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

}  // namespace kstest
