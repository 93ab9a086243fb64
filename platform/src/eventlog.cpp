// The event log: one JSON object per line, appended with a single write(2)
// under an exclusive flock of the file.
#include "ksp/eventlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ksp/error.h"

namespace ksp {
namespace {

// The longest insertion string kept, as the system's own event log allows.
constexpr size_t kMaxStringBytes = 32766;
constexpr size_t kMaxStrings = 256;
constexpr size_t kMaxSourceBytes = 255;

void AppendEscaped(std::string* out, std::string_view text, size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t n = text.size() < limit ? text.size() : limit;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Bytes stand for themselves (U+0000..U+00FF), so a reader gets the
          // original bytes back.
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

std::string Timestamp() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char buf[96];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(ts.tv_nsec / 1000000) % 1000);
  return buf;
}

// Creates the missing folders of path (not its last component).
void MakeParents(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST && errno != EISDIR) return;
  }
}

// Only a regular file is a log: the open cannot block (a FIFO at the log's
// name would hold every writer), and anything else is refused.
int Checked(int fd) {
  if (fd < 0) return fd;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Opens the log for appending, for reading too where the file allows it (to
// see how the last record ended).
int OpenLog(const std::string& path) {
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = open(path.c_str(), flags);
  if (fd < 0 && errno == EACCES)
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0 || errno != ENOENT) return Checked(fd);
  MakeParents(path);
  fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0640);
  if (fd >= 0) {
    fchmod(fd, 0640);
    return Checked(fd);
  }
  if (errno == EEXIST) return Checked(open(path.c_str(), flags));  // another process made it
  return -1;
}

// How the log ends: at a line end (or empty), in the middle of a record that
// a writer killed on the way, or one whose removal after a short write failed,
// left without its line feed, or unknown (a writer that may append but not
// read, a read that failed).
enum class LogEnd { kLineEnd, kMidRecord, kUnknown };

LogEnd ReadLogEnd(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return LogEnd::kUnknown;
  if (st.st_size == 0) return LogEnd::kLineEnd;
  char last = '\n';
  if (pread(fd, &last, 1, st.st_size - 1) != 1) return LogEnd::kUnknown;
  return last == '\n' ? LogEnd::kLineEnd : LogEnd::kMidRecord;
}

// Cuts an unfinished last record back to the line feed before it. Called
// under the writers' lock, where an unfinished tail can only be a dead
// writer's. True when the log now ends at a line end (or is empty); false
// when the file cannot be read or cut (then the record is only started on a
// line of its own).
bool CutUnfinishedTail(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  off_t end = st.st_size;
  char block[4096];
  while (end > 0) {
    const off_t from = end > static_cast<off_t>(sizeof block) ? end - sizeof block : 0;
    const ssize_t n = pread(fd, block, static_cast<size_t>(end - from), from);
    if (n != end - from) return false;
    for (ssize_t i = n; i > 0; --i) {
      if (block[i - 1] == '\n') return ftruncate(fd, from + i) == 0;
    }
    end = from;
  }
  return ftruncate(fd, 0) == 0;
}

// Takes back the first n bytes of a record that did not fit (a full disk, a
// file size limit), when nothing was appended after them.
void TakeBack(int fd, ssize_t n) {
  const off_t end = lseek(fd, 0, SEEK_CUR);  // with O_APPEND, just past our bytes
  struct stat st {};
  if (n > 0 && end >= n && fstat(fd, &st) == 0 && st.st_size == end) (void)!ftruncate(fd, end - n);
}

}  // namespace

bool ReportEvent(std::string_view source, uint16_t type, uint16_t category, uint32_t eventId,
                 const std::string_view* strings, size_t count) {
  std::string line;
  line.reserve(160);
  line.append("\n{\"time\":\"").append(Timestamp());  // the line feed written only when needed
  line.append("\",\"pid\":").append(std::to_string(getpid()));
  line.append(",\"source\":");
  AppendEscaped(&line, source, kMaxSourceBytes);
  line.append(",\"type\":").append(std::to_string(type));
  line.append(",\"category\":").append(std::to_string(category));
  line.append(",\"id\":").append(std::to_string(eventId));
  line.append(",\"strings\":[");
  if (count > kMaxStrings) count = kMaxStrings;
  for (size_t i = 0; i < count; ++i) {
    if (i) line.push_back(',');
    AppendEscaped(&line, strings ? strings[i] : std::string_view(), kMaxStringBytes);
  }
  line.append("]}\n");

  const char* env = std::getenv("KESTRUM_EVENT_LOG");
  std::string path = (env && *env) ? env : "/var/log/kestrum/events.log";
  int fd = OpenLog(path);
  if (fd < 0) return FailWithErrno(errno);
  // Every record starts on a line of its own, whatever an earlier writer left:
  // the unfinished record of a writer killed mid-write is cut away.
  // Writers take turns for the look at the end and the write (a record being
  // written by another process would look unfinished), and so a record that
  // does not fit can be taken back without touching another's.
  // When the end cannot be read, or an unfinished record there cannot be cut
  // (or may be another writer's, without the lock), the record starts with a
  // line feed of its own: at worst an empty line, never a record glued to
  // another's remains.
  const bool locked = flock(fd, LOCK_EX) == 0;
  const LogEnd end = ReadLogEnd(fd);
  const bool atLineEnd =
      end == LogEnd::kLineEnd || (end == LogEnd::kMidRecord && locked && CutUnfinishedTail(fd));
  const size_t from = atLineEnd ? 1 : 0;
  const size_t size = line.size() - from;
  ssize_t n = write(fd, line.data() + from, size);
  int writeErrno = errno;
  if (locked && n >= 0 && static_cast<size_t>(n) != size) TakeBack(fd, n);
  close(fd);  // and with it the lock
  if (n < 0) return FailWithErrno(writeErrno);
  if (static_cast<size_t>(n) != size) return FailWithErrno(ENOSPC);

  const char* mirror = std::getenv("KESTRUM_EVENT_SYSLOG");
  if (!mirror || std::strcmp(mirror, "0") != 0) {
    int saved = errno;
    int priority = type == kEventError ? LOG_ERR : type == kEventWarning ? LOG_WARNING : LOG_INFO;
    line.pop_back();  // the line feed
    syslog(LOG_USER | priority, "%s", line.c_str() + 1);
    errno = saved;
  }
  return true;
}

bool ReportEvent(std::string_view source, uint16_t type, uint16_t category, uint32_t eventId,
                 std::initializer_list<std::string_view> strings) {
  return ReportEvent(source, type, category, eventId, strings.begin(), strings.size());
}

}  // namespace ksp
