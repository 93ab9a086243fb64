// Dictionary files: formats, loading, saving, releasing and cleansing.
#include "bayes/dictionary_files.h"

#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "bayes/console.h"
#include "bayes/helpers.h"
#include "bayes/settings.h"
#include "ks/eventlog.h"
#include "ks/file_helpers.h"
#include "ks/text.h"
#include "ksp/error.h"
#include "ksp/files.h"
#include "ksp/replace.h"
#include "util.h"

namespace bayes {
namespace {

using Clock = std::chrono::steady_clock;

// Column n (from 1) of a tab-separated line, by the field rule of the system's
// text helpers: past the last column the last one; a line without a tab has
// only column 1. Sets *found to false when the column does not exist.
std::string_view TabColumn(std::string_view line, int n, bool* found) {
  *found = true;
  size_t start = 0;
  for (int i = 1;; ++i) {
    const size_t tab = line.find('\t', start);
    if (i == n || tab == std::string_view::npos) {
      if (i < n && i == 1) {
        *found = false;
        return std::string_view();
      }
      return line.substr(start,
                         tab == std::string_view::npos ? std::string_view::npos : tab - start);
    }
    start = tab + 1;
  }
}

void DropLineFeed(char* line) {
  const size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
}

// A count column of the header line: a decimal number (blanks and a sign
// before it, blanks after it).
bool IsCountColumn(std::string_view col) {
  size_t i = 0;
  while (i < col.size() && col[i] == ' ') ++i;
  if (i < col.size() && (col[i] == '-' || col[i] == '+')) ++i;
  const size_t digits = i;
  while (i < col.size() && col[i] >= '0' && col[i] <= '9') ++i;
  if (i == digits) return false;
  while (i < col.size() && (col[i] == ' ' || col[i] == '\r')) ++i;
  return i == col.size();
}

// Reads a text dictionary in lines of at most 1023 bytes (a longer line comes
// in pieces), as the text-mode runtime delivered them to the first readers of
// the format: a Ctrl-Z ends the file. The stream itself gives every byte, so
// the reader also learns whether anything follows the Ctrl-Z.
struct LineReader {
  FILE* f;
  bool ended = false;   // a Ctrl-Z was met
  bool beyond = false;  // and bytes follow it
  // The next piece into line (NUL-terminated, line feed kept); false at the end.
  bool Next(char (&line)[1024]) {
    if (ended) return false;
    size_t n = 0;
    flockfile(f);
    int c = EOF;
    while (n < sizeof line - 1 && (c = getc_unlocked(f)) != EOF) {
      if (c == 0x1A) {
        ended = true;
        beyond = getc_unlocked(f) != EOF;
        break;
      }
      line[n++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    funlockfile(f);
    line[n] = '\0';
    return n > 0 || ended;
  }
};

void PrintTableFull() {
  ConsolePrintf("Dictionary table full: %ld tokens loaded, the rest of the file was skipped\n",
                static_cast<long>(kDictionarySlots));
}

// UTF-8 text of the XML document into Windows-1252 bytes, at most maxBytes of
// them; false when it does not fit.
bool Utf8ToAnsi(const char* s, std::string* out, size_t maxBytes) {
  out->clear();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != '\0') {
    uint32_t cp;
    int extra;
    if (*p < 0x80) {
      cp = *p;
      extra = 0;
    } else if ((*p & 0xE0) == 0xC0) {
      cp = *p & 0x1F;
      extra = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      cp = *p & 0x0F;
      extra = 2;
    } else if ((*p & 0xF8) == 0xF0) {
      cp = *p & 0x07;
      extra = 3;
    } else {
      cp = 0xFFFD;
      extra = 0;
    }
    ++p;
    for (int i = 0; i < extra; ++i) {
      if ((*p & 0xC0) != 0x80) {
        cp = 0xFFFD;
        break;
      }
      cp = (cp << 6) | (*p & 0x3F);
      ++p;
    }
    int b = AnsiByteForCodePoint(cp);
    if (b < 0) b = '?';
    if (out->size() >= maxBytes) return false;
    out->push_back(static_cast<char>(b));
  }
  return true;
}

void AppendUtf8(std::string* out, unsigned char b) {
  const uint32_t cp = CodePointForAnsiByte(b);
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

struct StringWriter : pugi::xml_writer {
  std::string* out;
  explicit StringWriter(std::string* o) : out(o) {}
  void write(const void* data, size_t size) override {
    out->append(static_cast<const char*>(data), size);
  }
};

void PrintParseError(const pugi::xml_parse_result& r, const char* data, size_t size) {
  long line = 1;
  long column = 1;
  const size_t end =
      r.offset > 0 && static_cast<size_t>(r.offset) <= size ? static_cast<size_t>(r.offset) : 0;
  for (size_t i = 0; i < end; ++i) {
    if (data[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  ConsoleWrite("Error:\n");
  ConsolePrintf("Code = 0x%x\n", static_cast<unsigned>(r.status));
  ConsolePrintf("Source = Line : %ld; Char : %ld\n", line, column);
  ConsolePrintf("Error Description = %s\n", r.description());
}

void PrintComError(unsigned long code, const char* meaning) {
  ConsoleWrite("Error:\n");
  ConsolePrintf("Code = %08lx\n", code);
  ConsolePrintf("Code meaning = %s\n", meaning);
  ConsolePrintf("Source = %s\n", "");
  ConsolePrintf("Error Description = %s\n", "");
}

// Reads a whole file; false with an error status for pugixml's texts.
bool ReadWholeFile(const char* path, std::string* data, pugi::xml_parse_status* status) {
  ksp::fs::Stream stream(ksp::fs::OpenStream(path, "rb"));
  if (!stream) {
    *status = pugi::status_file_not_found;
    return false;
  }
  FILE* f = stream.get();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (data->size() + n > kMaxXmlDictionaryBytes) {
      *status = pugi::status_out_of_memory;
      return false;
    }
    data->append(buf, n);
  }
  const bool failed = std::ferror(f) != 0;
  if (failed) {
    *status = pugi::status_io_error;
    return false;
  }
  return true;
}

constexpr unsigned kParseOptions = pugi::parse_default;  // no DOCTYPE, no entity but the five

bool SameNoCase(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && detail::StartsWithNoCase(a.data(), b, a.size());
}

// The encoding named by the XML declaration at the start of the data, or an
// empty view when there is none (the parser then goes by the byte order mark,
// UTF-8 without one).
std::string_view DeclaredEncoding(const char* data, size_t size) {
  const std::string_view text(data, std::min<size_t>(size, 1024));
  if (text.size() < 6 || text.substr(0, 5) != "<?xml" ||
      std::strchr(" \t\r\n", text[5]) == nullptr) {
    return {};
  }
  const std::string_view decl = text.substr(0, text.find("?>"));
  size_t p = decl.find("encoding");
  if (p == std::string_view::npos) return {};
  p += 8;
  while (p < decl.size() && std::strchr(" \t\r\n", decl[p]) != nullptr) ++p;
  if (p >= decl.size() || decl[p] != '=') return {};
  ++p;
  while (p < decl.size() && std::strchr(" \t\r\n", decl[p]) != nullptr) ++p;
  if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return {};
  const char quote = decl[p++];
  const size_t end = decl.find(quote, p);
  if (end == std::string_view::npos) return {};
  return decl.substr(p, end - p);
}

// Parses a dictionary document. The file is read in the encoding its
// declaration names: UTF-8 (also without a declaration), UTF-16 with a byte
// order mark, or the 8-bit Western encodings, which are read as Windows-1252 so
// that every byte comes back as the token byte it was. Any other encoding is
// refused: reading it as UTF-8 would change the tokens silently.
bool ParseDictionaryDocument(pugi::xml_document* doc, const char* data, size_t size) {
  const std::string_view declared = DeclaredEncoding(data, size);
  std::string converted;
  const char* text = data;
  size_t length = size;
  pugi::xml_encoding encoding = pugi::encoding_auto;
  if (!declared.empty()) {
    if (SameNoCase(declared, "UTF-8") || SameNoCase(declared, "UTF8") ||
        SameNoCase(declared, "US-ASCII") || SameNoCase(declared, "ASCII")) {
      encoding = pugi::encoding_utf8;
    } else if (SameNoCase(declared, "windows-1252") || SameNoCase(declared, "cp1252") ||
               SameNoCase(declared, "x-cp1252") || SameNoCase(declared, "ISO-8859-1") ||
               SameNoCase(declared, "ISO8859-1") || SameNoCase(declared, "ISO_8859-1") ||
               SameNoCase(declared, "latin1") || SameNoCase(declared, "l1")) {
      converted.reserve(size + size / 8);
      for (size_t i = 0; i < size; ++i) AppendUtf8(&converted, static_cast<unsigned char>(data[i]));
      text = converted.data();
      length = converted.size();
      encoding = pugi::encoding_utf8;
    } else {
      ConsoleWrite("Error:\n");
      ConsolePrintf("Error Description = The dictionary's encoding \"%s\" is not supported\n",
                    std::string(declared.substr(0, 64)).c_str());
      return false;
    }
  }
  const pugi::xml_parse_result r = doc->load_buffer(text, length, kParseOptions, encoding);
  if (!r) {
    PrintParseError(r, text, length);
    return false;
  }
  return true;
}

// Loads the document of path; an empty node after printing the error. *missing
// tells a file that does not exist (a new dictionary) from one that failed.
pugi::xml_node LoadXmlDocument(pugi::xml_document* doc, const char* path, bool* missing) {
  *missing = false;
  if (doc == nullptr) {
    PrintComError(0x80004003ul, "Invalid pointer");
    return pugi::xml_node();
  }
  std::string data;
  pugi::xml_parse_status status = pugi::status_ok;
  if (path == nullptr || path[0] == '\0' || !ReadWholeFile(path, &data, &status)) {
    if (status == pugi::status_ok) status = pugi::status_file_not_found;
    const uint32_t error = ksp::GetLastError();
    *missing = status == pugi::status_file_not_found &&
               (path == nullptr || path[0] == '\0' || error == 2 || error == 3);
    pugi::xml_parse_result r;
    r.status = status;
    r.offset = 0;
    PrintParseError(r, "", 0);
    return pugi::xml_node();
  }
  try {
    if (!ParseDictionaryDocument(doc, data.data(), data.size())) {
      ksp::SetLastError(ksp::err::kInvalidData);
      return pugi::xml_node();
    }
  } catch (...) {
    ConsoleWrite("Error: Unknown Error\n");
    return pugi::xml_node();
  }
  return doc->document_element();
}

// True, after saying so, when the dictionary must not be saved: its file is
// there but did not load whole, and writing what is in memory over it would
// lose the rest.
bool SaveRefused(const BayesDictionary& dict) {
  if (!dict.loadFailed) return false;
  ConsolePrintf("Dictionary not saved: %s could not be loaded whole and is left as it is\n",
                dict.path);
  return true;
}

// Reads ENTRIES and its E elements into the (reset) dictionary.
int LoadEntries(BayesDictionary& dict, pugi::xml_document& doc) {
  try {
    const pugi::xml_node entries = doc.select_node("//ELEMENTS/ENTRIES").node();
    if (!entries) {
      ConsoleWrite("Error:\n");
      ConsoleWrite("Error Description = The dictionary has no ELEMENTS/ENTRIES element\n");
      return 0;
    }
    dict.hamMessages = detail::Atol32(entries.attribute("W").value());
    dict.spamMessages = detail::Atol32(entries.attribute("B").value());
    const pugi::xpath_node_set nodes = doc.select_nodes("//ELEMENTS/ENTRIES//E");
    std::string token;
    std::string dots;
    for (const pugi::xpath_node& xn : nodes) {
      const pugi::xml_node e = xn.node();
      const int32_t b = detail::Atol32(e.attribute("B").value());
      const int32_t w = detail::Atol32(e.attribute("W").value());
      if (static_cast<int64_t>(b) + w < 3) continue;
      // A token that does not fit 30 bytes in the ANSI code page is skipped.
      if (!Utf8ToAnsi(e.text().get(), &token, kMaxBagToken)) continue;
      if (token.size() <= 2 || std::memchr(token.data(), '\0', token.size()) != nullptr) continue;
      if (AddLoadedToken(dict, token.data(), token.size(), w, b) == 0) {
        ConsoleWrite(dots);
        dots.clear();
        PrintTableFull();
        dict.loadFailed = dict.loadFailedReadable = true;  // the rest is not in memory
        break;
      }
      dots.push_back('.');
      if (dots.size() >= 4096) {
        ConsoleWrite(dots);
        dots.clear();
      }
    }
    ConsoleWrite(dots);
  } catch (const std::exception&) {
    ConsoleWrite("Error: Unknown Error\n");
    return 0;
  }
  return 1;
}

bool HasByte(const char* text, unsigned char lo, unsigned char hi) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p >= lo && *p <= hi) return true;
  }
  return false;
}

}  // namespace

DictionaryKind KindOfPath(const char* path) {
  if (path == nullptr) return DictionaryKind::kText;
  if (FindNoCase(path, ".XML", -1, -1) != nullptr) return DictionaryKind::kXml;
  if (FindNoCase(path, "HTTP://", -1, -1) != nullptr) return DictionaryKind::kRemote;
  return DictionaryKind::kText;
}

int LoadDictionary(BayesDictionary& dict, const char* path) {
  ConsoleWrite("Loading Dictionary...\n");
  const size_t n = path != nullptr ? std::strlen(path) : 0;
  if (n >= sizeof dict.path) {
    ConsolePrintf("Error: the dictionary path is too long (%lu characters)\n",
                  static_cast<unsigned long>(n));
    dict.path[0] = '\0';
  } else if (path != dict.path) {
    std::memcpy(dict.path, path != nullptr ? path : "", n + 1);
  }
  LoadDictionaryFile(dict);
  ConsoleWrite("Dictionary Loaded.\n");
  dict.loaded.store(1);
  return 1;
}

int UnloadDictionary(BayesDictionary& dict) {
  dict.loaded.store(0);
  return ReleaseDictionary(dict);
}

int LoadDictionaryFile(BayesDictionary& dict) {
  ResetDictionaryHeader(dict);
  switch (KindOfPath(dict.path)) {
    case DictionaryKind::kXml:
      LoadDictionaryXml(dict);
      break;
    case DictionaryKind::kRemote:
      OpenRemoteDictionary(dict);
      break;
    case DictionaryKind::kText:
      LoadDictionaryText(dict);
      break;
  }
  if (dict.loadFailed) {
    // The console reaches no operator inside the mail transfer agent. A file
    // that was read but is not (whole) in the format has no error of its own.
    if (dict.loadFailedReadable) ksp::SetLastError(ksp::err::kInvalidData);
    const std::string text = std::string("The spam filter's dictionary ") + dict.path +
                             " could not be loaded whole: messages are scored without what it "
                             "holds, and it is not saved over until it loads.";
    ReportToEventLog(kEventTypeError, kEventSource, "", kEventIdGeneral, text.c_str());
  }
  return 1;
}

int LoadDictionaryText(BayesDictionary& dict) {
  FILE* f = nullptr;
  // Read to the last byte: the loader itself finds a Ctrl-Z that ends the
  // file, and whether anything follows it.
  if (dict.path[0] != '\0') f = ksp::fs::OpenStream(dict.path, "r", ksp::fs::CtrlZ::kIsData);
  if (f == nullptr) {
    // A file that is not there starts a new dictionary; one that is there but
    // cannot be opened must not be saved over.
    const uint32_t error = ksp::GetLastError();
    if (dict.path[0] != '\0' && error != 2 && error != 3) dict.loadFailed = true;
    ConsoleWrite("\nLoading Dictionary Failed.\n");
    return 0;
  }
  ksp::fs::Stream stream(f);
  const int r = LoadDictionaryTextStream(dict, f);
  const bool readError = std::ferror(f) != 0;
  stream.Close();
  if (readError) {
    dict.loadFailed = true;
    ConsolePrintf("Error: Could not read the dictionary %s\n", dict.path);
    return 0;
  }
  return r;
}

int LoadDictionaryTextStream(BayesDictionary& dict, FILE* f) {
  const Clock::time_point start = Clock::now();
  char line[1024];
  LineReader reader{f};
  if (!reader.Next(line) || (line[0] == '\0' && reader.ended)) {
    dict.spamMessages = 0;
    dict.hamMessages = 0;
    if (reader.beyond) {
      dict.loadFailed = true;
      dict.loadFailedReadable = true;
      ConsoleWrite("\nLoading Dictionary Failed: data follows the end-of-file mark.\n");
      return 0;
    }
    ConsoleWrite("\nEmpty dictionary loaded\n");
    return 1;
  }
  DropLineFeed(line);
  bool found = false;
  bool header = true;
  std::string_view col = TabColumn(line, 2, &found);
  header = found && IsCountColumn(col);
  dict.spamMessages = found ? detail::Atol32(std::string(col).c_str()) : 0;
  col = TabColumn(line, 3, &found);
  header = header && found && IsCountColumn(col);
  dict.hamMessages = found ? detail::Atol32(std::string(col).c_str()) : 0;
  if (!header) {
    // Not a dictionary in this format (another encoding, another file): an
    // empty dictionary stands in, and the file is never saved over.
    dict.spamMessages = 0;
    dict.hamMessages = 0;
    dict.loadFailed = true;
    dict.loadFailedReadable = true;
    ConsoleWrite("\nLoading Dictionary Failed: the first line is not a dictionary header.\n");
    return 0;
  }

  char number[1024];
  bool cutShort = false;
  while (reader.Next(line)) {
    // Every line a save writes ends with its line break. A last line without
    // one that is not a whole token line was cut short: the file is not all
    // there, and is not saved over.
    const size_t n = std::strlen(line);
    const bool unterminated = n > 0 && line[n - 1] != '\n' && (reader.ended || std::feof(f) != 0);
    DropLineFeed(line);
    const std::string_view text(line);
    // A line needs its three columns; a shorter one would take counts that are not its own.
    const size_t tab1 = text.find('\t');
    const size_t tab2 = tab1 == std::string_view::npos ? tab1 : text.find('\t', tab1 + 1);
    if (unterminated &&
        (tab2 == std::string_view::npos || !IsCountColumn(text.substr(tab1 + 1, tab2 - tab1 - 1)) ||
         !IsCountColumn(text.substr(tab2 + 1)))) {
      cutShort = true;
      break;
    }
    if (tab1 == std::string_view::npos) continue;
    if (tab2 == std::string_view::npos) continue;
    // The token column is read into 64 bytes: a longer token reads as empty.
    if (tab1 == 0 || tab1 >= 64) continue;
    const size_t tab3 = text.find('\t', tab2 + 1);
    const std::string_view spam = text.substr(tab1 + 1, tab2 - tab1 - 1);
    const std::string_view ham = text.substr(
        tab2 + 1, tab3 == std::string_view::npos ? std::string_view::npos : tab3 - tab2 - 1);
    std::memcpy(number, spam.data(), spam.size());
    number[spam.size()] = '\0';
    const int32_t spamCount = detail::Atol32(number);
    std::memcpy(number, ham.data(), ham.size());
    number[ham.size()] = '\0';
    const int32_t hamCount = detail::Atol32(number);
    if (AddLoadedToken(dict, line, tab1, hamCount, spamCount) == 0) {
      PrintTableFull();
      dict.loadFailed = dict.loadFailedReadable = true;  // the rest is not in memory
      break;
    }
  }
  if (cutShort) {
    dict.loadFailed = true;
    dict.loadFailedReadable = true;
    ConsoleWrite("\nLoading Dictionary Failed: its last line is cut short.\n");
  }
  if (reader.beyond) {
    // Readers of this file have always stopped at the mark; what follows it
    // is not loaded, and the file is not saved over.
    dict.loadFailed = true;
    dict.loadFailedReadable = true;
    ConsoleWrite("\nData after the end-of-file mark was not loaded.\n");
  }
  ConsoleWrite("\nDictionary Load Status:\n");
  ConsolePrintf("Time Taken: %ld milliseconds\n", detail::ElapsedMs(start));
  ConsolePrintf("Dictionary Size: %ld tokens\n\n", static_cast<long>(dict.usedSlots));
  return 1;
}

int LoadDictionaryXml(BayesDictionary& dict) {
  ConsoleWrite("Loading Dictionary..\n");
  std::unique_ptr<pugi::xml_document> doc = CreateXmlDocument("Unable to load MSXML Library");
  dict.wordsPerToken.store(1);
  dict.phraseWords.store(0);
  bool missing = false;
  const pugi::xml_node root = LoadXmlDocument(doc.get(), dict.path, &missing);
  if (!root) {
    if (!missing) dict.loadFailed = true;
    return 0;
  }
  // A document without ENTRIES leaves the dictionary empty.
  if (LoadEntries(dict, *doc) == 0) {
    dict.loadFailed = dict.loadFailedReadable = true;
    return 0;
  }
  ConsolePrintf("\nLoading Dictionary Completed. (%ld)\n", static_cast<long>(dict.usedSlots));
  return 1;
}

int LoadDictionaryXmlBuffer(BayesDictionary& dict, const void* data, size_t size) {
  pugi::xml_document doc;
  if (!ParseDictionaryDocument(&doc, static_cast<const char*>(data), size)) return 0;
  return LoadEntries(dict, doc);
}

pugi::xml_node LoadXmlFile(pugi::xml_document* doc, const char* path) {
  bool missing = false;
  return LoadXmlDocument(doc, path, &missing);
}

pugi::xml_node CreateRootElement(pugi::xml_document* doc) {
  if (doc == nullptr) return pugi::xml_node();
  return doc->append_child("ELEMENTS");
}

pugi::xml_node AppendXmlElement(pugi::xml_document* doc, pugi::xml_node parent, const char* name,
                                const char* attr1, const char* value1, const char* attr2,
                                const char* value2, const char* text) {
  if (doc == nullptr || !parent || name == nullptr) {
    ConsoleWrite("Unknown error!");
    return pugi::xml_node();
  }
  pugi::xml_node e = parent.append_child(name);
  bool ok = static_cast<bool>(e);
  if (ok && attr1 != nullptr) ok = e.append_attribute(attr1).set_value(value1 ? value1 : "");
  if (ok && attr2 != nullptr) ok = e.append_attribute(attr2).set_value(value2 ? value2 : "");
  if (ok && text != nullptr) ok = e.append_child(pugi::node_pcdata).set_value(text);
  if (!ok) {
    ConsoleWrite("Unknown error!");
    return pugi::xml_node();
  }
  return e;
}

bool ReplaceFileContents(const char* path, const std::string& data) {
  if (path == nullptr || path[0] == '\0') {
    ConsoleWrite("Error: Could not save the dictionary: no file name\n");
    return false;
  }
  // A dictionary that is replaced keeps its permissions; one reached through
  // a symbolic link is written at the link's target.
  if (!ksp::fs::ReplaceFileContents(path, data)) {
    const uint32_t error = ksp::GetLastError();
    const char* msg = ksp::ErrorMessage(error);
    ConsolePrintf("Error: Could not save the dictionary %s (error %lu: %s)\n", path,
                  static_cast<unsigned long>(error), msg ? msg : "");
    // The console reaches no operator inside the mail transfer agent: what
    // was trained since the last save is only in memory.
    const std::string text = std::string("The spam filter's dictionary ") + path +
                             " could not be saved: the file keeps its earlier contents.";
    ksp::SetLastError(error);
    ReportToEventLog(kEventTypeError, kEventSource, "", kEventIdGeneral, text.c_str());
    return false;
  }
  // A save killed before its move left its temporary file beside the
  // dictionary: the next save removes it.
  ksp::fs::RemoveAbandonedReplacements(path);
  return true;
}

std::string FormatDictionaryText(const BayesDictionary& dict, long* skipped) {
  std::string out;
  out.reserve(static_cast<size_t>(dict.usedSlots) * 24 + 64);
  char buf[160];
  int n = std::snprintf(buf, sizeof buf, "Token\t%ld\t%ld\r\n",
                        static_cast<long>(dict.spamMessages), static_cast<long>(dict.hamMessages));
  out.append(buf, static_cast<size_t>(n));
  long skip = 0;
  for (int32_t i = 0; i < dict.usedSlots; ++i) {
    const DictionaryEntry& e = dict.slots[i];
    if (!e.inUse || e.token == nullptr) continue;
    // A tab or line feed would split the line; Ctrl-Z ends a text-mode file.
    if (std::strpbrk(e.token, "\t\n\x1a") != nullptr) {
      ++skip;
      continue;
    }
    out += e.token;
    n = std::snprintf(buf, sizeof buf, "\t%ld\t%ld\r\n", static_cast<long>(e.spamCount),
                      static_cast<long>(e.hamCount));
    out.append(buf, static_cast<size_t>(n));
  }
  if (skipped != nullptr) *skipped = skip;
  return out;
}

bool FormatDictionaryXml(const BayesDictionary& dict, std::string* out, long* skipped) {
  std::unique_ptr<pugi::xml_document> doc = CreateXmlDocument("Unable to load MSXML Library");
  const pugi::xml_node root = CreateRootElement(doc.get());
  if (!doc || !root) return false;
  char w[24], b[24];
  std::snprintf(w, sizeof w, "%ld", static_cast<long>(dict.hamMessages));
  std::snprintf(b, sizeof b, "%ld", static_cast<long>(dict.spamMessages));
  AppendXmlElement(doc.get(), root, "ENTRIES", "W", w, "B", b, nullptr);
  long skip = 0;
  try {
    const pugi::xml_node entries = doc->select_node("//ELEMENTS//ENTRIES").node();
    std::string text;
    for (int32_t i = 0; i < dict.usedSlots; ++i) {
      const DictionaryEntry& e = dict.slots[i];
      if (!e.inUse || e.token == nullptr || std::strlen(e.token) <= 2) continue;
      // XML 1.0 cannot carry control characters but TAB: such a token would
      // make the whole file unloadable. A token of white space alone would
      // be read back as no text at all.
      if (HasByte(e.token, 0x01, 0x08) || HasByte(e.token, 0x0A, 0x1F) ||
          std::strspn(e.token, " \t") == std::strlen(e.token)) {
        ++skip;
        continue;
      }
      text.clear();
      for (const char* p = e.token; *p; ++p) AppendUtf8(&text, static_cast<unsigned char>(*p));
      std::snprintf(w, sizeof w, "%ld", static_cast<long>(e.hamCount));
      std::snprintf(b, sizeof b, "%ld", static_cast<long>(e.spamCount));
      AppendXmlElement(doc.get(), entries, "E", "W", w, "B", b, text.c_str());
    }
    out->clear();
    StringWriter writer(out);
    doc->save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  } catch (const std::exception&) {
    ConsoleWrite("Error: Unknown Error\n");
    return false;
  }
  if (skipped != nullptr) *skipped = skip;
  return true;
}

namespace {

// The saves by kind; true when the file now holds the dictionary.
bool SaveTextFile(BayesDictionary& dict) {
  if (SaveRefused(dict)) return false;
  long skipped = 0;
  const std::string data = FormatDictionaryText(dict, &skipped);
  if (skipped > 0) {
    ConsolePrintf("Skipped %ld tokens that a text dictionary cannot hold\n", skipped);
  }
  return ReplaceFileContents(dict.path, data);
}

bool SaveXmlFile(BayesDictionary& dict, int* result) {
  *result = 0;
  if (SaveRefused(dict)) return false;
  std::string data;
  long skipped = 0;
  if (!FormatDictionaryXml(dict, &data, &skipped)) {
    ConsoleWrite("XML Lib error or COM not Init\n");
    return false;
  }
  if (skipped > 0) ConsolePrintf("Skipped %ld tokens that XML cannot carry\n", skipped);
  *result = 1;
  return ReplaceFileContents(dict.path, data);
}

// The remote stub saves nothing, as it loads nothing.
bool SaveDictionaryFile(BayesDictionary& dict) {
  int result = 0;
  switch (KindOfPath(dict.path)) {
    case DictionaryKind::kXml:
      return SaveXmlFile(dict, &result);
    case DictionaryKind::kRemote:
      CloseRemoteDictionary(dict);
      return true;
    case DictionaryKind::kText:
      return SaveTextFile(dict);
  }
  return false;
}

}  // namespace

int SaveDictionary(BayesDictionary& dict) {
  SaveDictionaryFile(dict);
  return 1;
}

int SaveDictionaryText(BayesDictionary& dict) {
  SaveTextFile(dict);
  return 1;
}

int SaveDictionaryXml(BayesDictionary& dict) {
  int result = 0;
  SaveXmlFile(dict, &result);
  return result;
}

int ReleaseDictionary(BayesDictionary& dict) {
  if (Engine().trainingMode.load() == 1) {
    ConsoleWrite("Saving Dictionary...\n");
    // Said only of a save that happened; a failed one has said why.
    if (SaveDictionaryFile(dict)) ConsoleWrite("Dictionary Saved.\n");
  }
  ConsoleWrite("Releasing Dictionary...\n");
  for (int32_t i = 0; i < dict.usedSlots && i < kDictionarySlots; ++i)
    dict.slots[i].token = nullptr;
  FreeTokenIndex(dict);
  dict.texts.Clear();
  ConsoleWrite("Dictionary Released.\n");
  return 1;
}

int CleanseDictionary(BayesDictionary& dict) {
  if (dict.cleanseCount >= kCleanseLimit) return 1;
  ConsoleWrite("Clensing Dictionary\n");
  ++dict.cleanseCount;
  PurgeDictionary(dict);
  SaveDictionary(dict);
  ReleaseDictionary(dict);
  // The reload must not reset the count: with nothing to purge, every further
  // token would otherwise cleanse (and reload the whole table) again.
  const int32_t count = dict.cleanseCount;
  const int loaded = dict.loaded.load();
  const std::string path = dict.path;
  LoadDictionary(dict, path.c_str());
  dict.cleanseCount = count;
  dict.loaded.store(loaded);
  return 1;
}

int OpenRemoteDictionary(BayesDictionary& /*dict*/) {
  ConsoleWrite(
      "Initiating Shared Dictionary Service with Remote Kestrum Content Analysis Service\n");
  ConsoleWrite("Opened Session Kestrum Content Analysis Service\n");
  return 0;
}

int CloseRemoteDictionary(BayesDictionary& /*dict*/) {
  ConsoleWrite("Closing Session Kestrum Content Analysis Service\n");
  ConsoleWrite("Closed Session Kestrum Content Analysis Service\n");
  return 0;
}

}  // namespace bayes
