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
  kIndexPage,     // the key index's page no longer an index page
  kHeader,        // the file's header overwritten
  kEmptyFile,     // a file of no bytes where the hive was
  kFolder,        // a folder in the hive's place
  kUnreadable,    // the service account may not read it (run as another account)
  kAbsent,        // deleted, with its -wal and -shm
  kDanglingLink,  // a link to a volume that is not mounted
  kFifo,          // a FIFO in the hive's place
  kCutShort,      // the file cut 1,000 bytes short
  kFullDisk,      // on a file system with no room left (a small tmpfs; root only)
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
    case Damage::kAbsent:
      return "Absent";
    case Damage::kDanglingLink:
      return "DanglingLink";
    case Damage::kFifo:
      return "Fifo";
    case Damage::kCutShort:
      return "CutShort";
    case Damage::kFullDisk:
      return "FullDisk";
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

// True for the kinds that leave no file at the hive's name (nothing, a link
// that leads nowhere): nothing may make one there.
inline bool LeavesNoHive(Damage d) { return d == Damage::kAbsent || d == Damage::kDanglingLink; }

// The status the modules report for a machine hive damaged so.
inline std::string Status(Damage d) {
  switch (d) {
    case Damage::kUnreadable:
      return "5";
    case Damage::kAbsent:
      return "3";
    case Damage::kFullDisk:
      return "112";
    default:
      return "1009";
  }
}

// Damages the hive file as d says; no process may have it open. The account
// row changes nothing here: the caller runs the modules as kNobody.
// Returns false (with a message) when the damage could not be made.
// kFullDisk moves the hive onto a small file system mounted beside it (at
// hive + ".volume"), links it back, and fills that file system; false with
// *skip set when nothing can be mounted here.
bool DamageHive(const std::string& hive, Damage d, std::string* why, bool* skip = nullptr);

// Takes away what DamageHive mounted for the hive (nothing when it mounted
// nothing); the filler file alone with freeSpace.
void RemoveFiller(const std::string& hive);
void Unmount(const std::string& hive);

}  // namespace hivedamage
