// Registry hives damaged the ways a disk, an editor or an administrator damages
// them, and a way to run a program of the build in a fresh process (as another
// account when asked), for the tests that run modules on such a hive.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace hivedamage {

enum class Damage {
  kNone,
  kIndexPage,   // the key index's page no longer an index page
  kHeader,      // the file's header overwritten
  kEmptyFile,   // a file of no bytes where the hive was
  kFolder,      // a folder in the hive's place
  kUnreadable,  // the service account may not read it (run as another account)
};

inline const char* Name(Damage d) {
  switch (d) {
    case Damage::kNone:
      return "Undamaged";
    case Damage::kIndexPage:
      return "IndexPage";
    case Damage::kHeader:
      return "Header";
    case Damage::kEmptyFile:
      return "EmptyFile";
    case Damage::kFolder:
      return "Folder";
    case Damage::kUnreadable:
      return "Unreadable";
  }
  return "?";
}

constexpr uid_t kNobody = 65534;

struct ProcessRun {
  int status = -1;
  std::string out;
};

// Runs a program of the build with input on standard input, as the given
// account (0: this process's); standard output and error together. Files go
// under folder.
ProcessRun Spawn(const std::string& folder, std::vector<std::string> argv, const std::string& input,
                 uid_t account);

// How often what occurs in text.
size_t Count(const std::string& text, const std::string& what);

// Damages the hive file as d says; no process may have it open. The account
// row changes nothing here: the caller runs the modules as kNobody.
// Returns false (with a message) when the damage could not be made.
bool DamageHive(const std::string& hive, Damage d, std::string* why);

}  // namespace hivedamage
