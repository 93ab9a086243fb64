// The engine's console: every progress and error text of the engine goes
// through one sink, standard output unless a host installs another one (the
// filter plug-in inside a mail transfer agent, a test that captures output).
// Thread safety: writes may come from any thread; install the sink before
// the engine is used from several threads.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "ks/win.h"

namespace bayes {

// Receives the bytes of one write; context is the value given to SetConsoleSink.
using ConsoleSink = void (*)(void* context, const char* data, size_t size);

// Installs a sink; a null sink restores standard output.
void SetConsoleSink(ConsoleSink sink, void* context);

void ConsoleWrite(std::string_view text);
void ConsolePrintf(const char* format, ...) KS_PRINTF(1, 2);

// Flushes standard output when it is the sink.
void ConsoleFlush();

// While alive, the console texts of this thread are held back in memory, in
// order; when the outermost hold of the thread goes they are written to the
// sink. For code that writes while holding a lock other threads and processes
// wait on (the filter's update mutex): a console nobody reads then stalls
// only the writer, after the lock is released. Declare it before the lock so
// that it outlives it.
class ConsoleHold {
 public:
  ConsoleHold();
  ~ConsoleHold();
  ConsoleHold(const ConsoleHold&) = delete;
  ConsoleHold& operator=(const ConsoleHold&) = delete;
};

}  // namespace bayes
