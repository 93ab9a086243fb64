// kshost's script parser (script.h).
#include "script.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kshost {

// A word ends at a blank only outside quotes and outside braces. Quotes and backslashes stay in
// the word, so ParseArg and kscat decode them later. For example, KsTestRecord{Name="Sales Team";
// Count=-1} stays one word. A # starts a comment only where a word would begin, so a#b is one
// word.
std::vector<std::string> SplitWords(const std::string& line, int lineNo) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string word;
    bool quoted = false;
    int depth = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (!quoted && depth == 0 && (c == ' ' || c == '\t' || c == '\r')) break;
      word += c;
      if (quoted) {
        // A backslash copies the next character whatever it is, so \" does not close the quote. A
        // backslash as the last character of the line is kept, and the quote stays open.
        if (c == '\\' && i + 1 < line.size()) {
          word += line[++i];
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && depth > 0) {
        --depth;
      }
    }
    // These checks run only once the line is used up, because inside quotes or braces a blank
    // never ends the word.
    if (quoted) throw ScriptError{lineNo, "unterminated quoted text"};
    if (depth > 0) throw ScriptError{lineNo, "record without its closing }"};
    words.push_back(std::move(word));
  }
  return words;
}

bool ParseInt64(const std::string& text, int64_t* out) {
  // strtoll on "" consumes nothing and leaves end at the terminator, so without this check empty
  // text would parse as 0.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 0);
  // ERANGE rejects values outside 64 bits, and the check on *end rejects trailing text such as
  // "12x". Base 0 reads a 0x prefix as hex and a leading 0 as octal.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  // compare limits itself to the string's length, so a word shorter than the prefix compares
  // unequal instead of reading past its end.
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

Arg ParseArg(const std::string& word, int lineNo) {
  Arg arg;
  // Exact words and prefixes are tested before the search for '{', so str:{x} is text, not a
  // record.
  if (word == "null") {
    arg.kind = ArgKind::kNull;
  } else if (StartsWith(word, "int:")) {
    arg.kind = ArgKind::kInt;
    if (!ParseInt64(word.substr(4), &arg.value)) {
      throw ScriptError{lineNo, "bad number in " + word};
    }
  } else if (StartsWith(word, "str:")) {
    arg.kind = ArgKind::kStr;
    std::string rest = word.substr(4);
    // Only text starting with a quote goes through ParseValue; anything else is kept as written,
    // and str: alone gives empty text. used must cover all of rest, so str:"a"b is refused.
    if (!rest.empty() && rest[0] == '"') {
      std::string error;
      size_t used = 0;
      if (!kscat::ParseValue(rest, "", &arg.text, &used, &error)) {
        throw ScriptError{lineNo, error};
      }
      if (used != rest.size()) throw ScriptError{lineNo, "text after the closing quote in " + word};
    } else {
      arg.text = rest;
    }
  } else if (StartsWith(word, "buf:")) {
    arg.kind = ArgKind::kBuf;
    int64_t n = 0;
    // n must lie from 0 to kMaxBuffer, which is 16 << 20 = 16777216 bytes.
    if (!ParseInt64(word.substr(4), &n) || n < 0 || static_cast<uint64_t>(n) > kMaxBuffer) {
      throw ScriptError{lineNo, "a buffer is buf:N with N from 0 to " + std::to_string(kMaxBuffer)};
    }
    arg.size = static_cast<size_t>(n);
  } else if (word == "out:int") {
    arg.kind = ArgKind::kOutInt;
  } else if (word.find('{') != std::string::npos) {
    arg.kind = ArgKind::kRecord;
    std::string error;
    if (!kscat::ParseRecord(word, &arg.type, &arg.bytes, &error)) throw ScriptError{lineNo, error};
  } else {
    throw ScriptError{lineNo, "unknown argument " + word +
                                  " (int:N, str:TEXT, null, buf:N, out:int or TYPE{...})"};
  }
  return arg;
}

namespace {

int64_t ParseCount(const std::vector<std::string>& words, int lineNo, int64_t lo, int64_t hi) {
  int64_t n = 0;
  // The count must be exactly one more word, so "repeat" alone and "repeat 2 3" are both refused.
  if (words.size() != 2 || !ParseInt64(words[1], &n) || n < lo || n > hi) {
    throw ScriptError{lineNo, words[0] + " takes a count from " + std::to_string(lo) + " to " +
                                  std::to_string(hi)};
  }
  return n;
}

// Parses lines until end of input (top level) or the matching "end"; nested
// is the depth of threads and repeat blocks around them.
std::vector<Command> ParseBlock(const std::vector<std::string>& lines, size_t* pos, int nested,
                                int openedAt) {
  std::vector<Command> block;
  while (*pos < lines.size()) {
    // *pos is shared with nested calls, so a block's body consumes its lines and the caller
    // continues after its "end". Line numbers count from 1, including blank lines.
    int lineNo = static_cast<int>(*pos) + 1;
    std::vector<std::string> words = SplitWords(lines[(*pos)++], lineNo);
    // Blank lines and comment-only lines give no words and are skipped.
    if (words.empty()) continue;
    const std::string& verb = words[0];
    Command c;
    c.line = lineNo;
    if (verb == "end") {
      if (!nested) throw ScriptError{lineNo, "end without threads or repeat"};
      if (words.size() != 1) throw ScriptError{lineNo, "end takes nothing"};
      return block;
    } else if (verb == "load" || verb == "free") {
      if (words.size() != 2) throw ScriptError{lineNo, verb + " takes one module name"};
      c.op = verb == "load" ? Op::kLoad : Op::kFree;
      c.module = words[1];
    } else if (verb == "call") {
      if (words.size() < 3) throw ScriptError{lineNo, "call takes NAME FUNCTION ARG..."};
      // This subtraction cannot underflow because size is at least 3 here.
      if (words.size() - 3 > kMaxArgs) {
        throw ScriptError{lineNo, "at most " + std::to_string(kMaxArgs) + " arguments"};
      }
      c.op = Op::kCall;
      c.module = words[1];
      c.function = words[2];
      for (size_t i = 3; i < words.size(); ++i) c.args.push_back(ParseArg(words[i], lineNo));
    } else if (verb == "expect") {
      c.op = Op::kExpect;
      // expect accepts only values from INT32_MIN to INT32_MAX.
      if (words.size() != 2 || !ParseInt64(words[1], &c.number) || c.number < INT32_MIN ||
          c.number > INT32_MAX) {
        throw ScriptError{lineNo, "expect takes one int32 result"};
      }
    } else if (verb == "threads" || verb == "repeat") {
      c.op = verb == "threads" ? Op::kThreads : Op::kRepeat;
      c.number = verb == "threads" ? ParseCount(words, lineNo, 1, kMaxThreads)
                                   : ParseCount(words, lineNo, 0, kMaxRepeat);
      // The count is checked before the depth, so a bad count on a line that is too deep is
      // reported first.
      if (nested >= kMaxNesting) {
        throw ScriptError{
            lineNo, "threads and repeat nest at most " + std::to_string(kMaxNesting) + " deep"};
      }
      c.body = ParseBlock(lines, pos, nested + 1, lineNo);
    } else {
      throw ScriptError{lineNo, "unknown command " + verb};
    }
    block.push_back(std::move(c));
  }
  // The input ended while this block was still open.
  if (nested) throw ScriptError{openedAt, "threads or repeat without its end"};
  return block;
}

}  // namespace

std::vector<Command> ParseScript(const std::vector<std::string>& lines) {
  size_t pos = 0;
  // nested 0 makes a top-level "end" an error and lets the top level end at end of input.
  return ParseBlock(lines, &pos, 0, 0);
}

}  // namespace kshost
