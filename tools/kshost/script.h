// kshost's scripts as text: the words of a line and the tree of commands
// (tools/README.md gives the grammar). Parsing runs nothing; kshost.cpp runs
// the tree. Bad text throws ScriptError naming the line, never anything else.
// Thread safety: no state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kscat/catalogue.h"

namespace kshost {

inline constexpr size_t kMaxArgs = 8;
inline constexpr size_t kMaxBuffer = 16u << 20;
inline constexpr int64_t kMaxThreads = 256;
inline constexpr int64_t kMaxRepeat = 1000000000;
// threads and repeat blocks nest at most this deep.
inline constexpr int kMaxNesting = 64;

enum class ArgKind { kInt, kStr, kNull, kBuf, kOutInt, kRecord };

struct Arg {
  ArgKind kind = ArgKind::kNull;
  int64_t value = 0;                        // int
  std::string text;                         // str
  size_t size = 0;                          // buf
  const kscat::RecordType* type = nullptr;  // record
  std::vector<unsigned char> bytes;         // record as written
};

enum class Op { kLoad, kFree, kCall, kExpect, kThreads, kRepeat };

struct Command {
  Op op;
  int line = 0;
  std::string module;
  std::string function;
  std::vector<Arg> args;
  int64_t number = 0;  // expect value, thread or repeat count
  std::vector<Command> body;
};

struct ScriptError {
  int line;
  std::string message;
};

// Splits a line into words: blanks separate, except inside double quotes
// (where \" and \\ escape) and inside { } of a record. A # at the start of a
// word begins a comment.
std::vector<std::string> SplitWords(const std::string& line, int lineNo);
// A decimal, -decimal or 0x number that fits in 64 bits.
bool ParseInt64(const std::string& text, int64_t* out);
// One argument of call.
Arg ParseArg(const std::string& word, int lineNo);
// The whole script, one entry of lines per line.
std::vector<Command> ParseScript(const std::vector<std::string>& lines);

}  // namespace kshost
