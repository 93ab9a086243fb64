// Fuzzes the command file's address matching through the production path: an
// address list in the registry ("Good Mail Addresses" and "Known Spammer
// Addresses", comma separated, with * and ** patterns) against a command file
// read from disk. Input: the list, a NUL byte, then the command file.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bayes/settings.h"
#include "bayes/training.h"
#include "fuzz_common.h"
#include "ksp/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bayes::fuzz::QuietConsole();
  static const bool env = [] {
    const std::string& folder = bayes::fuzz::PrivateFolder();
    setenv("KESTRUM_REGISTRY", (folder + "/hklm.db").c_str(), 1);
    setenv("KESTRUM_EVENT_LOG", (folder + "/events.log").c_str(), 1);
    setenv("KESTRUM_EVENT_SYSLOG", "0", 1);
    // An installed system's machine hive, made empty as the installer leaves it.
    if (ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine) != 0) std::abort();
    return true;
  }();
  (void)env;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
  const size_t listLength = nul ? static_cast<size_t>(nul - data) : size;
  const std::string list(reinterpret_cast<const char*>(data),
                         listLength > 2000 ? 2000 : listLength);
  const size_t rest = nul ? size - listLength - 1 : 0;
  const std::string path = bayes::fuzz::WriteInput("command.txt", nul ? nul + 1 : data, rest);

  const auto key = ksp::reg::Key::Create(ksp::reg::Hive::kLocalMachine, bayes::MtaFilterKey(),
                                         ksp::reg::Flavour::k64);
  if (!key.valid()) std::abort();
  key.SetString("Good Mail Addresses", list);
  key.SetString("Known Spammer Addresses", list);
  const int good = bayes::IsGoodSender(path.c_str());
  const int spammer = bayes::IsKnownSpammerRecipient(path.c_str());
  if ((good != 0 && good != 1) || (spammer != 0 && spammer != 1)) __builtin_trap();
  return 0;
}
