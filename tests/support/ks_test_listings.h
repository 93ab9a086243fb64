// Counts the folder listings a test process makes: this header defines
// opendir and fdopendir for the whole executable (include it in one source
// file of it), counting each call before handing it to the C library. The
// platform library finds these definitions first, as the executable's own.
// For tests that show a call's cost does not grow with a folder's size by how
// often the folder is listed, never by time.
// Thread safety: the counters are atomics; any thread.
#pragma once
#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <string>

namespace kstest::listings {

inline std::atomic<long>& All() {
  static std::atomic<long> n{0};
  return n;
}
inline std::string& Watched() {
  static std::string folder;
  return folder;
}
inline std::atomic<long>& OfWatched() {
  static std::atomic<long> n{0};
  return n;
}

// Counts from now the listings of folder (its native path, as opened) and of
// every folder.
inline void Watch(const std::string& folder) {
  Watched() = folder;
  OfWatched() = 0;
  All() = 0;
}

}  // namespace kstest::listings

extern "C" DIR* opendir(const char* name) {
  using Fn = DIR* (*)(const char*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "opendir"));
  ++kstest::listings::All();
  const std::string& watched = kstest::listings::Watched();
  if (!watched.empty()) {
    std::string n = name;
    while (n.size() > 1 && n.back() == '/') n.pop_back();
    if (n == watched) ++kstest::listings::OfWatched();
  }
  return real(name);
}

extern "C" DIR* fdopendir(int fd) {
  using Fn = DIR* (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdopendir"));
  ++kstest::listings::All();
  return real(fd);
}
