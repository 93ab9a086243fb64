// One mail server's configuration calls for the cluster tests: loads poprov
// (whose provider, database and connection mode the process's registry
// chooses) and answers commands read from standard input, one a line, each
// with one line "RESULT SECONDS" (the export's result and how long the call
// took), so that a test can interleave the calls of two servers exactly.
//
//   add KEY      PostofficeAdd{Name=KEY;Status=1;Account=KEY}
//   get KEY      PostofficeGet{Account=KEY}
//   edit KEY     PostofficeEdit{Account=KEY} -> {Name=KEY.e;Status=2;Account=KEY}
//   remove KEY   PostofficeRemove{Account=KEY}
//
// An unknown command or a poprov that does not load ends the process with
// status 2.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "ks/records_postoffice.h"
#include "ksp/loader.h"

namespace {

template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::fill(field, field + N, '\0');
  std::copy_n(text.data(), std::min(text.size(), N - 1), field);
}

using PoCall = int (*)(PostofficeRecord*);
using PoEdit = int (*)(PostofficeRecord*, PostofficeRecord*);

}  // namespace

int main() {
  ksp::Module m = ksp::LoadLibrary(std::string(KS_BUILD_DIR) + "/lib64/poprov.so");
  if (!m) {
    std::fprintf(stderr, "cluster_server: cannot load poprov\n");
    return 2;
  }
  auto add = reinterpret_cast<PoCall>(ksp::GetProcAddress(m, "PostofficeAdd"));
  auto get = reinterpret_cast<PoCall>(ksp::GetProcAddress(m, "PostofficeGet"));
  auto edit = reinterpret_cast<PoEdit>(ksp::GetProcAddress(m, "PostofficeEdit"));
  auto remove = reinterpret_cast<PoCall>(ksp::GetProcAddress(m, "PostofficeRemove"));
  if (!add || !get || !edit || !remove) {
    std::fprintf(stderr, "cluster_server: poprov lacks its exports\n");
    return 2;
  }
  for (std::string command, key; std::cin >> command >> key;) {
    PostofficeRecord rec{}, values{};
    Put(rec.Account, key);
    const auto start = std::chrono::steady_clock::now();
    int result;
    if (command == "add") {
      Put(rec.Name, key);
      rec.Status = 1;
      result = add(&rec);
    } else if (command == "get") {
      result = get(&rec);
    } else if (command == "edit") {
      Put(values.Name, key + ".e");
      Put(values.Account, key);
      values.Status = 2;
      result = edit(&rec, &values);
    } else if (command == "remove") {
      result = remove(&rec);
    } else {
      std::fprintf(stderr, "cluster_server: unknown command %s\n", command.c_str());
      return 2;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << result << ' ' << seconds << std::endl;
  }
  return 0;
}
