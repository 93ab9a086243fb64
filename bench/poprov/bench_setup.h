// A private server for poprov's benchmarks: temporary registry, event log,
// application folder (links to the built modules), mail root and configuration
// directory; the temporary folder is removed at the end.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ks/records_postoffice.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

// Default envp for Run, so children inherit the variables Scratch sets.
extern char** environ;

namespace benchpo {

namespace fs = std::filesystem;

inline constexpr const char kRoot[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum";
inline constexpr const char kProviderKey[] =
    "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Connectors\\SF\\Providers\\Configuration";

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Does no cleanup. std::exit does not unwind the stack, so a local Scratch's folder is left
// behind.
inline void Die(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

inline void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Zero-fills the field and copies at most N−1 bytes, so the field is always NUL-terminated; with N
// = 4, "Office10" is stored as "Off".
template <size_t N>
void Put(char (&field)[N], const std::string& text) {
  std::fill(field, field + N, '\0');
  std::copy_n(text.data(), std::min(text.size(), N - 1), field);
}

// One server: folders under root, its HKLM hive at root/hklm.db.
struct Server {
  std::string root, app, app64, mail, config;

  // create_symlink throws if a link already exists, so each folder can hold only one Server. A
  // module that has not been built ends the run.
  explicit Server(const std::string& folder)
      : root(folder),
        app(folder + "/app"),
        app64(folder + "/app64"),
        mail(folder + "/mail"),
        config(folder + "/config") {
    for (const std::string& d : {app, app64, mail, config + "/POSTOFFICES"})
      fs::create_directories(d);
    Write(config + "/POSTOFFICES/DEFAULT.KSD", "From: postmaster\r\n\r\nWelcome.\r\n");
    for (const char* m : {"lib64/poprov.so", "lib64/potdprov.so", "lib64/storeprov.so",
                          "tests/poprov-modules/mockprov.so"}) {
      fs::path target = fs::path(KS_BUILD_DIR) / m;
      if (!fs::exists(target)) Die("build " + target.string() + " first");
      fs::create_symlink(target, fs::path(app64) / target.filename());
    }
  }

  // Writes this server's settings into the hive KESTRUM_REGISTRY names now.
  void WriteRegistry(const std::string& provider, const std::string& dll) const {
    auto set = [](const std::string& key, const char* name, const std::string& value) {
      ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, key, ksp::reg::Flavour::k64)
          .SetString(name, value);
    };
    set(kRoot, "Application Directory", app);
    set(kRoot, "Configuration Directory", config);
    set(std::string(kRoot) + "\\CONNECTORS\\SF", "Mail Root Directory", mail);
    set(kProviderKey, "Current Provider", provider);
    set(std::string(kProviderKey) + "\\" + provider, "Provider DLL", dll);
  }
};

// A temporary folder with this process's registry, user registry and event log.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/kspoprov-bench-XXXXXX";
    if (!mkdtemp(tmpl)) Die("mkdtemp");
    dir = tmpl;
    // Set before CreateHive, so the hive is created inside the scratch folder.
    setenv("KESTRUM_REGISTRY", (dir + "/hklm.db").c_str(), 1);
    ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine);  // as the installer makes it
    setenv("KESTRUM_USER_REGISTRY", (dir + "/hkcu.db").c_str(), 1);
    setenv("KESTRUM_EVENT_LOG", (dir + "/events.log").c_str(), 1);
    setenv("KESTRUM_EVENT_SYSLOG", "0", 1);
    setenv("KESTRUM_OBJECT_NAMESPACE", ("bench" + std::to_string(getpid())).c_str(), 1);
    // Removes any values inherited from the calling environment, so they reach neither the loaded
    // modules nor the children Run starts.
    for (const char* v : {"KESTRUM_MOCKPROV_JOURNAL", "KESTRUM_STOREPROV_JOURNAL"}) unsetenv(v);
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
};

inline ksp::Module Load(const std::string& path) {
  ksp::Module m = ksp::LoadLibrary(path);
  if (!m) Die("cannot load " + path);
  return m;
}

template <typename F>
F Proc(ksp::Module m, const char* name) {
  auto f = reinterpret_cast<F>(ksp::GetProcAddress(m, name));
  if (!f) Die(std::string("no export ") + name);
  return f;
}

// Runs argv (no shell) and waits; the exit status.
inline int Run(std::vector<std::string> args, char** envp = environ, pid_t* spawned = nullptr,
               int stdoutFd = -1) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Redirects the child's standard output to stdoutFd when one is given.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("cannot start " + args[0]);
  if (spawned) {
    *spawned = pid;
    return 0;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace benchpo
