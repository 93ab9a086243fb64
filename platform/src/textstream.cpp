// fopen with Windows paths and Windows text mode.
//
// A stream opened without "b" is a glibc cookie stream over the descriptor:
// - writing, each LF becomes CR LF on disk (a CR LF already in memory becomes
//   CR CR LF, as on the original platform);
// - reading, CR LF becomes LF, a lone CR stays (also a CR that ends the file),
//   and a Ctrl-Z byte (0x1A) ends the file: the original's runtime stops there,
//   and files carried over from old tools may carry one at their end. Nothing
//   after it is delivered. Writing never adds one. Streams opened for
//   content from outside (CtrlZ::kIsData) read a Ctrl-Z as data.
// - seeking and telling fail with ESPIPE: offsets in memory and on disk differ,
//   and no caller needs them. For the same reason "r+" and "w+" are refused in
//   text mode (a write after a read would need the disk offset of the read
//   position); "a+" works, every write going to the end.
// - appending ("a", "a+"), a Ctrl-Z that ends the file is removed first, as the
//   original runtime does for a file it can read: otherwise the appended lines
//   would lie behind the end every reader sees.
// The stdio buffer is 64 KiB, so the cookie is called once per 64 KiB; the
// cookie keeps its own 64 KiB read-ahead for the translation. A failed write
// (including the last one, made by fclose) makes fclose return EOF.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "fs_internal.h"
#include "ksp/error.h"
#include "ksp/files.h"

namespace ksp::fs {
namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr unsigned char kCtrlZ = 0x1A;

struct TextCookie {
  int fd = -1;
  // Read side: raw bytes read ahead of the caller.
  size_t pos = 0, len = 0;
  bool eof = false;             // the file (or a Ctrl-Z) has ended
  bool ctrlZEnds = true;        // false: a Ctrl-Z is read like any other byte
  int readError = 0;            // an error to report on the next read
  std::unique_ptr<char[]> raw;  // read-ahead, allocated on the first read
  std::unique_ptr<char[]> out;  // translated writes, allocated on the first write
  char stdioBuffer[kBufferSize];
};

// Reads more raw bytes after those kept in the buffer; false on error.
bool Fill(TextCookie* c, size_t keep) {
  if (!c->raw) {
    c->raw.reset(new (std::nothrow) char[kBufferSize]);
    if (!c->raw) {
      errno = ENOMEM;
      return false;
    }
  }
  if (keep > 0 && c->pos > 0) std::memmove(c->raw.get(), c->raw.get() + c->pos, keep);
  c->pos = 0;
  c->len = keep;
  ssize_t n = detail::SysRead(c->fd, c->raw.get() + keep, kBufferSize - keep);
  if (n < 0) return false;
  if (n == 0) c->eof = true;
  c->len += static_cast<size_t>(n);
  return true;
}

ssize_t TextRead(void* cookie, char* buf, size_t size) {
  auto* c = static_cast<TextCookie*>(cookie);
  if (c->readError) {
    errno = c->readError;
    c->readError = 0;
    return -1;
  }
  size_t n = 0;
  while (n < size) {
    if (c->pos == c->len) {
      if (c->eof) break;
      if (!Fill(c, 0)) {
        if (n > 0) {
          c->readError = errno;
          break;
        }
        return -1;
      }
      continue;
    }
    // Copy the run of ordinary bytes.
    const char* p = c->raw.get() + c->pos;
    size_t avail = std::min(c->len - c->pos, size - n);
    size_t k = 0;
    if (c->ctrlZEnds) {
      while (k < avail && p[k] != '\r' && static_cast<unsigned char>(p[k]) != kCtrlZ) ++k;
    } else {
      const void* cr = std::memchr(p, '\r', avail);
      k = cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - p) : avail;
    }
    std::memcpy(buf + n, p, k);
    n += k;
    c->pos += k;
    if (k == avail) continue;
    if (static_cast<unsigned char>(p[k]) == kCtrlZ) {
      c->eof = true;
      c->pos = c->len = 0;
      break;
    }
    // A CR: look at the byte after it, reading on when the CR ends the buffer.
    if (c->pos + 1 == c->len && !c->eof) {
      if (!Fill(c, 1)) {
        if (n > 0) {
          c->readError = errno;
          break;
        }
        return -1;
      }
      continue;
    }
    if (c->pos + 1 < c->len && c->raw[c->pos + 1] == '\n') {
      buf[n++] = '\n';
      c->pos += 2;
    } else {
      buf[n++] = '\r';
      c->pos += 1;
    }
  }
  return static_cast<ssize_t>(n);
}

ssize_t TextWrite(void* cookie, const char* buf, size_t size) {
  auto* c = static_cast<TextCookie*>(cookie);
  if (!c->out) {
    c->out.reset(new (std::nothrow) char[2 * kBufferSize]);
    if (!c->out) {
      errno = ENOMEM;
      return 0;
    }
  }
  size_t done = 0;
  while (done < size) {
    size_t chunk = std::min(size - done, kBufferSize);
    size_t o = 0;
    for (size_t i = 0; i < chunk; ++i) {
      char ch = buf[done + i];
      if (ch == '\n') c->out[o++] = '\r';
      c->out[o++] = ch;
    }
    if (!detail::SysWriteAll(c->fd, c->out.get(), o)) return static_cast<ssize_t>(done);
    done += chunk;
  }
  return static_cast<ssize_t>(done);
}

int TextSeek(void*, off64_t*, int) {
  errno = ESPIPE;
  return -1;
}

int TextClose(void* cookie) {
  std::unique_ptr<TextCookie> c(static_cast<TextCookie*>(cookie));
  return detail::SysClose(c->fd) == 0 ? 0 : -1;
}

struct Mode {
  int flags = 0;
  bool binary = false;
  bool append = false;
  const char* stdioMode = nullptr;  // for fdopen
};

// Parses an fopen mode: "r", "w" or "a", then any of "+", "b", "t", "x" and the
// original runtime's hints "c", "n", "N", "S", "R", "T", "D" (ignored).
bool ParseMode(const char* mode, Mode* m) {
  if (!mode) return false;
  bool plus = false, excl = false;
  char kind = mode[0];
  if (kind != 'r' && kind != 'w' && kind != 'a') return false;
  for (const char* p = mode + 1; *p; ++p) {
    switch (*p) {
      case '+':
        plus = true;
        break;
      case 'b':
        m->binary = true;
        break;
      case 'x':
        excl = true;
        break;
      case 't':
      case 'c':
      case 'n':
      case 'N':
      case 'S':
      case 'R':
      case 'T':
      case 'D':
      case 'e':
        break;
      default:
        return false;
    }
  }
  int access = plus ? O_RDWR : kind == 'r' ? O_RDONLY : O_WRONLY;
  switch (kind) {
    case 'r':
      m->flags = access;
      m->stdioMode = plus ? "r+" : "r";
      break;
    case 'w':
      m->flags = access | O_CREAT | O_TRUNC;
      m->stdioMode = plus ? "w+" : "w";
      break;
    default:
      m->flags = access | O_CREAT | O_APPEND;
      m->stdioMode = plus ? "a+" : "a";
      break;
  }
  if (excl) {
    if (kind == 'r') return false;
    m->flags |= O_EXCL;
  }
  if (!m->binary && plus && kind != 'a') return false;  // see above
  m->append = kind == 'a';
  return true;
}

// Removes a Ctrl-Z that ends the file open for appending (read and write
// access); false when the file cannot be cut.
bool DropTrailingCtrlZ(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return true;
  unsigned char last = 0;
  if (::pread(fd, &last, 1, st.st_size - 1) != 1 || last != kCtrlZ) return true;
  return ::ftruncate(fd, st.st_size - 1) == 0;
}

}  // namespace

FILE* OpenStream(std::string_view path, const char* mode, CtrlZ ctrlZ, NameLookup lookup) {
  Mode m;
  if (!ParseMode(mode, &m)) {
    SetLastError(err::kInvalidParameter);
    errno = EINVAL;
    return nullptr;
  }
  std::string native;
  if (!detail::Resolve(path, lookup, &native)) {
    errno = GetLastError() == err::kFilenameExcedRange ? ENAMETOOLONG
            : GetLastError() == err::kInvalidName      ? EINVAL
                                                       : ENOENT;
    return nullptr;
  }
  int flags = m.flags;
  // Text appends read the last byte: ask for reading too where the file allows.
  const bool cutCtrlZ = m.append && !m.binary && ctrlZ == CtrlZ::kEndsFile;
  if (cutCtrlZ) flags = (flags & ~O_ACCMODE) | O_RDWR;
  int fd = detail::SysOpen(native.c_str(), flags, 0666);
  if (fd < 0 && cutCtrlZ && errno == EACCES) {
    fd = detail::SysOpen(native.c_str(), m.flags, 0666);  // write-only: nothing to cut
  } else if (fd >= 0 && cutCtrlZ && !DropTrailingCtrlZ(fd)) {
    const int e = errno;
    ::close(fd);
    detail::SetErrorForPath(e, native);
    errno = e;
    return nullptr;
  }
  if (fd < 0) {
    int e = errno;
    detail::SetErrorForPath(e, native);
    errno = e;
    return nullptr;
  }
  if (detail::CloseIfFolder(fd)) {
    errno = EACCES;
    return nullptr;
  }
  FILE* f = nullptr;
  if (m.binary) {
    f = ::fdopen(fd, m.stdioMode);
  } else {
    auto* c = new (std::nothrow) TextCookie;
    if (c) {
      c->fd = fd;
      c->ctrlZEnds = ctrlZ == CtrlZ::kEndsFile;
      cookie_io_functions_t io{TextRead, TextWrite, TextSeek, TextClose};
      f = ::fopencookie(c, m.stdioMode, io);
      if (f) {
        setvbuf(f, c->stdioBuffer, _IOFBF, sizeof(c->stdioBuffer));
      } else {
        delete c;
      }
    } else {
      errno = ENOMEM;
    }
  }
  if (!f) {
    int e = errno;
    ::close(fd);
    SetLastError(err::kNotEnoughMemory);
    errno = e;
  }
  return f;
}

}  // namespace ksp::fs
