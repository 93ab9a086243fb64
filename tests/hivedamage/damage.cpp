// Hive damage and fresh-process runs for the hive-damage tests.
#include "damage.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ks_test_env.h"

// Passed to posix_spawn, so the child inherits this process's environment, including variables the
// test has set.
extern char** environ;

namespace hivedamage {
namespace {

namespace fs = std::filesystem;

// Runs the sqlite3 shell and reads its output back from a side file; a failing command or
// non-numeric output gives 0, which callers treat as not found.
int Number(const std::string& hive, const std::string& sql) {
  const std::string out = hive + ".number";
  if (std::system(("sqlite3 '" + hive + "' \"" + sql + "\" >'" + out + "'").c_str()) != 0) return 0;
  return std::atoi(kstest::ReadFile(out).c_str());
}

// Overwrites in place without truncating; the result is true only if every byte was written.
bool Patch(const std::string& hive, off_t at, const std::string& bytes) {
  const int fd = open(hive.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool ok = pwrite(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size());
  close(fd);
  return ok;
}

}  // namespace

// Runs a program of the build with the script on standard input, as the
// given account (0: this process's); standard output and error together.
ProcessRun Spawn(const std::string& folder, std::vector<std::string> argv, const std::string& input,
                 uid_t account) {
  // Each call gets its own numbered files, spawn0.in and spawn0.out, then spawn1..., which stay in
  // the folder.
  static int next = 0;
  const std::string base = folder + "/spawn" + std::to_string(next++);
  kstest::WriteFile(base + ".in", input);
  if (account != 0) {
    chmod((base + ".in").c_str(), 0644);
    // setpriv switches the real and effective user and group to the account and drops
    // supplementary groups before running the program.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(account),
                               "--regid=" + std::to_string(account), "--clear-groups"});
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (base + ".in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Standard error duplicates standard output, so both land in the same .out file in the order
  // they were written.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ProcessRun r;
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path; the pointers in args stay valid
  // because argv lives until the end of the function.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    // A program killed by a signal reports 128 plus its number, e.g. 139 for signal 11.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = kstest::ReadFile(base + ".out");
  return r;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void RemoveFiller(const std::string& hive) { fs::remove(hive + ".volume/filler"); }

void Unmount(const std::string& hive) {
  const std::string volume = hive + ".volume";
  if (fs::exists(volume + "/filler") || fs::exists(volume + "/registry.db"))
    umount2(volume.c_str(), MNT_DETACH);
}

bool DamageHive(const std::string& hive, Damage d, std::string* why, bool* skip) {
  // The TRUNCATE checkpoint moves every page out of the write-ahead log into the main file, so
  // later patches and copies act on the whole database and no log can replay over them.
  if (std::system(
          ("sqlite3 '" + hive + "' 'PRAGMA wal_checkpoint(TRUNCATE)' >/dev/null").c_str()) != 0) {
    *why = "sqlite3 could not checkpoint " + hive;
    return false;
  }
  switch (d) {
    case Damage::kNone:
    case Damage::kUnreadable:  // the caller's folder is closed to the other account
      return true;
    case Damage::kIndexPage: {
      const int page = Number(hive,
                              "SELECT rootpage FROM sqlite_master WHERE name = "
                              "'sqlite_autoindex_keys_1'");
      // Pages count from 1, so root page 3 of 4096-byte pages starts at offset 8192, where its
      // b-tree header's type byte sits.
      const int pageSize = Number(hive, "PRAGMA page_size");
      if (page <= 1 || pageSize <= 0) {
        *why = "the key index of " + hive + " was not found";
        return false;
      }
      // The index's root page becomes a table leaf.
      if (Patch(hive, static_cast<off_t>(page - 1) * pageSize, std::string(1, '\x0d'))) return true;
      *why = "could not write " + hive;
      return false;
    }
    case Damage::kHeader:
      // Sixteen bytes, the length of SQLite's header string, so only that string is replaced.
      if (Patch(hive, 0, "Not a hive at al")) return true;
      *why = "could not write " + hive;
      return false;
    case Damage::kFullDisk: {
      const std::string volume = hive + ".volume";
      fs::create_directory(volume);
      // Mounting needs privilege; on failure skip is set so the caller can skip the case instead
      // of failing it.
      if (mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0777") != 0) {
        *why = "cannot mount a file system here: " + std::string(strerror(errno));
        if (skip) *skip = true;
        return false;
      }
      std::error_code ec;
      fs::copy_file(hive, volume + "/registry.db", ec);
      // The main file and its -wal and -shm companions are removed, and the hive path becomes a
      // link to the copy on the 1 MiB volume.
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(hive + suffix);
      if (ec || symlink((volume + "/registry.db").c_str(), hive.c_str()) != 0) {
        *why = "could not move " + hive + " onto " + volume;
        return false;
      }
      // Lets any account write the copy, as the volume itself is mode 0777.
      chmod((volume + "/registry.db").c_str(), 0666);
      // The filler takes every byte left.
      const int fd = open((volume + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const std::string block(65536, 'x');
      while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
      }
      // After 64 KiB blocks stop fitting, single bytes use up the space a partial block could not.
      while (fd >= 0 && write(fd, block.data(), 1) > 0) {
      }
      if (fd >= 0) close(fd);
      return fd >= 0;
    }
    case Damage::kCutShort: {
      std::error_code ec;
      const auto size = fs::file_size(hive, ec);
      // Files of 2000 bytes or less are refused; otherwise 1000 bytes are cut, e.g. 8192 becomes
      // 7192.
      if (ec || size <= 2000 || truncate(hive.c_str(), static_cast<off_t>(size - 1000)) != 0) {
        *why = "could not cut " + hive + " short";
        return false;
      }
      return true;
    }
    case Damage::kEmptyFile:
    case Damage::kFolder:
    case Damage::kAbsent:
    case Damage::kDanglingLink:
    case Damage::kFifo:
      // Removes the database and its log files so nothing of the old hive remains; kAbsent stops
      // here with no file at all.
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(hive + suffix);
      if (d == Damage::kEmptyFile) {
        kstest::WriteFile(hive, "");
      } else if (d == Damage::kFolder) {
        fs::create_directory(hive);
      } else if (d == Damage::kDanglingLink) {
        // The volume's mount point has no folder of the hive while it is not
        // mounted.
        if (symlink((hive + ".volume/kestrum/registry.db").c_str(), hive.c_str()) != 0) {
          *why = "could not link " + hive;
          return false;
        }
      } else if (d == Damage::kFifo) {
        if (mkfifo(hive.c_str(), 0666) != 0) {
          *why = "could not make a FIFO at " + hive;
          return false;
        }
      }
      return true;
  }
  // Reached only for a Damage value outside the cases above.
  return false;
}

}  // namespace hivedamage
