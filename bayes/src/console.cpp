// The engine's console sink: one atomic pointer to the installed sink, standard
// output by default, with printf-style formatting on top.
#include "bayes/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace bayes {
namespace {

struct SinkState {
  ConsoleSink sink;
  void* context;
};

void WriteStdout(void* /*context*/, const char* data, size_t size) {
  std::fwrite(data, 1, size, stdout);
}

SinkState g_stdoutSink{&WriteStdout, nullptr};
std::atomic<const SinkState*> g_sink{&g_stdoutSink};

// The texts this thread holds back (created by the outermost hold, freed when
// it goes: a thread-local with a destructor would pin the filter's library in
// memory past its unloading), and how many holds are alive on the thread.
thread_local std::string* t_held = nullptr;
thread_local int t_holds = 0;

void WriteToSink(std::string_view text) {
  const SinkState* s = g_sink.load();
  s->sink(s->context, text.data(), text.size());
}

}  // namespace

void SetConsoleSink(ConsoleSink sink, void* context) {
  if (sink == nullptr) {
    g_sink.store(&g_stdoutSink);
    return;
  }
  // A writer on another thread may still be using the previous sink, so
  // installed sinks are not freed: they rotate through a fixed set of slots.
  static SinkState slots[64];
  static std::atomic<unsigned> next{0};
  SinkState* state = &slots[next.fetch_add(1) % 64];
  state->sink = sink;
  state->context = context;
  g_sink.store(state);
}

ConsoleHold::ConsoleHold() { ++t_holds; }

ConsoleHold::~ConsoleHold() {
  if (--t_holds > 0 || t_held == nullptr) return;
  std::unique_ptr<std::string> text(t_held);
  t_held = nullptr;
  if (!text->empty()) WriteToSink(*text);
}

void ConsoleWrite(std::string_view text) {
  if (text.empty()) return;
  if (t_holds > 0) {
    try {
      if (t_held == nullptr) t_held = new std::string;
      t_held->append(text);
      return;
    } catch (const std::bad_alloc&) {
      // Without memory to hold it, the text is written now rather than lost.
    }
  }
  WriteToSink(text);
}

void ConsolePrintf(const char* format, ...) {
  char small[1024];
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(copy);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(copy);
    ConsoleWrite(std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::unique_ptr<char[]> big(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
  if (big) {
    std::vsnprintf(big.get(), static_cast<size_t>(n) + 1, format, copy);
    ConsoleWrite(std::string_view(big.get(), static_cast<size_t>(n)));
  }
  va_end(copy);
}

void ConsoleFlush() {
  if (g_sink.load() == &g_stdoutSink) std::fflush(stdout);
}

}  // namespace bayes
