// kshost: loads modules through the platform loader and calls their exports
// from a script, on one thread or several. The grammar is described in
// tools/README.md.
//
// Exit status: 0 when the script ran to its end, 1 when an expect failed or a
// callee wrote past an argument, 2 for a script error (syntax, unknown module,
// function, record or field, a module that does not load).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ks/case_fold.h"
#include "script.h"
#include "ks/module.h"
#include "kscat/catalogue.h"
#include "ksp/error.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace {

using namespace kshost;

// Each buffer or record argument gets 16 bytes of 0xA5 after its end. Any change in them after the
// call means the callee wrote past the argument.
constexpr size_t kGuardBytes = 16;
constexpr unsigned char kGuardByte = 0xA5;
constexpr const char kProductRoot64[] = KS_PRODUCT_ROOT_64;

// The values are the process exit status and are also stored in g_exitCode.
enum ExitCode { kOk = 0, kFailed = 1, kScriptError = 2 };

// ---------------------------------------------------------------- running

struct LoadedName {
  ksp::Module module = nullptr;
  int loads = 0;
};

// Guards g_modules, which threads started by a threads command share.
std::mutex g_modulesMu;
std::map<std::string, LoadedName> g_modules;
// Held while a call's output block is written, so the lines of calls on different threads never
// interleave.
std::mutex g_outMu;
// The first failing thread sets it, and every Run stops before its next command.
std::atomic<int> g_exitCode{kOk};

struct Failure {
  ExitCode code;
  int line;
  std::string message;
};

void Fail(ExitCode code, int line, const std::string& message) {
  throw Failure{code, line, message};
}

// Appends "64" straight to the registry value: "/opt/ks" gives "/opt/ks64". A missing key, a
// missing value or an empty value is a script error.
std::string ApplicationDirectory64(int line) {
  ksp::reg::Key key =
      ksp::reg::Key::Open(ksp::reg::Hive::kLocalMachine, kProductRoot64, ksp::reg::Flavour::k64);
  std::string dir;
  if (!key || !key.GetString("Application Directory", &dir) || dir.empty()) {
    Fail(kScriptError, line,
         std::string("\"Application Directory\" is not set under HKLM\\") + kProductRoot64);
  }
  return dir + "64";
}

// Compares the lower-cased last four characters with ".dll" and the last three with ".so". For
// "a.SO", the tail "a.so" ends in ".so". Names shorter than three characters have no extension.
bool HasModuleExtension(const std::string& name) {
  if (name.size() < 3) return false;
  const std::string tail = ks::AsciiToLower(name.substr(name.size() - (name.size() >= 4 ? 4 : 3)));
  return tail == ".dll" || tail.substr(tail.size() - 3) == ".so";
}

// The base name without extension of a path ("/x/POTDPROV.DLL" -> "POTDPROV").
std::string BaseName(const std::string& path) {
  // Both separators count. A dot at position 0 keeps the whole name, so ".so" stays ".so".
  size_t sep = path.find_last_of("/\\");
  std::string base = sep == std::string::npos ? path : path.substr(sep + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// A name containing a separator is used as a path as written. A bare name is looked for in the
// 64-bit application directory, with ".so" added only when it has no extension: "potdprov" becomes
// DIR64/potdprov.so, while "POTDPROV.DLL" is kept.
void Load(const Command& c) {
  bool isPath = c.module.find_first_of("/\\") != std::string::npos;
  std::string path = isPath ? c.module
                            : ApplicationDirectory64(c.line) + "/" + c.module +
                                  (HasModuleExtension(c.module) ? "" : ".so");
  ksp::Module m = ksp::LoadLibrary(path);
  if (!m) {
    uint32_t e = ksp::GetLastError();
    Fail(kScriptError, c.line,
         "cannot load " + c.module + " from " + path + ": error " + std::to_string(e) + " (" +
             ksp::ErrorMessage(e) + ") " + ksp::LoadErrorDetail());
  }
  // The module answers to the name as written and to its base name.
  std::lock_guard<std::mutex> lock(g_modulesMu);
  std::string base = BaseName(c.module);
  // Loading "/x/POTDPROV.DLL" registers it under that path and under "POTDPROV", each with one
  // load counted.
  std::vector<std::string> aliases{c.module};
  if (base != c.module) aliases.push_back(base);
  for (const std::string& alias : aliases) {
    LoadedName& n = g_modules[alias];
    // A name that now resolves to a different module starts over at zero loads for the new module.
    if (n.module != m) n = LoadedName{m, 0};
    ++n.loads;
  }
}

// Finds the module by the name given, but takes one load off every name that module has, then
// frees it once through the loader.
void Free(const Command& c) {
  ksp::Module m = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_modulesMu);
    auto it = g_modules.find(c.module);
    if (it == g_modules.end()) Fail(kScriptError, c.line, "module " + c.module + " is not loaded");
    m = it->second.module;
    // Every name this module was loaded under loses one load.
    for (auto i = g_modules.begin(); i != g_modules.end();) {
      // A name whose count reaches zero is erased. Names still above zero keep the module
      // reachable.
      if (i->second.module == m && --i->second.loads <= 0) {
        i = g_modules.erase(i);
      } else {
        ++i;
      }
    }
  }
  // Called after the lock is released, so other threads do not wait on the loader. A failure is a
  // script error.
  if (!ksp::FreeLibrary(m)) {
    Fail(kScriptError, c.line,
         "FreeLibrary(" + c.module + ") failed: error " + std::to_string(ksp::GetLastError()));
  }
}

using Fn8 = int (*)(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t);

// One argument's storage for one call, with guard bytes after buffers and
// records to catch a callee that writes past them.
struct Slot {
  std::vector<unsigned char> storage;
  std::string text;
  int32_t out = 0;
  size_t size = 0;
};

int Call(const Command& c, std::string* block) {
  ksp::Module m = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_modulesMu);
    auto it = g_modules.find(c.module);
    if (it == g_modules.end()) Fail(kScriptError, c.line, "module " + c.module + " is not loaded");
    m = it->second.module;
  }
  auto fn = reinterpret_cast<Fn8>(ksp::GetProcAddress(m, c.function.c_str()));
  if (!fn) Fail(kScriptError, c.line, c.module + " has no export " + c.function);

  // Sized once and never resized, so the pointers taken into slots stay valid through the call.
  std::vector<Slot> slots(c.args.size());
  // Zeroed, so positions past the script's arguments pass 0.
  intptr_t raw[kMaxArgs] = {};
  for (size_t i = 0; i < c.args.size(); ++i) {
    const Arg& a = c.args[i];
    Slot& s = slots[i];
    switch (a.kind) {
      case ArgKind::kInt:
        raw[i] = static_cast<intptr_t>(a.value);
        break;
      case ArgKind::kNull:
        raw[i] = 0;
        break;
      case ArgKind::kStr:
        s.text = a.text;
        // The callee gets a pointer to a NUL-terminated copy, not to the parsed argument.
        raw[i] = reinterpret_cast<intptr_t>(s.text.data());
        break;
      case ArgKind::kOutInt:
        raw[i] = reinterpret_cast<intptr_t>(&s.out);
        break;
      case ArgKind::kBuf:
      case ArgKind::kRecord:
        // A buffer is a.size zero bytes, and a record is its parsed bytes. The whole storage is
        // first filled with the guard byte, and the first size bytes are then overwritten.
        s.size = a.kind == ArgKind::kBuf ? a.size : a.bytes.size();
        s.storage.assign(s.size + kGuardBytes, kGuardByte);
        if (a.kind == ArgKind::kBuf) {
          std::fill(s.storage.begin(), s.storage.begin() + static_cast<long>(s.size), 0);
        } else {
          std::copy(a.bytes.begin(), a.bytes.end(), s.storage.begin());
        }
        raw[i] = reinterpret_cast<intptr_t>(s.storage.data());
        break;
    }
  }
  // All eight values are passed, however many the export declares.
  int result = fn(raw[0], raw[1], raw[2], raw[3], raw[4], raw[5], raw[6], raw[7]);

  *block = c.module + "." + c.function + " -> " + std::to_string(result) + "\n";
  for (size_t i = 0; i < c.args.size(); ++i) {
    const Arg& a = c.args[i];
    Slot& s = slots[i];
    if (a.kind == ArgKind::kBuf || a.kind == ArgKind::kRecord) {
      // On a changed guard byte, the result line is still printed under the output lock, then the
      // script fails with status 1, naming the argument by its 1-based position.
      for (size_t g = s.size; g < s.storage.size(); ++g) {
        if (s.storage[g] != kGuardByte) {
          std::lock_guard<std::mutex> lock(g_outMu);
          std::fputs(block->c_str(), stdout);
          Fail(kFailed, c.line,
               c.module + "." + c.function + " wrote past the end of argument " +
                   std::to_string(i + 1) + " (" + std::to_string(s.size) + " bytes)");
        }
      }
    }
    switch (a.kind) {
      case ArgKind::kRecord:
        *block += "  " + kscat::FormatRecord(*a.type, s.storage.data()) + "\n";
        break;
      case ArgKind::kBuf: {
        const char* p = reinterpret_cast<const char*>(s.storage.data());
        *block += "  buf=" + kscat::FormatText(std::string_view(p, strnlen(p, s.size))) + "\n";
        break;
      }
      case ArgKind::kOutInt:
        *block += "  out=" + std::to_string(s.out) + "\n";
        break;
      default:
        break;
    }
  }
  return result;
}

// The result of this thread's last call, for expect. Each thread of a threads command has its own,
// so expect checks that thread's call.
struct ThreadState {
  std::optional<int32_t> last;
};

void Run(const std::vector<Command>& block, ThreadState* state);

// Starts c.number threads on the body and joins them all before returning. The lambdas capture
// locals by reference, which is why the joins must come first.
void RunThreads(const Command& c) {
  std::vector<std::thread> threads;
  std::mutex failMu;
  std::optional<Failure> failure;
  for (int64_t t = 0; t < c.number; ++t) {
    threads.emplace_back([&] {
      ThreadState own;
      try {
        Run(c.body, &own);
      } catch (const Failure& f) {
        std::lock_guard<std::mutex> lock(failMu);
        // Only the first failure is kept. Setting g_exitCode stops the other threads, whose own
        // stop failures are then ignored.
        if (!failure) failure = f;
        g_exitCode = f.code;  // makes the other threads stop at their next command
      }
    });
  }
  for (auto& t : threads) t.join();
  // Rethrown on the calling thread, so an enclosing Run or main handles it like a failure of its
  // own.
  if (failure) throw *failure;
}

void Run(const std::vector<Command>& block, ThreadState* state) {
  for (const Command& c : block) {
    if (g_exitCode.load() != kOk) throw Failure{static_cast<ExitCode>(g_exitCode.load()), 0, ""};
    switch (c.op) {
      case Op::kLoad:
        Load(c);
        break;
      case Op::kFree:
        Free(c);
        break;
      case Op::kCall: {
        std::string out;
        // last is set only when Call returns. The block is written afterwards under the lock, so a
        // guard failure has already printed its own block.
        state->last = Call(c, &out);
        std::lock_guard<std::mutex> lock(g_outMu);
        std::fwrite(out.data(), 1, out.size(), stdout);
        break;
      }
      case Op::kExpect:
        // Compares with the latest call in this state: after a repeat, that is the last
        // iteration's call.
        if (!state->last) Fail(kScriptError, c.line, "expect without a call before it");
        if (*state->last != c.number) {
          Fail(kFailed, c.line,
               "expected " + std::to_string(c.number) + ", got " + std::to_string(*state->last));
        }
        break;
      case Op::kThreads:
        RunThreads(c);
        break;
      case Op::kRepeat:
        // The body shares this state, so an expect inside the body or after the repeat sees the
        // most recent call.
        for (int64_t i = 0; i < c.number; ++i) Run(c.body, state);
        break;
    }
  }
}

constexpr char kUsage[] =
    "usage: kshost SCRIPT | kshost -   (the script from standard input)\n"
    "Runs a script that loads modules and calls their exports (tools/README.md).\n";

// --help: the usage on standard output, status 0. A wrong command line: why on
// standard error with the usage, status 2.
int Usage(const char* why) {
  if (!why) {
    std::fputs(kUsage, stdout);
    return kOk;
  }
  std::fprintf(stderr, "kshost: %s\n%s", why, kUsage);
  return kScriptError;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is recognised only as the first argument.
  if (argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))
    return Usage(nullptr);
  if (argc != 2) return Usage("expected one script (a file, or - for standard input)");
  std::string source = argv[1];
  // Anything starting with '-' other than "-" alone is taken for an option. The message tells how
  // to name such a file.
  if (source.size() > 1 && source[0] == '-')
    return Usage(
        ("unknown option " + source + " (a script file of that name: ./" + source + ")").c_str());
  std::vector<std::string> lines;
  {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (source != "-") {
      file.open(source);
      if (!file) {
        std::fprintf(stderr, "kshost: cannot read %s: %s\n", source.c_str(), std::strerror(errno));
        return kScriptError;
      }
      in = &file;
    }
    // The whole script is read before parsing, so a syntax error anywhere stops the run before any
    // module loads.
    for (std::string line; std::getline(*in, line);) lines.push_back(line);
  }

  std::vector<Command> script;
  try {
    script = ParseScript(lines);
  } catch (const ScriptError& e) {
    std::fprintf(stderr, "kshost: line %d: %s\n", e.line, e.message.c_str());
    return kScriptError;
  }

  ThreadState mainState;
  try {
    Run(script, &mainState);
  } catch (const Failure& f) {
    // stdout is flushed first, so the call output comes before the error on a shared terminal. A
    // stop failure with an empty message prints nothing.
    std::fflush(stdout);
    if (!f.message.empty())
      std::fprintf(stderr, "kshost: line %d: %s\n", f.line, f.message.c_str());
    // The failure's code becomes the exit status: 1 for a failed expect or an overrun, 2 for a
    // script error.
    return f.code;
  }
  std::fflush(stdout);
  return kOk;
}
