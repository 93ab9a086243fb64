// ksadmind, the remote administration peer, as a child process with an
// environment of its own (registry, event log, journal), listening on a free
// loopback port, for the front-ends' remote tests.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ks_test_env.h"

extern char** environ;

namespace kstest {

// ksadmind as a child process with an environment of its own.
class AdminPeer {
 public:
  // dir: the peer's folder (credentials, journal, faults, hkcu, events);
  // hive: its HKEY_LOCAL_MACHINE; extraEnv: further NAME=VALUE settings.
  AdminPeer(const std::string& dir, const std::string& hive,
            const std::vector<std::string>& extraEnv = {}) {
    kstest::WriteFile(dir + "/credentials", "s3cret\n");
    faults_ = dir + "/faults";
    journal_ = dir + "/journal.log";
    kstest::WriteFile(faults_, "");
    std::vector<std::string> env;
    // Every inherited KESTRUM_ variable is left out, so that the test's own registry, journal and
    // result settings never reach the peer; only the settings pushed below, with extraEnv last,
    // apply to it.
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("KESTRUM_", 0) != 0) env.push_back(v);
    }
    env.push_back("KESTRUM_REGISTRY=" + hive);
    env.push_back("KESTRUM_USER_REGISTRY=" + dir + "/hkcu.db");
    env.push_back("KESTRUM_EVENT_LOG=" + dir + "/events.log");
    env.push_back("KESTRUM_EVENT_SYSLOG=0");
    // The value takes this test process's pid, so peers started by different test processes get
    // different values.
    env.push_back("KESTRUM_OBJECT_NAMESPACE=peer" + std::to_string(getpid()));
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    // envp and argv point into the strings of env and args, which must stay alive until
    // posix_spawn returns.
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string bin = BuildDir() + "/bin/ksadmind", creds = dir + "/credentials";
    // Port 0 lets the system choose a free loopback port; the peer reports it on the first line of
    // its standard output.
    std::vector<std::string> args = {bin,    "--listen",  "127.0.0.1:0", "--credentials-file",
                                     creds,  "--journal", journal_,      "--faults",
                                     faults_};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // Without a pipe the constructor gives up with pid_ at -1 and port_ at 0, and tests check that
    // port() is above 0.
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end, so fgets sees end of file if the child exits silently
    // instead of waiting forever.
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[256] = {};
    if (in && std::fgets(line, sizeof line, in)) {
      std::string text = line;
      size_t colon = text.rfind(':');
      if (text.rfind("ksadmind listening on ", 0) == 0 && colon != std::string::npos)
        port_ = std::atoi(text.c_str() + colon + 1);
    }
    if (in) std::fclose(in);
  }
  ~AdminPeer() {
    if (pid_ > 0) {
      // The constructor may have left pid_ at -1, so only a spawned child is signalled; waitpid
      // then collects it.
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }
  void Fault(const std::string& line) { kstest::WriteFile(faults_, line + "\n"); }
  std::vector<std::string> Journal() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(journal_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Reads the journal again on every call and counts the lines that begin with start.
  size_t Count(const std::string& start) const {
    size_t n = 0;
    for (const std::string& l : Journal()) n += l.rfind(start, 0) == 0;
    return n;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string faults_, journal_;
};

}  // namespace kstest
