// Antivirus agents: a resident scanner (only observed), a plug-in library
// exporting PluginScanFile, or a command-line scanner started once per file.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "avscan/avscan.h"
#include "avscan/walker.h"
#include "ks/case_fold.h"
#include "ks/module.h"
#include "ks/mutex.h"
#include "ks/registry.h"
#include "ksp/error.h"
#include "ksp/loader.h"
#include "ksp/spawn.h"
#include "kstext/ansi_text.h"

namespace av {

namespace {

constexpr size_t kOutputKept = 4095;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Under an agent's key (FilterKey(agent)): its kind (AgentKind).
constexpr char kVarAntivirusAgentPluginEnabled[] = "Antivirus Agent Plugin Enabled";  // DWORD
constexpr int32_t kDefAntivirusAgentPluginEnabled = 0;
// A plug-in's file name in the application directory (REG_SZ; no default: no
// plug-in, the part counts as clean).
constexpr char kVarAntivirusAgentPluginProvider[] = "Antivirus Agent Plugin Provider";
// A command-line scanner: its program and its parameters with the "[AGENT]"
// and "[FILENAME]" placeholders (REG_SZ, default "").
constexpr char kVarAntivirusAgent[] = "Antivirus Agent";
constexpr char kVarAntivirusParameters[] = "Antivirus Parameters";
// 1: the scanner's output is read for the virus name by "Parse Result Mask"
// (REG_SZ "prefix||suffix", default "").
constexpr char kVarParseResultStatus[] = "Parse Result Status";  // DWORD
constexpr int32_t kDefParseResultStatus = 0;
constexpr char kVarParseResultMask[] = "Parse Result Mask";
// 1: one scan at a time in this process.
constexpr char kVarSingleInstance[] = "Single Instance";  // DWORD
constexpr int32_t kDefSingleInstance = 0;
// Non-zero: the verdict comes from the exit code and "Exit Codes" (REG_SZ, a
// blank-separated list or "any"; no default: absent means every exit is
// infected), which lists infected codes when "Exit Codes Error Inclusive" is
// non-zero and clean codes otherwise.
constexpr char kVarExitCodeEnabled[] = "Exit Code Enabled";  // DWORD
constexpr int32_t kDefExitCodeEnabled = 0;
constexpr char kVarExitCodes[] = "Exit Codes";
constexpr char kVarExitCodesErrorInclusive[] = "Exit Codes Error Inclusive";  // DWORD
constexpr int32_t kDefExitCodesErrorInclusive = 0;
// Under the Filters key: milliseconds a scanner may run; 0 waits for ever.
constexpr char kVarProcessTimeout[] = "Process Timeout";  // DWORD
constexpr int32_t kDefProcessTimeout = 0;

using PluginScanFunction = int (*)(kstext::BSTR path);

struct Plugin {
  ksp::Module module = nullptr;
  void* initialize = nullptr;  // looked up, never called
  PluginScanFunction scan = nullptr;
  void* clean = nullptr;  // looked up, never called
};

// Plug-in libraries by path, each loaded once and never freed. Reached from
// any thread: the table is made on first use and kept alive at process exit.
struct Plugins {
  std::mutex mutex;
  std::map<std::string, Plugin> byPath;
};

Plugins& PluginTable() {
  static ks::KeptAtExit<Plugins> table;
  return *table;
}

// One scan at a time for "Single Instance" agents, in this process.
Mutex& ScannerMutex() {
  static ks::KeptAtExit<Mutex> mutex("avscan scanner", nullptr);
  return *mutex;
}

PluginScanFunction PluginFor(const std::string& provider) {
  char directory[1024] = "";
  GetApplicationDirectory(directory, sizeof directory);
  const std::string path = std::string(directory) + "/" + provider;
  Plugins& t = PluginTable();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.byPath.find(path);
  if (it == t.byPath.end()) {
    ksp::Module m = ksp::LoadLibrary(path);
    if (!m) return nullptr;  // tried again at the next scan
    Plugin p;
    p.module = m;
    p.initialize = ksp::GetProcAddress(m, "PluginInitialize");
    p.scan = reinterpret_cast<PluginScanFunction>(ksp::GetProcAddress(m, "PluginScanFile"));
    p.clean = ksp::GetProcAddress(m, "PluginCleanFile");
    it = t.byPath.emplace(path, p).first;
  }
  return it->second.scan;
}

// No verdict could be had on the file at path (the agent could not run, or
// ran but gave no answer): 0, with the call marked so that the message is not
// passed as judged on the strength of it.
int Unjudged(CallContext& ctx, const std::string& path) {
  if (!ctx.unjudged) {
    char text[kResultSize];
    std::snprintf(text, sizeof text, "->ScanAttachmentFile::[%s] No verdict on %s for %s\n",
                  ctx.filter.c_str(), path.c_str(), ctx.message.c_str());
    WriteActivityLog(text);
  }
  ctx.unjudged = true;
  return 0;
}

int ScanWithPlugin(CallContext& ctx, const std::string& key, const std::string& path) {
  const std::string provider = ks::ReadString(key.c_str(), kVarAntivirusAgentPluginProvider, 128);
  // A bare file name inside the application directory.
  if (provider.empty() || !ks::IsSafePathComponent(provider)) return Unjudged(ctx, path);
  const PluginScanFunction scan = PluginFor(provider);
  if (!scan) return Unjudged(ctx, path);
  kstext::BSTR text = nullptr;
  if (kstext::AnsiToBstr(&text, path.c_str()) != kstext::S_OK) return Unjudged(ctx, path);
  const int result = scan(text);
  kstext::FreeBstr(text);
  return result;
}

void ReplaceInPlace(std::string* s, std::string_view pattern, std::string_view with) {
  for (size_t at = s->find(pattern); at != std::string::npos;
       at = s->find(pattern, at + with.size())) {
    s->replace(at, pattern.size(), with);
  }
}

void Log(const char* format, const std::string& a, long n = 0) {
  char text[kResultSize * 2];
  std::snprintf(text, sizeof text, format, a.c_str(), n);
  WriteActivityLog(text);
}

int ScanWithCommandLine(CallContext& ctx, const std::string& key, const std::string& partName,
                        const std::string& path) {
  const std::string agent = ks::ReadString(key.c_str(), kVarAntivirusAgent, 512);
  const std::string parameters = ks::ReadString(key.c_str(), kVarAntivirusParameters, 256);
  const bool parse = ks::ReadDword(key.c_str(), kVarParseResultStatus, kDefParseResultStatus) == 1;
  const bool single = ks::ReadDword(key.c_str(), kVarSingleInstance, kDefSingleInstance) == 1;

  // The command line as text (for the log), and the same template split into
  // arguments before the values go in, so a value with blanks stays one
  // argument and nothing is ever seen by a shell.
  std::string line = parameters;
  const bool agentFits = ReplaceAllBounded(&line, "[AGENT]", agent, 1023) == 1;
  const bool fileFits = ReplaceAllBounded(&line, "[FILENAME]", path, 1023) == 1;
  std::vector<std::string> argv = ksp::SplitCommandLine(parameters);
  for (std::string& arg : argv) {
    if (agentFits) ReplaceInPlace(&arg, "[AGENT]", agent);
    if (fileFits) ReplaceInPlace(&arg, "[FILENAME]", path);
  }
  uint32_t timeout = static_cast<uint32_t>(
      ks::ReadDword(FiltersKey().c_str(), kVarProcessTimeout, kDefProcessTimeout));
  if (timeout == 0) timeout = kInfinite;

  MutexLock lock(ScannerMutex(), kInfinite, false);
  if (single) lock.Lock();

  std::string prefix, suffix;
  if (parse)
    SplitResultMask(ks::ReadString(key.c_str(), kVarParseResultMask, 512), &prefix, &suffix);

  ksp::Process process = ksp::Spawn(argv, ksp::SpawnOptions{parse});
  if (!process.valid()) {
    const uint32_t e = ksp::GetLastError();
    char text[kResultSize * 2];
    std::snprintf(text, sizeof text,
                  e == 2 || e == 3 ? "Could not find path to antivirus executable (%d): (%s)\n"
                                   : "Failed to execute antivirus program:%d (%s)\n",
                  static_cast<int>(e), line.c_str());
    WriteActivityLog(text);
    return Unjudged(ctx, path);
  }
  std::string output;
  const ksp::ProcessWait waited = process.Wait(timeout, parse ? &output : nullptr, kOutputKept);
  if (waited == ksp::ProcessWait::kTimedOut) {
    if (process.Terminate()) {
      Log("Error scanning attachment - Command Line Scanner Process (%s) took too long and was "
          "terminated\n",
          line);
    } else {
      Log("Error scanning attachment - Command Line Scanner Process (%s) took too long and needed "
          "to be "
          "terminated, but failed with error %ld\n",
          line, static_cast<long>(ksp::GetLastError()));
    }
    return Unjudged(ctx, path);
  }
  if (waited == ksp::ProcessWait::kFailed) {
    // The exit code cannot be known (the host reaps children itself).
    char text[kResultSize * 2];
    std::snprintf(text, sizeof text, "Failed to execute antivirus program:%d (%s)\n",
                  static_cast<int>(ksp::GetLastError()), line.c_str());
    WriteActivityLog(text);
    return Unjudged(ctx, path);
  }
  if (const int signal = process.EndSignal(); signal != 0) {
    // Ended from outside (killed, crashed): it gave no answer, whatever code
    // that would map to.
    Log("Error scanning attachment - Command Line Scanner Process (%s) was ended by signal %ld\n",
        line, signal);
    return Unjudged(ctx, path);
  }
  const int code = process.ExitCode();
  if (ctx.exitCode == 0) ctx.exitCode = code;
  if (parse && ctx.virusName.empty()) {
    std::printf("Result=%s\n", output.c_str());
    std::fflush(stdout);
    if (!output.empty()) ctx.virusName = VirusNameFromOutput(output, prefix, suffix);
  }

  if (ks::ReadDword(key.c_str(), kVarExitCodeEnabled, kDefExitCodeEnabled) != 0) {
    std::printf("Returned %d\n", code);
    std::fflush(stdout);
    const bool haveCodes = ks::HasValue(key.c_str(), kVarExitCodes);
    const std::string codes = haveCodes ? ks::ReadString(key.c_str(), kVarExitCodes, 256) : "";
    const bool inclusive =
        ks::ReadDword(key.c_str(), kVarExitCodesErrorInclusive, kDefExitCodesErrorInclusive) != 0;
    return ExitCodeVerdict(code, haveCodes ? &codes : nullptr, inclusive);
  }
  return ctx.scratch.Exists(partName) ? 0 : 1;  // the scanner removed the file
}

}  // namespace

void AgentsAttach() {
  PluginTable();
  ScannerMutex();
}

int ReplaceAllBounded(std::string* text, std::string_view pattern, std::string_view replacement,
                      size_t size) {
  if (pattern.empty()) return 1;
  std::string result;
  size_t from = 0;
  for (size_t at = text->find(pattern); at != std::string::npos; at = text->find(pattern, from)) {
    result.append(*text, from, at - from);
    result.append(replacement);
    from = at + pattern.size();
  }
  result.append(*text, from, std::string::npos);
  if (size == 0 || result.size() > size - 1) return 0;
  *text = std::move(result);
  return 1;
}

bool ExtractBetweenLimited(std::string_view text, std::string_view prefix, std::string_view suffix,
                           std::string* out, size_t outSize, bool strict) {
  size_t start = 0;
  if (!prefix.empty()) {
    const size_t at = text.find(prefix);
    if (at == std::string_view::npos) return false;
    start = at + prefix.size();
  }
  if (start + 1 > text.size()) return false;
  const size_t end = text.find(suffix, start + 1);
  if (end == std::string_view::npos) return false;
  std::string_view value = text.substr(start, end - start);
  if (outSize == 0) return false;
  if (value.size() > outSize - 1) {
    if (strict) return false;
    value = value.substr(0, outSize - 1);
  }
  out->assign(value);
  return true;
}

bool ListContainsItem(std::string_view list, std::string_view item, std::string_view separator) {
  const std::string haystack = std::string(separator) + std::string(list) + std::string(separator);
  const std::string needle = std::string(separator) + std::string(item) + std::string(separator);
  return haystack.find(needle) != std::string::npos;
}

void SplitResultMask(std::string_view mask, std::string* prefix, std::string* suffix) {
  const size_t bar = mask.find("||");
  if (bar == std::string_view::npos) {
    prefix->assign(mask.substr(0, 255));
    suffix->clear();
  } else {
    prefix->assign(mask.substr(0, std::min<size_t>(bar, 255)));
    std::string_view rest = mask.substr(bar + 2);
    const size_t next = rest.find("||");
    if (next != std::string_view::npos) rest = rest.substr(0, next);
    suffix->assign(rest.substr(0, 255));
  }
  ReplaceAllBounded(prefix, "\\r\\n", "\r\n", 256);
  ReplaceAllBounded(suffix, "\\r\\n", "\r\n", 256);
}

std::string VirusNameFromOutput(std::string_view output, std::string_view prefix,
                                std::string_view suffix) {
  if (output.size() > kOutputKept) output = output.substr(0, kOutputKept);
  std::string name;
  if (!ExtractBetweenLimited(output, prefix, suffix, &name, 1024, false)) return "";
  return Clean(name, 1023);
}

int ExitCodeVerdict(int exitCode, const std::string* exitCodes, bool errorInclusive) {
  if (exitCodes == nullptr) return 1;
  if (ks::AsciiEqualNoCase(*exitCodes, "any")) return exitCode != 0 ? 1 : 0;
  const bool listed = ListContainsItem(*exitCodes, std::to_string(exitCode), " ");
  return errorInclusive ? (listed ? 1 : 0) : (listed ? 0 : 1);
}

AgentKind AgentKindOf(int32_t value) {
  switch (value) {
    case static_cast<int32_t>(AgentKind::kPlugin):
      return AgentKind::kPlugin;
    case static_cast<int32_t>(AgentKind::kResident):
      return AgentKind::kResident;
    default:
      return AgentKind::kCommandLine;
  }
}

int ScanAttachmentFile(CallContext& ctx, const std::string& agent, int part) {
  const std::string key = FilterKey(agent);
  const AgentKind kind = AgentKindOf(
      ks::ReadDword(key.c_str(), kVarAntivirusAgentPluginEnabled, kDefAntivirusAgentPluginEnabled));
  const std::string partName = std::to_string(part) + ".ATT";
  if (!ctx.WasWritten(part)) {
    // A part that never reached the scratch folder cannot be judged by whether
    // it is still there: it is treated like a scanner that could not run (no
    // verdict).
    if (part >= 0 && (ctx.reported.size() <= static_cast<size_t>(part) ||
                      !ctx.reported[static_cast<size_t>(part)])) {
      if (ctx.reported.size() <= static_cast<size_t>(part))
        ctx.reported.resize(static_cast<size_t>(part) + 1);
      ctx.reported[static_cast<size_t>(part)] = true;
      char text[kResultSize];
      std::snprintf(
          text, sizeof text,
          "->ScanAttachmentFile::[%s] Part %d of %s could not be written and was not scanned\n",
          agent.c_str(), part, ctx.message.c_str());
      WriteActivityLog(text);
    }
    ctx.unjudged = true;
    return 0;
  }
  const std::string path = ctx.PartPath(part);

  if (kind == AgentKind::kResident) {
    if (!ctx.scratch.Exists(partName)) return 1;
    return ctx.scratch.OpenFile(partName).valid() ? 0 : 1;
  }
  {
    ksp::fs::File f = ctx.scratch.OpenFile(partName);
    if (f && f.Size() == 0) return 0;  // no agent is asked about an empty file
  }
  if (kind == AgentKind::kPlugin) return ScanWithPlugin(ctx, key, path);
  return ScanWithCommandLine(ctx, key, partName, path);
}

}  // namespace av
