// Dictionary files: formats, loading, saving, releasing and cleansing.
#include "bayes/dictionary_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "bayes/console.h"
#include "bayes/helpers.h"
#include "bayes/settings.h"
#include "ks/file_helpers.h"
#include "ks/text.h"
#include "ksp/error.h"
#include "ksp/files.h"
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
      return line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    }
    start = tab + 1;
  }
}

void DropLineFeed(char* line) {
  const size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
}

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
  const size_t end = r.offset > 0 && static_cast<size_t>(r.offset) <= size ? static_cast<size_t>(r.offset) : 0;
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
  FILE* f = ksp::fs::OpenStream(path, "rb");
  if (f == nullptr) {
    *status = pugi::status_file_not_found;
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (data->size() + n > kMaxXmlDictionaryBytes) {
      std::fclose(f);
      *status = pugi::status_out_of_memory;
      return false;
    }
    data->append(buf, n);
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    *status = pugi::status_io_error;
    return false;
  }
  return true;
}

constexpr unsigned kParseOptions = pugi::parse_default;  // no DOCTYPE, no entity but the five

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
  return 1;
}

int LoadDictionaryText(BayesDictionary& dict) {
  FILE* f = nullptr;
  if (dict.path[0] != '\0') OpenFileStream(&f, dict.path, "r");
  if (f == nullptr) {
    ConsoleWrite("\nLoading Dictionary Failed.\n");
    return 0;
  }
  const int r = LoadDictionaryTextStream(dict, f);
  std::fclose(f);
  return r;
}

int LoadDictionaryTextStream(BayesDictionary& dict, FILE* f) {
  const Clock::time_point start = Clock::now();
  char line[1024];
  if (std::fgets(line, sizeof line, f) == nullptr) {
    dict.spamMessages = 0;
    dict.hamMessages = 0;
    ConsoleWrite("\nEmpty dictionary loaded\n");
    return 1;
  }
  DropLineFeed(line);
  bool found = false;
  std::string_view col = TabColumn(line, 2, &found);
  dict.spamMessages = found ? detail::Atol32(std::string(col).c_str()) : 0;
  col = TabColumn(line, 3, &found);
  dict.hamMessages = found ? detail::Atol32(std::string(col).c_str()) : 0;

  char number[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    DropLineFeed(line);
    const std::string_view text(line);
    // A line needs its three columns; a shorter one would take counts that are not its own.
    const size_t tab1 = text.find('\t');
    if (tab1 == std::string_view::npos) continue;
    const size_t tab2 = text.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    // The token column is read into 64 bytes: a longer token reads as empty.
    if (tab1 == 0 || tab1 >= 64) continue;
    const size_t tab3 = text.find('\t', tab2 + 1);
    const std::string_view spam = text.substr(tab1 + 1, tab2 - tab1 - 1);
    const std::string_view ham =
        text.substr(tab2 + 1, tab3 == std::string_view::npos ? std::string_view::npos : tab3 - tab2 - 1);
    std::memcpy(number, spam.data(), spam.size());
    number[spam.size()] = '\0';
    const int32_t spamCount = detail::Atol32(number);
    std::memcpy(number, ham.data(), ham.size());
    number[ham.size()] = '\0';
    const int32_t hamCount = detail::Atol32(number);
    if (AddLoadedToken(dict, line, tab1, hamCount, spamCount) == 0) {
      PrintTableFull();
      break;
    }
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
  const pugi::xml_node root = LoadXmlFile(doc.get(), dict.path);
  if (!root) return 0;
  // A document without ENTRIES leaves the dictionary empty.
  if (LoadEntries(dict, *doc) == 0) return 0;
  ConsolePrintf("\nLoading Dictionary Completed. (%ld)\n", static_cast<long>(dict.usedSlots));
  return 1;
}

int LoadDictionaryXmlBuffer(BayesDictionary& dict, const void* data, size_t size) {
  pugi::xml_document doc;
  const pugi::xml_parse_result r = doc.load_buffer(data, size, kParseOptions, pugi::encoding_auto);
  if (!r) {
    PrintParseError(r, static_cast<const char*>(data), size);
    return 0;
  }
  return LoadEntries(dict, doc);
}

pugi::xml_node LoadXmlFile(pugi::xml_document* doc, const char* path) {
  if (doc == nullptr) {
    PrintComError(0x80004003ul, "Invalid pointer");
    return pugi::xml_node();
  }
  std::string data;
  pugi::xml_parse_status status = pugi::status_ok;
  if (path == nullptr || path[0] == '\0' || !ReadWholeFile(path, &data, &status)) {
    if (status == pugi::status_ok) status = pugi::status_file_not_found;
    pugi::xml_parse_result r;
    r.status = status;
    r.offset = 0;
    PrintParseError(r, "", 0);
    return pugi::xml_node();
  }
  try {
    const pugi::xml_parse_result r =
        doc->load_buffer(data.data(), data.size(), kParseOptions, pugi::encoding_auto);
    if (!r) {
      PrintParseError(r, data.data(), data.size());
      return pugi::xml_node();
    }
  } catch (...) {
    ConsoleWrite("Error: Unknown Error\n");
    return pugi::xml_node();
  }
  return doc->document_element();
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
  static std::atomic<unsigned> counter{0};
  const std::string temp = std::string(path) + "." + std::to_string(getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + ".tmp";
  uint32_t error = 0;
  {
    ksp::fs::File file = ksp::fs::CreateFile(temp, ksp::fs::kGenericWrite, ksp::fs::kCreateNew);
    if (!file) {
      error = ksp::GetLastError();
    } else {
      // A dictionary that is replaced keeps its permissions.
      std::string native;
      struct stat st;
      if (ksp::fs::ToNativePath(path, &native) && ::stat(native.c_str(), &st) == 0) {
        (void)::fchmod(file.fd(), st.st_mode & 07777);
      }
      if (!file.Write(data.data(), data.size()) || !file.Sync() || !file.Close()) {
        error = ksp::GetLastError();
      }
    }
  }
  if (error == 0 && !ksp::fs::MoveFile(temp, path, true)) error = ksp::GetLastError();
  if (error != 0) {
    ksp::fs::DeleteFile(temp);
    const char* msg = ksp::ErrorMessage(error);
    ConsolePrintf("Error: Could not save the dictionary %s (error %lu: %s)\n", path,
                  static_cast<unsigned long>(error), msg ? msg : "");
    return false;
  }
  return true;
}

std::string FormatDictionaryText(const BayesDictionary& dict, long* skipped) {
  std::string out;
  out.reserve(static_cast<size_t>(dict.usedSlots) * 24 + 64);
  char buf[160];
  int n = std::snprintf(buf, sizeof buf, "Token\t%ld\t%ld\r\n", static_cast<long>(dict.spamMessages),
                        static_cast<long>(dict.hamMessages));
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
      // XML 1.0 cannot carry control characters: such a token would make the
      // whole file unloadable.
      if (HasByte(e.token, 0x01, 0x1F)) {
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

int SaveDictionary(BayesDictionary& dict) {
  switch (KindOfPath(dict.path)) {
    case DictionaryKind::kXml:
      SaveDictionaryXml(dict);
      break;
    case DictionaryKind::kRemote:
      CloseRemoteDictionary(dict);
      break;
    case DictionaryKind::kText:
      SaveDictionaryText(dict);
      break;
  }
  return 1;
}

int SaveDictionaryText(BayesDictionary& dict) {
  long skipped = 0;
  const std::string data = FormatDictionaryText(dict, &skipped);
  if (skipped > 0) {
    ConsolePrintf("Skipped %ld tokens that a text dictionary cannot hold\n", skipped);
  }
  ReplaceFileContents(dict.path, data);
  return 1;
}

int SaveDictionaryXml(BayesDictionary& dict) {
  std::string data;
  long skipped = 0;
  if (!FormatDictionaryXml(dict, &data, &skipped)) {
    ConsoleWrite("XML Lib error or COM not Init\n");
    return 0;
  }
  if (skipped > 0) ConsolePrintf("Skipped %ld tokens that XML cannot carry\n", skipped);
  ReplaceFileContents(dict.path, data);
  return 1;
}

int ReleaseDictionary(BayesDictionary& dict) {
  if (Engine().trainingMode.load() == 1) {
    ConsoleWrite("Saving Dictionary...\n");
    SaveDictionary(dict);
    ConsoleWrite("Dictionary Saved.\n");
  }
  ConsoleWrite("Releasing Dictionary...\n");
  for (int32_t i = 0; i < dict.usedSlots && i < kDictionarySlots; ++i) dict.slots[i].token = nullptr;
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
