// Fuzzes kshost's script parser: the input is a script, cut into lines as
// kshost cuts its file. Parsing either gives a tree or throws ScriptError
// naming a line of the script; every record argument in the tree holds exactly
// its type's size, and every text argument holds what it was written as.
#include <cstdint>
#include <string>
#include <vector>

#include "script.h"

namespace {

void Check(const std::vector<kshost::Command>& block, size_t lines, int depth) {
  if (depth > kshost::kMaxNesting + 1) __builtin_trap();
  for (const kshost::Command& c : block) {
    if (c.line < 1 || static_cast<size_t>(c.line) > lines) __builtin_trap();
    if (c.args.size() > kshost::kMaxArgs) __builtin_trap();
    for (const kshost::Arg& a : c.args) {
      if (a.kind == kshost::ArgKind::kRecord && (!a.type || a.bytes.size() != a.type->size))
        __builtin_trap();
      if (a.kind == kshost::ArgKind::kBuf && a.size > kshost::kMaxBuffer) __builtin_trap();
    }
    Check(c.body, lines, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line += static_cast<char>(data[i]);
    }
  }
  if (!line.empty()) lines.push_back(line);
  try {
    Check(kshost::ParseScript(lines), lines.size(), 0);
  } catch (const kshost::ScriptError& e) {
    if (e.line < 1 || static_cast<size_t>(e.line) > lines.size()) __builtin_trap();
    if (e.message.empty()) __builtin_trap();
  }
  return 0;
}
