// Ending the product's running programs by executable name before files are
// replaced.
#include <cstdio>
#include <vector>

#include "ks/module.h"
#include "ks/text.h"
#include "ksp/handle.h"
#include "ksp/process.h"
#include "ksp/proclist.h"
#include "setupaid/setupaid.h"

namespace setupaid {
namespace {

// Five rounds of one second: about five seconds per ended process before the walk moves on.
constexpr int kWaitRounds = 5;
constexpr uint32_t kWaitMs = 1000;

}  // namespace

bool IsLegacyNtPlatform() { return false; }

void EnableDebugPrivilege() { ksp::proc::EnableProcessControlPrivileges(); }

int WaitHandlePumpingMessages(ksp::Handle handle) {
  if (!handle) return 0;
  // Returns 1 only if the handle is signalled within kWaitMs; a null handle returns 0 at once.
  return ksp::WaitForSingleObject(handle, kWaitMs) == ksp::WaitResult::kObject0 ? 1 : 0;
}

}  // namespace setupaid

KS_EXPORT int KillProcessByFileName(const char* name) {
  KS_EXPORT_BODY(0, {
    using namespace setupaid;
    if (IsLegacyNtPlatform()) return 0;
    EnableDebugPrivilege();
    std::vector<ksp::proc::ProcessEntry> processes;
    if (!ksp::proc::ListProcesses(&processes) || processes.empty()) return 0;
    const int self = static_cast<int>(ksp::GetProcessId());
    const bool wanted = name && *name;
    for (const auto& entry : processes) {
      // Every listed process is printed, matched or not.
      std::printf("%s\n", entry.exeName.c_str());
      // An empty name matches nothing; the caller itself is never ended.
      if (!wanted || entry.pid == self) continue;
      // Matches by substring ignoring case, so "x<name>-copy" is also ended.
      if (!FindNoCase(entry.exeName.c_str(), name, -1, -1)) continue;
      ksp::proc::ProcessHandle process = ksp::proc::ProcessHandle::Open(entry);
      // A process that cannot be opened, such as another account's, is skipped and the walk goes
      // on.
      if (!process.valid()) continue;
      process.Terminate();
      ksp::UniqueHandle idle(ksp::CreateEvent(false, false));
      for (int round = 0; round < kWaitRounds; ++round) {
        // Stops once the exit is seen; otherwise pauses on an event that is never signalled.
        if (process.WaitForExit(kWaitMs)) break;
        WaitHandlePumpingMessages(idle.get());
      }
    }
    std::fflush(stdout);
    return 1;
  })
}
