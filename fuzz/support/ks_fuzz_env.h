// A fuzz target's private surroundings: a folder of the process's own for the
// files it reads and writes, and the registry hives and event log placed in
// it, so that no run touches the machine's own or another run's.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "ksp/registry.h"

namespace ksfuzz {

// A folder of this process's own (TMPDIR/ksfuzz-TAG-XXXXXX; the first call's
// tag names it), made on the first call and removed when the process exits.
// The name is left alive on purpose: the exit handler that removes the folder
// runs after the static destructors of objects made later than it was
// registered.
inline const std::string& PrivateFolder(const char* tag = "run") {
  static const std::string& folder = *new std::string([tag] {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string("ksfuzz-") + tag + "-XXXXXX"))
            .string();
    if (!mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(PrivateFolder(), ec);
    });
    return tmpl;
  }());
  return folder;
}

// The private folder, with this process's registry hives (local machine and
// user) and event log in it and no copy of the events to the system log. Call
// it before the first registry or event call: the platform reads these
// settings once.
inline const std::string& PrivateEnvironment(const char* tag = "run") {
  static const std::string& folder = [tag]() -> const std::string& {
    const std::string& f = PrivateFolder(tag);
    setenv("KESTRUM_REGISTRY", (f + "/hklm.db").c_str(), 1);
    setenv("KESTRUM_USER_REGISTRY", (f + "/hkcu.db").c_str(), 1);
    setenv("KESTRUM_EVENT_LOG", (f + "/events.log").c_str(), 1);
    setenv("KESTRUM_EVENT_SYSLOG", "0", 1);
    // An installed system's machine hive: empty, as the installer makes it.
    if (ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine) != 0) std::abort();
    return f;
  }();
  return folder;
}

}  // namespace ksfuzz
