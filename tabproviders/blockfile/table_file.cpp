// Lines and columns of the tab-delimited table files.
#include "kstab/table_file.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "ks/case_fold.h"
#include "ksp/error.h"

namespace ks::tab {

namespace {

constexpr char kCtrlZ = 0x1A;
constexpr size_t kFirstChunk = 4 * 1024;
constexpr size_t kChunk = 64 * 1024;

long ReadStream(void* ctx, char* buf, size_t size) {
  FILE* f = static_cast<FILE*>(ctx);
  const size_t n = std::fread(buf, 1, size, f);
  if (n == 0 && std::ferror(f)) return -1;
  return static_cast<long>(n);
}

}  // namespace

LineReader::LineReader(ReadFn read, void* ctx, size_t maxLine)
    : read_(read), ctx_(ctx), maxLine_(maxLine) {}

LineReader::LineReader(FILE* stream) : LineReader(&ReadStream, stream) {}

LineReader::LineReader(std::string_view bytes)
    : read_(nullptr), ctx_(nullptr), maxLine_(kMaxLineLength), memory_(bytes) {}

// Reads more data behind what is buffered. False when nothing more can come.
bool LineReader::Fill() {
  if (eof_ || failed_) return false;
  if (read_ == nullptr) {
    // Memory source: hand the whole text over once.
    buf_.assign(memory_.begin(), memory_.end());
    begin_ = 0;
    end_ = buf_.size();
    eof_ = true;
  } else {
    // Keep the unread part at the front, and make room for another chunk.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Reads grow from small pieces (short tables) to large ones.
    const size_t chunk = std::clamp<size_t>(buf_.size(), kFirstChunk, kChunk);
    if (buf_.size() - end_ < chunk) buf_.resize(end_ + chunk);
    const long n = read_(ctx_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0) {
      failed_ = true;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return true;
    }
    const size_t old = end_;
    end_ += static_cast<size_t>(n);
    // Windows text mode: a Ctrl-Z ends the file.
    if (const void* z = std::memchr(buf_.data() + old, kCtrlZ, end_ - old)) {
      end_ = static_cast<size_t>(static_cast<const char*>(z) - buf_.data());
      eof_ = true;
    }
    return true;
  }
  if (end_ == 0) return true;  // an empty table: nothing to scan
  if (const void* z = std::memchr(buf_.data(), kCtrlZ, end_)) {
    end_ = static_cast<size_t>(static_cast<const char*>(z) - buf_.data());
  }
  return true;
}

bool LineReader::Next(std::string_view* line) {
  size_t scanned = begin_;
  for (;;) {
    if (failed_) return false;
    const char* base = buf_.data();
    const void* nl = (end_ > scanned) ? std::memchr(base + scanned, '\n', end_ - scanned) : nullptr;
    size_t stop;
    bool atEnd = false;
    if (nl != nullptr) {
      stop = static_cast<size_t>(static_cast<const char*>(nl) - base);
    } else if (eof_) {
      if (begin_ >= end_) return false;
      stop = end_;
      atEnd = true;
    } else {
      if (end_ - begin_ > maxLine_) {
        failed_ = tooLong_ = true;
        ksp::SetLastError(13);  // the data is invalid
        return false;
      }
      const size_t offset = end_ - begin_;
      if (!Fill()) {
        if (failed_) return false;
      }
      scanned = begin_ + offset;
      continue;
    }
    size_t len = stop - begin_;
    if (len > maxLine_) {
      failed_ = tooLong_ = true;
      ksp::SetLastError(13);
      return false;
    }
    const char* text = base + begin_;
    if (const void* nul = std::memchr(text, '\0', len)) {
      len = static_cast<size_t>(static_cast<const char*>(nul) - text);
    }
    // CR LF is one line break. CRs that end a line are dropped, also at the
    // end of the file and when there are several: a column never ends in a CR
    // (no writer puts one there), so a rewrite cannot move CRs around.
    while (len > 0 && text[len - 1] == '\r') --len;
    *line = std::string_view(text, len);
    begin_ = atEnd ? end_ : stop + 1;
    ++lineNumber_;
    return true;
  }
}

Column GetColumn(std::string_view line, int index, size_t bufferSize) {
  Column c;
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) {
    // No delimiter at all: the whole line is column 1, there is no other.
    if (index > 1) return c;
    c.text = line;
  } else {
    size_t start = 0;
    size_t end = tab;
    for (int i = 1; i < index; ++i) {
      if (end == line.size()) break;  // past the last column: the last one
      start = end + 1;
      const size_t next = line.find('\t', start);
      end = (next == std::string_view::npos) ? line.size() : next;
    }
    c.text = line.substr(start, end - start);
  }
  if (c.text.size() >= bufferSize) {
    c.text = {};
    c.tooLong = true;
    return c;
  }
  c.present = true;
  return c;
}

size_t SplitColumns(std::string_view line, std::span<std::string_view> cols) {
  if (cols.empty()) return 0;
  size_t n = 0;
  size_t start = 0;
  bool hasTab = false;
  for (;;) {
    const size_t tab = line.find('\t', start);
    const size_t end = (tab == std::string_view::npos) ? line.size() : tab;
    if (n < cols.size()) cols[n] = line.substr(start, end - start);
    ++n;
    if (tab == std::string_view::npos) break;
    hasTab = true;
    start = tab + 1;
    if (n >= cols.size()) {
      // Only the count of further columns is of interest now.
      n += static_cast<size_t>(
               std::count(line.begin() + static_cast<long>(start), line.end(), '\t')) +
           1;
      break;
    }
  }
  for (size_t i = n; i < cols.size(); ++i) cols[i] = hasTab ? cols[n - 1] : std::string_view();
  return n;
}

bool EqualNoCase(std::string_view a, std::string_view b) { return ks::AsciiEqualNoCase(a, b); }

int32_t ParseInt(std::string_view text) {
  size_t i = 0;
  auto isBlank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<int64_t>(INT32_MAX) + 1) value = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

void TableWriter::BeginLine() {
  if (anyLine_) buf_.append("\r\n");
  anyLine_ = true;
}

void TableWriter::PutInt(int32_t value) {
  char text[16];
  const auto r = std::to_chars(text, text + sizeof text, value);
  buf_.append(text, static_cast<size_t>(r.ptr - text));
}

void TableWriter::PutLine(std::span<const std::string_view> cols) {
  BeginLine();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) buf_.push_back('\t');
    buf_.append(cols[i]);
  }
  MaybeFlush();
}

bool TableWriter::Flush() {
  if (file_ == nullptr) return !failed_;
  if (!failed_ && !buf_.empty() && !file_->Write(buf_.data(), buf_.size())) failed_ = true;
  buf_.clear();
  return !failed_;
}

}  // namespace ks::tab
