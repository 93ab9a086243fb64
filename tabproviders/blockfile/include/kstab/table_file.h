// Lines and columns of the tab-delimited table files.
//
// A table holds one record per line, columns separated by one TAB, no quoting.
// On disk a line break is CR LF (the files are written and read as Windows
// text files); the first line has no break in front of it and the last line
// none after it, so a table with no lines is an empty file.
//
// Reading follows Windows text mode: CR LF ends a line like LF alone, and a
// Ctrl-Z byte ends the file. CRs at the end of a line (several, or at the end
// of the file) are dropped as well, since no column ever ends in one.
// Lines are read whole, up to kMaxLineLength (1 MiB, far beyond any line the
// providers write), so a rewrite never splits a long line; a longer line makes
// the read fail (tooLong()), and the table is neither read nor changed. The
// limit bounds the memory a damaged or planted table can take. A NUL byte ends
// the text of its line: what follows it up to the line break is not part of any
// column. Thread safety: objects are used by one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ksp/files.h"

namespace ks::tab {

inline constexpr size_t kMaxLineLength = 1 << 20;

class LineReader {
 public:
  // Reads up to size bytes into buf: the count, 0 at the end, -1 on failure.
  using ReadFn = long (*)(void* ctx, char* buf, size_t size);

  LineReader(ReadFn read, void* ctx, size_t maxLine = kMaxLineLength);
  // Over a stdio stream opened in binary mode.
  explicit LineReader(FILE* stream);
  // Over bytes in memory (tests, fuzzing).
  explicit LineReader(std::string_view bytes);

  // The next line without its line break; false at the end of the data or on a
  // failure (read error or over-long line: see failed()).
  bool Next(std::string_view* line);
  bool failed() const { return failed_; }
  // The failure was a line longer than the limit.
  bool tooLong() const { return tooLong_; }
  // The number of the line last returned, counting every line from 1.
  int lineNumber() const { return lineNumber_; }

 private:
  bool Fill();

  ReadFn read_;
  void* ctx_;
  size_t maxLine_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  bool tooLong_ = false;
  int lineNumber_ = 0;
  std::string_view memory_;
};

// A column of a line, as the GetField rule of the tables yields it into a
// buffer of a given size: present is false when the line gives no such column
// (a line without a TAB has only column 1) or when the column does not fit the
// buffer (bufferSize - 1 characters at most); text is then empty. A column
// that does not fit still reads as empty (tooLong): the buffer it is read into
// becomes empty, while one the line does not give keeps what it held.
struct Column {
  std::string_view text;
  bool present = false;
  bool tooLong = false;
  // Whether the buffer is written: with text, or emptied.
  bool writes() const { return present || tooLong; }
};

// Column index (from 1; 0 and below mean 1). An index past the last column
// yields the last column.
Column GetColumn(std::string_view line, int index, size_t bufferSize = SIZE_MAX);

// Splits a line into cols.size() columns by the same rule, with no buffer
// limit: a line without a TAB gives itself as column 1 and empty text for the
// others; a line with fewer columns repeats its last one; extra columns are
// dropped. Returns the number of columns the line really has.
size_t SplitColumns(std::string_view line, std::span<std::string_view> cols);

// Case-insensitive equality (ASCII letters only), as the tables compare text.
bool EqualNoCase(std::string_view a, std::string_view b);

// atoi of a column: leading blanks, an optional sign, digits; anything else
// ends the number; no digits give 0; values beyond int32 are clamped.
int32_t ParseInt(std::string_view text);

// Writes table lines: a line break (CR LF) in front of every line but the
// first. Buffers in memory and, when given a file, writes the buffer out in
// large pieces; a failed write makes failed() true and drops further output.
class TableWriter {
 public:
  TableWriter() = default;
  explicit TableWriter(ksp::fs::File* file) : file_(file) {}

  void BeginLine();
  void Put(std::string_view text) {
    buf_.append(text);
    MaybeFlush();
  }
  void PutTab() { buf_.push_back('\t'); }
  void PutInt(int32_t value);
  // A whole line of columns joined by TAB.
  void PutLine(std::span<const std::string_view> cols);

  // Writes what is buffered to the file; false when a write failed.
  bool Flush();
  bool failed() const { return failed_; }
  bool anyLine() const { return anyLine_; }
  // What was written, when there is no file.
  const std::string& data() const { return buf_; }

 private:
  void MaybeFlush() {
    if (file_ != nullptr && buf_.size() >= kFlushSize) Flush();
  }
  static constexpr size_t kFlushSize = 1 << 20;

  ksp::fs::File* file_ = nullptr;
  std::string buf_;
  bool anyLine_ = false;
  bool failed_ = false;
};

}  // namespace ks::tab
