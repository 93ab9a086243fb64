// A private PAM configuration for logon tests: a folder of service files and a
// user database for pam_userdb built with db_load, so a real PAM stack checks
// passwords without touching any system account.
//
//   kstest::pam::Config pam(env.path("pam"));
//   pam.AddUser("bob@SALES", "secret");
//   pam.WriteUsers();                       // builds users.db
//   pam.Service("kestrum", pam.UserDbStack());
//   ksp::NetworkLogon("kestrum", pam.dir().c_str(), "bob@SALES", "secret");  // 0
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "ks_test_env.h"

namespace kstest::pam {

class Config {
 public:
  explicit Config(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }
  const std::string& dir() const { return dir_; }

  void AddUser(const std::string& identity, const std::string& password) {
    users_.emplace_back(identity, password);
  }
  // Builds <dir>/users.db from the users added so far; false when db_load failed.
  bool WriteUsers() {
    std::string text;
    for (const auto& [identity, password] : users_) text += identity + "\n" + password + "\n";
    const std::string input = dir_ + "/users.txt", db = dir_ + "/users.db";
    WriteFile(input, text);
    std::filesystem::remove(db);
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("db_load", "db_load", "-T", "-t", "hash", "-f", input.c_str(), db.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // A stack that checks passwords against users.db and lets every known user on.
  std::string UserDbStack() const {
    return "auth required pam_userdb.so db=" + dir_ +
           "/users crypt=none\n"
           "account required pam_permit.so\n";
  }
  // Writes the service file <dir>/<name>.
  void Service(const std::string& name, const std::string& stack) const {
    WriteFile(dir_ + "/" + name, stack);
  }

 private:
  std::string dir_;
  std::vector<std::pair<std::string, std::string>> users_;
};

}  // namespace kstest::pam
