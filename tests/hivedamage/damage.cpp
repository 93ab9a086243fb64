// Hive damage and fresh-process runs for the hive-damage tests.
#include "damage.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ks_test_env.h"

extern char** environ;

namespace hivedamage {
namespace {

namespace fs = std::filesystem;

int Number(const std::string& hive, const std::string& sql) {
  const std::string out = hive + ".number";
  if (std::system(("sqlite3 '" + hive + "' \"" + sql + "\" >'" + out + "'").c_str()) != 0) return 0;
  return std::atoi(kstest::ReadFile(out).c_str());
}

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
  static int next = 0;
  const std::string base = folder + "/spawn" + std::to_string(next++);
  kstest::WriteFile(base + ".in", input);
  if (account != 0) {
    chmod((base + ".in").c_str(), 0644);
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(account),
                               "--regid=" + std::to_string(account), "--clear-groups"});
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (base + ".in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ProcessRun r;
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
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

bool DamageHive(const std::string& hive, Damage d, std::string* why) {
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
      if (Patch(hive, 0, "Not a hive at al")) return true;
      *why = "could not write " + hive;
      return false;
    case Damage::kEmptyFile:
    case Damage::kFolder:
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(hive + suffix);
      if (d == Damage::kEmptyFile) {
        kstest::WriteFile(hive, "");
      } else {
        fs::create_directory(hive);
      }
      return true;
  }
  return false;
}

}  // namespace hivedamage
