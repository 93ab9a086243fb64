// Tool processes of the build tree run on an input: kshost on a script, or any
// program of build/bin with its arguments, standard input and extra
// environment. The child's standard streams are files in a folder of the test
// (run<N>.in, .out, .err), so a chatty child never blocks on a pipe and the
// files stay for a look when KS_KEEP_TEST_DIRS is set. The child inherits this
// process's environment (the private registry and event log of a TestEnv).
// Callable from several threads at once.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ks_test_env.h"

extern char** environ;

namespace kstest {

struct RunResult {
  // The exit status; 128 + the signal for a child ended by one; 127 when the
  // program could not be started; -1 when it outran its time limit and was
  // killed.
  int status = -1;
  std::string out, err;
  double seconds = 0;
};

struct RunOptions {
  std::string input;                       // standard input
  std::map<std::string, std::string> env;  // set over this process's environment
  int limitSeconds = 0;                    // 0: no limit
};

// A fresh base name for one run's files in folder.
inline std::string RunFileBase(const std::string& folder) {
  static std::atomic<int> next{0};
  return folder + "/run" + std::to_string(next++);
}

// Runs build/bin/argv[0] with the arguments argv (argv[0] included).
inline RunResult RunProgram(const std::string& folder, const std::vector<std::string>& argv,
                            const RunOptions& options = {}) {
  const std::string base = RunFileBase(folder);
  const std::string in = base + ".in", out = base + ".out", err = base + ".err";
  WriteFile(in, options.input);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (options.env.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (std::string& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = BuildDir() + "/bin/" + argv.at(0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  RunResult r;
  if (spawned != 0) {
    r.status = 127;
    r.err = "cannot start " + program + ": " + std::strerror(spawned) + "\n";
    return r;
  }

  int status = 0;
  bool killed = false;
  if (options.limitSeconds <= 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    const auto limit = std::chrono::seconds(options.limitSeconds);
    for (;;) {
      const pid_t ended = waitpid(pid, &status, WNOHANG);
      if (ended == pid || (ended < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() - start > limit) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.status = killed ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// Runs kshost on a script, written to a file of folder and named on its
// command line.
inline RunResult RunKshost(const std::string& folder, const std::string& script) {
  const std::string file = RunFileBase(folder) + ".script";
  WriteFile(file, script);
  return RunProgram(folder, {"kshost", file});
}

}  // namespace kstest
