// ksreg: the registry editor for the shell, with the conventions of the
// Windows reg command.
//
//   ksreg query  KEY [/v NAME | /ve] [/s] [/show-secrets]
//   ksreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f]
//   ksreg delete KEY [/v NAME | /ve | /va] [/f]
//   ksreg export KEY FILE [/y]
//   ksreg import FILE
// each with /reg:32 or /reg:64 (the default: the path as written).
//
// The registry holds names and text in Windows-1252. On a UTF-8 terminal (the
// locale's character set) key paths, value names and text data are taken as
// UTF-8 and stored in Windows-1252, and printed back as UTF-8; a text that is
// not UTF-8 is taken as the bytes it is, and a character Windows-1252 cannot
// hold is refused. Otherwise bytes pass through unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "ks/case_fold.h"
#include "ks/hex.h"
#include "ksp/error.h"
#include "ksp/registry.h"
#include "regfile.h"

namespace {

using ksp::reg::Flavour;
using ksp::reg::Hive;
using ksp::reg::Key;
using ksreg::RootHive;

constexpr const char kSuccess[] = "The operation completed successfully.";
constexpr const char kNotFound[] =
    "ERROR: The system was unable to find the specified registry key or value.";

char Lower(char c) { return static_cast<char>(ks::AsciiLower(static_cast<unsigned char>(c))); }

std::string LowerAscii(std::string_view s) { return ks::AsciiToLower(s); }

struct Usage {};  // thrown for a command line that does not parse

// A text the registry's code page cannot hold.
struct Unstorable {
  std::string what;
};

bool g_utf8 = false;  // the terminal speaks UTF-8

// One UTF-8 sequence at s[*i]; false when s is not well-formed there.
bool DecodeUtf8(std::string_view s, size_t* i, char32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(*i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || *i + n > s.size()) return false;
  char32_t v = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(*i + k) & 0xC0) != 0x80) return false;
    v = v << 6 | (b(*i + k) & 0x3F);
  }
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  *i += n;
  *cp = v;
  return true;
}

// Text from the command line as the registry stores it.
std::string ToStored(const std::string& text, const char* what) {
  if (!g_utf8) return text;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    if (!DecodeUtf8(text, &i, &cp)) return text;  // not UTF-8: the bytes themselves
    uint8_t b = 0;
    if (!ksreg::ToWindows1252(cp, &b)) throw Unstorable{what};
    out.push_back(static_cast<char>(b));
  }
  return out;
}

// Stored text as the terminal shows it.
std::string ToShown(std::string_view stored) {
  if (!g_utf8) return std::string(stored);
  std::string out;
  for (char ch : stored) {
    const char32_t cp = ksreg::FromWindows1252(static_cast<uint8_t>(ch));
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

int Error(const std::string& text) {
  std::fprintf(stderr, "ERROR: %s\n", text.c_str());
  return 1;
}

int SyntaxError() {
  std::fprintf(stderr, "ERROR: Invalid syntax.\nType \"ksreg /?\" for usage.\n");
  return 1;
}

int RegistryError(uint32_t status) {
  if (status == ksp::err::kFileNotFound || status == ksp::err::kKeyDeleted) {
    std::fprintf(stderr, "%s\n", kNotFound);
    return 1;
  }
  return Error(ksp::ErrorMessage(status));
}

int Done() {
  std::printf("%s\n", kSuccess);
  return 0;
}

// Yes/No question on standard input; anything but an answer starting with Y is no.
bool Confirm(const std::string& question) {
  std::printf("%s (Yes/No)? ", question.c_str());
  std::fflush(stdout);
  std::string answer;
  if (!std::getline(std::cin, answer)) {
    std::printf("\n");
    return false;
  }
  return !answer.empty() && Lower(answer[0]) == 'y';
}

int Cancelled() {
  std::printf("The operation was canceled by the user.\n");
  return 1;
}

struct Options {
  std::string op;
  std::vector<std::string> positional;
  std::optional<std::string> valueName;  // /v NAME, or "" for /ve
  std::optional<std::string> type;
  std::optional<std::string> data;
  std::optional<std::string> separator;  // add /s: the REG_MULTI_SZ item separator
  bool allValues = false;                // delete /va
  bool force = false;
  bool recurse = false;
  bool overwrite = false;
  bool showSecrets = false;
  Flavour flavour = Flavour::k64;
};

bool IsSwitch(const std::string& a) { return a.size() > 1 && (a[0] == '/' || a[0] == '-'); }

Options ParseArgs(int argc, char** argv) {
  Options o;
  if (argc < 2) throw Usage();
  o.op = LowerAscii(argv[1]);
  bool flavourSet = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (!IsSwitch(a)) {
      o.positional.push_back(a);
      continue;
    }
    std::string s = LowerAscii(a.substr(1));
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw Usage();
      return argv[++i];
    };
    if (s == "v") {
      if (o.valueName) throw Usage();
      o.valueName = ToStored(next(), "the value name");
    } else if (s == "ve") {
      if (o.valueName) throw Usage();
      o.valueName = "";
    } else if (s == "va") {
      if (o.allValues) throw Usage();
      o.allValues = true;
    } else if (s == "t") {
      if (o.type) throw Usage();
      o.type = next();
    } else if (s == "d") {
      if (o.data) throw Usage();
      o.data = next();
    } else if (s == "f") {
      o.force = true;
    } else if (s == "s" && o.op == "add") {
      if (o.separator) throw Usage();
      o.separator = next();
    } else if (s == "s") {
      o.recurse = true;
    } else if (s == "y") {
      o.overwrite = true;
    } else if (s == "show-secrets") {
      o.showSecrets = true;
    } else if (s == "reg:32" || s == "reg:64") {
      if (flavourSet) throw Usage();
      flavourSet = true;
      o.flavour = s == "reg:32" ? Flavour::k32 : Flavour::k64;
    } else if (o.op == "export" || o.op == "import") {
      o.positional.push_back(a);  // a file name such as /tmp/settings.reg
    } else {
      throw Usage();
    }
  }
  return o;
}

// Which switches an operation accepts.
void Allow(const Options& o, bool value, bool typeData, bool force, bool recurse, bool overwrite,
           bool secrets) {
  if ((!value && o.valueName) || (!typeData && (o.type || o.data)) || (!force && o.force) ||
      (!recurse && o.recurse) || (!overwrite && o.overwrite) || (!secrets && o.showSecrets) ||
      (!typeData && o.separator) || (o.allValues && o.op != "delete") ||
      (o.allValues && o.valueName))
    throw Usage();
}

struct Target {
  RootHive root;
  Hive hive;
  std::string path;  // as written, below the root
};

Target ParseKey(const std::string& text) {
  Target t;
  if (!ksreg::SplitRootKey(text, &t.root, &t.path)) throw Usage();
  t.path = ToStored(t.path, "the key name");
  t.hive = t.root == RootHive::kLocalMachine ? Hive::kLocalMachine : Hive::kCurrentUser;
  return t;
}

std::string FullName(RootHive root, const std::string& path) {
  std::string s = ksreg::RootName(root);
  if (!path.empty()) s += "\\" + ToShown(path);
  return s;
}

// The product's secret values: database and login passwords, the key that
// codes stored passwords, and the remote administration credentials.
bool IsSecretValue(const std::string& name) {
  for (const char* secret : {"Password", "Encryption Key", "Credentials"}) {
    if (ks::Cp1252EqualNoCase(name, secret)) return true;
  }
  return false;
}

std::string FormatData(uint32_t type, const std::vector<uint8_t>& d) {
  static const char kHex[] = "0123456789ABCDEF";
  auto text = [&](size_t from) {
    std::string s;
    for (size_t i = from; i < d.size() && d[i]; ++i) s.push_back(static_cast<char>(d[i]));
    return s;
  };
  char buf[32];
  switch (type) {
    case ksp::reg::kSz:
    case ksp::reg::kExpandSz:
      return ToShown(text(0));
    case ksp::reg::kMultiSz: {
      std::string s;
      size_t i = 0;
      while (i < d.size() && d[i]) {
        std::string part = text(i);
        if (!s.empty()) s += "\\0";
        s += ToShown(part);
        i += part.size() + 1;
      }
      return s;
    }
    case ksp::reg::kDword:
      if (d.size() == 4) {
        uint32_t v = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint32_t>(d[3]) << 24;
        std::snprintf(buf, sizeof buf, "0x%" PRIx32, v);
        return buf;
      }
      break;
    case ksp::reg::kQword:
      if (d.size() == 8) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | d[static_cast<size_t>(i)];
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
        return buf;
      }
      break;
    default:
      break;
  }
  std::string s;
  for (uint8_t b : d) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

void PrintValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data,
                bool showSecrets) {
  bool textual = type == ksp::reg::kSz || type == ksp::reg::kExpandSz || type == ksp::reg::kMultiSz;
  std::string shown =
      (textual && !showSecrets && IsSecretValue(name)) ? "********" : FormatData(type, data);
  std::printf("    %s    %s    %s\n", name.empty() ? "(Default)" : ToShown(name).c_str(),
              ksreg::TypeName(type).c_str(), shown.c_str());
}

// Every value of the key in order: 0, or the status that ended the
// enumeration before its end (259 is the end, not a failure).
uint32_t AllValues(const Key& k, std::vector<ksreg::RegValue>* out) {
  out->clear();
  ksreg::RegValue v;
  uint32_t st;
  for (uint32_t i = 0; (st = k.EnumValue(i, &v.name, &v.type, &v.data)) == 0; ++i)
    out->push_back(v);
  return st == ksp::err::kNoMoreItems ? 0 : st;
}

// The value's name as stored (the case it was created with); false when the
// key has no such value or its values cannot be read.
bool StoredName(const Key& k, const std::string& name, std::string* stored) {
  std::vector<ksreg::RegValue> values;
  if (AllValues(k, &values) != 0) return false;
  for (const ksreg::RegValue& v : values) {
    if (ks::Cp1252EqualNoCase(v.name, name)) {
      *stored = v.name;
      return true;
    }
  }
  return false;
}

// After a subkey its parent listed could not be opened (last error set): 0
// when it was deleted meanwhile (its parent no longer lists it), else the
// failure. A key its parent still lists but that cannot be found by its path
// is a damaged hive (1009), never a key that went.
uint32_t SubkeyGone(Hive hive, const std::string& path) {
  const uint32_t st = ksp::GetLastError();
  if (st != ksp::err::kFileNotFound) return st;
  const size_t cut = path.rfind('\\');
  const std::string parent = cut == std::string::npos ? "" : path.substr(0, cut);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  Key p = Key::Open(hive, parent, Flavour::k64);
  if (!p) return ksp::GetLastError() == ksp::err::kFileNotFound ? 0 : ksp::GetLastError();
  std::vector<std::string> subs;
  if (uint32_t listed = p.SubKeys(&subs)) return listed;
  for (const std::string& s : subs)
    if (ks::Cp1252EqualNoCase(s, name)) return ksp::err::kBadDatabase;
  return 0;
}

// Prints one key (and with recurse its subtree), adding the number of values
// printed that matched the filter to *matched. A search for one value name
// through a subtree prints only the keys that hold it. 0, or the status of the
// first read that failed (the printing stops there).
uint32_t PrintKey(const Options& o, const Target& t, const std::string& path, int depth,
                  int* matched) {
  Key k = Key::Open(t.hive, path, Flavour::k64);
  if (!k) return depth > 0 ? SubkeyGone(t.hive, path) : ksp::GetLastError();
  const bool search = o.valueName && o.recurse;
  if (!search || k.Query(*o.valueName, nullptr, nullptr, nullptr) == 0)
    std::printf("\n%s\n", FullName(t.root, path).c_str());
  if (o.valueName) {
    std::vector<uint8_t> data(256);
    uint32_t type = 0, size = static_cast<uint32_t>(data.size());
    uint32_t st = k.Query(*o.valueName, &type, data.data(), &size);
    if (st == ksp::err::kMoreData) {
      data.resize(size);
      st = k.Query(*o.valueName, &type, data.data(), &size);
    }
    std::string stored;
    if (st == 0) {
      data.resize(size);
      PrintValue(StoredName(k, *o.valueName, &stored) ? stored : *o.valueName, type, data,
                 o.showSecrets);
      ++*matched;
    } else if (st != ksp::err::kFileNotFound) {
      return st;
    } else if (o.valueName->empty() && !o.recurse) {
      // A key always has a default value; unset, it shows as such.
      std::printf("    (Default)    REG_SZ    (value not set)\n");
      ++*matched;
    }
  } else {
    std::vector<ksreg::RegValue> values;
    const uint32_t st = AllValues(k, &values);
    for (const ksreg::RegValue& v : values) {
      PrintValue(v.name, v.type, v.data, o.showSecrets);
      ++*matched;
    }
    if (st) return st;
  }
  std::vector<std::string> subs;
  if (uint32_t st = k.SubKeys(&subs)) return st;
  if (o.recurse && depth < static_cast<int>(ksreg::kMaxKeyDepth)) {
    for (const std::string& sub : subs) {
      uint32_t st = PrintKey(o, t, path.empty() ? sub : path + "\\" + sub, depth + 1, matched);
      if (st) return st;
    }
  } else if (!o.valueName) {
    std::printf("\n");
    for (const std::string& sub : subs)
      std::printf("%s\n", FullName(t.root, path.empty() ? sub : path + "\\" + sub).c_str());
  } else {
    std::printf("\n");
  }
  return 0;
}

int Query(const Options& o) {
  Allow(o, true, false, false, true, false, true);
  if (o.positional.size() != 1) throw Usage();
  Target t = ParseKey(o.positional[0]);
  std::string path = ksp::reg::ResolveViewPath(t.hive, t.path, o.flavour, 0);
  Key k = Key::Open(t.hive, path, Flavour::k64);
  if (!k) return RegistryError(ksp::GetLastError());
  // A damaged hive can read as keys without values or subkeys: the listing
  // checks it first, as an export does, rather than show what is left of it.
  if (uint32_t st = ksp::reg::CheckHive(t.hive)) return RegistryError(st);
  if (o.valueName && !o.valueName->empty() && !o.recurse) {
    uint32_t st = k.Query(*o.valueName, nullptr, nullptr, nullptr);
    if (st) return RegistryError(st);
  }
  int matched = 0;
  if (uint32_t st = PrintKey(o, t, path, 0, &matched)) {
    std::fflush(stdout);
    return RegistryError(st);
  }
  if (o.valueName && o.recurse) {
    if (matched == 0) {
      std::fprintf(stderr, "%s\n", kNotFound);
      return 1;
    }
    std::printf("\nEnd of search: %d match(es) found.\n", matched);
  }
  return 0;
}

bool ParseUnsigned(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  bool hex = s.size() > 2 && s[0] == '0' && Lower(s[1]) == 'x';
  if (!(s[0] >= '0' && s[0] <= '9')) return false;
  unsigned long long v = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

// The stored bytes for /t TYPE /d DATA; false when DATA does not suit TYPE.
// sep: the REG_MULTI_SZ item separator (by default the two characters \0).
bool EncodeData(uint32_t type, const std::string& d, const std::string& sep,
                std::vector<uint8_t>* out) {
  out->clear();
  switch (type) {
    case ksp::reg::kNone:
      // Text when given, else no bytes at all.
      if (!d.empty()) {
        out->assign(d.begin(), d.end());
        out->push_back(0);
      }
      return true;
    case ksp::reg::kSz:
    case ksp::reg::kExpandSz:
      out->assign(d.begin(), d.end());
      out->push_back(0);
      return true;
    case ksp::reg::kMultiSz: {
      size_t i = 0;
      while (i <= d.size()) {
        size_t j = d.find(sep, i);
        if (j == std::string::npos) j = d.size();
        if (j > i) {
          out->insert(out->end(), d.begin() + static_cast<long>(i),
                      d.begin() + static_cast<long>(j));
          out->push_back(0);
        }
        i = j + sep.size();
      }
      out->push_back(0);
      return true;
    }
    case ksp::reg::kDword:
    case ksp::reg::kQword: {
      uint64_t v = 0;
      bool dword = type == ksp::reg::kDword;
      if (!ParseUnsigned(d.empty() ? "0" : d, dword ? 0xFFFFFFFFull : ~0ull, &v)) return false;
      for (int i = 0; i < (dword ? 4 : 8); ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
      return true;
    }
    case ksp::reg::kBinary: {
      if (d.size() % 2) return false;
      for (size_t i = 0; i < d.size(); i += 2) {
        int hi = ks::HexDigitValue(d[i]), lo = ks::HexDigitValue(d[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      return true;
    }
    default:
      return false;
  }
}

int Add(const Options& o) {
  Allow(o, true, true, true, false, false, false);
  if (o.positional.size() != 1) throw Usage();
  Target t = ParseKey(o.positional[0]);
  if (t.path.empty()) throw Usage();
  uint32_t type = ksp::reg::kSz;
  if (o.type) {
    static const uint32_t kAllowed[] = {ksp::reg::kSz,    ksp::reg::kExpandSz, ksp::reg::kDword,
                                        ksp::reg::kQword, ksp::reg::kBinary,   ksp::reg::kMultiSz,
                                        ksp::reg::kNone};
    bool ok = ksreg::TypeFromName(*o.type, &type);
    bool allowed = false;
    for (uint32_t a : kAllowed) allowed = allowed || a == type;
    if (!ok || !allowed) {
      std::fprintf(stderr,
                   "ERROR: Invalid syntax.\nThe type %s is not one of REG_SZ, REG_EXPAND_SZ, "
                   "REG_DWORD, REG_QWORD, REG_BINARY, REG_MULTI_SZ, REG_NONE.\n",
                   o.type->c_str());
      return 1;
    }
  }
  // /s takes one character and suits only REG_MULTI_SZ.
  if (o.separator && (type != ksp::reg::kMultiSz || o.separator->size() != 1)) return SyntaxError();
  const bool textual = type == ksp::reg::kSz || type == ksp::reg::kExpandSz ||
                       type == ksp::reg::kMultiSz || type == ksp::reg::kNone;
  std::string given = o.data.value_or("");
  if (textual) given = ToStored(given, "the data");
  std::vector<uint8_t> data;
  if (!EncodeData(type, given, o.separator.value_or("\\0"), &data)) {
    std::fprintf(stderr, "ERROR: Invalid syntax.\nSpecify valid data for /d of type %s.\n",
                 ksreg::TypeName(type).c_str());
    return 1;
  }
  std::string path = ksp::reg::ResolveViewPath(t.hive, t.path, o.flavour, 0);
  bool writeValue = o.valueName || o.type || o.data;
  std::string name = o.valueName.value_or("");
  if (writeValue && !o.force) {
    Key existing = Key::Open(t.hive, path, Flavour::k64);
    if (existing && existing.Query(name, nullptr, nullptr, nullptr) == 0 &&
        !Confirm("Value " + (name.empty() ? std::string("(Default)") : ToShown(name)) +
                 " exists, overwrite"))
      return Cancelled();
  }
  // The registry editor (like the installer) may make the machine's hive on a
  // fresh system; an existing hive is only opened.
  if (uint32_t st = ksp::reg::CreateHive(t.hive)) return RegistryError(st);
  Key k = Key::Create(t.hive, path, Flavour::k64);
  if (!k) return RegistryError(ksp::GetLastError());
  if (writeValue) {
    uint32_t st = k.Set(name, type, data.data(), static_cast<uint32_t>(data.size()));
    if (st) return RegistryError(st);
  }
  return Done();
}

int Delete(const Options& o) {
  Allow(o, true, false, true, false, false, false);
  if (o.positional.size() != 1) throw Usage();
  Target t = ParseKey(o.positional[0]);
  if (t.path.empty()) throw Usage();
  std::string path = ksp::reg::ResolveViewPath(t.hive, t.path, o.flavour, 0);
  Key k = Key::Open(t.hive, path, Flavour::k64);
  if (!k) return RegistryError(ksp::GetLastError());
  if (o.allValues) {
    // Every value of the key, its subkeys untouched, in one transaction.
    if (!o.force && !Confirm("Delete all values under the registry key " + FullName(t.root, path)))
      return Cancelled();
    std::vector<ksp::reg::Change> changes;
    ksp::reg::Change c;
    c.kind = ksp::reg::Change::Kind::kDeleteValue;
    c.path = path;
    std::vector<ksreg::RegValue> values;
    if (uint32_t st = AllValues(k, &values)) return RegistryError(st);
    for (const ksreg::RegValue& v : values) {
      c.name = v.name;
      changes.push_back(c);
    }
    uint32_t st = changes.empty() ? 0 : ksp::reg::ApplyChanges(t.hive, changes);
    return st ? RegistryError(st) : Done();
  }
  if (o.valueName) {
    const std::string& name = *o.valueName;
    if (uint32_t st = k.Query(name, nullptr, nullptr, nullptr)) return RegistryError(st);
    if (!o.force && !Confirm("Delete the registry value " +
                             (name.empty() ? std::string("(Default)") : ToShown(name))))
      return Cancelled();
    uint32_t st = k.DeleteValue(name);
    return st ? RegistryError(st) : Done();
  }
  if (!o.force && !Confirm("Permanently delete the registry key " + FullName(t.root, path)))
    return Cancelled();
  uint32_t st = ksp::reg::DeleteKey(t.hive, path, Flavour::k64, 0, true);
  return st ? RegistryError(st) : Done();
}

// Reads a key and its subtree into sections: 0, or the status of the first read
// that failed.
uint32_t Collect(Hive hive, RootHive root, const std::string& path, size_t depth,
                 std::vector<ksreg::RegSection>* out) {
  Key k = Key::Open(hive, path, Flavour::k64);
  if (!k) return depth > 0 ? SubkeyGone(hive, path) : ksp::GetLastError();
  ksreg::RegSection s;
  s.hive = root;
  s.path = path;
  if (uint32_t st = AllValues(k, &s.values)) return st;
  out->push_back(std::move(s));
  if (depth >= ksreg::kMaxKeyDepth) return 0;
  std::vector<std::string> subs;
  if (uint32_t st = k.SubKeys(&subs)) return st;
  for (const std::string& sub : subs) {
    uint32_t st = Collect(hive, root, path.empty() ? sub : path + "\\" + sub, depth + 1, out);
    if (st) return st;
  }
  return 0;
}

bool WriteWholeFile(const std::string& file, const std::string& bytes, std::string* why) {
  std::string tmp = file + ".ksreg-" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = ksp::ErrorMessage(ksp::ErrorFromErrno(errno));
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int saved = errno;
  bool ok = done == bytes.size() && fsync(fd) == 0;
  if (!ok && !saved) saved = errno;
  close(fd);
  if (ok && rename(tmp.c_str(), file.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    *why = ksp::ErrorMessage(ksp::ErrorFromErrno(saved ? saved : EIO));
  }
  return ok;
}

int Export(const Options& o) {
  Allow(o, false, false, false, false, true, false);
  if (o.positional.size() != 2) throw Usage();
  Target t = ParseKey(o.positional[0]);
  const std::string& file = o.positional[1];
  std::string path = ksp::reg::ResolveViewPath(t.hive, t.path, o.flavour, 0);
  if (!Key::Open(t.hive, path, Flavour::k64)) return RegistryError(ksp::GetLastError());
  // A damaged hive is refused whole rather than exported in part.
  if (uint32_t st = ksp::reg::CheckHive(t.hive)) return RegistryError(st);
  struct stat sb;
  if (!o.overwrite && stat(file.c_str(), &sb) == 0 &&
      !Confirm("File " + file + " already exists. Overwrite the file"))
    return Cancelled();
  std::vector<ksreg::RegSection> sections;
  if (uint32_t st = Collect(t.hive, t.root, path, 0, &sections)) return RegistryError(st);
  const ksreg::RegSection* badKey = nullptr;
  const ksreg::RegValue* badValue = nullptr;
  if (!ksreg::NamesFitTheFile(sections, &badKey, &badValue)) {
    auto oneLine = [](std::string s) {
      for (size_t at; (at = s.find('\n')) != std::string::npos;) s.replace(at, 1, "\\n");
      return s;
    };
    const std::string key = oneLine(FullName(t.root, badKey->path));
    if (badValue)
      return Error("Cannot export the value \"" + oneLine(ToShown(badValue->name)) + "\" of " +
                   key + ": its name holds a line feed, which a registry file cannot carry");
    return Error("Cannot export the key " + key +
                 ": its name holds a line feed, which a registry file cannot carry");
  }
  std::string why;
  if (!WriteWholeFile(file, ksreg::WriteRegFile(sections), &why))
    return Error("Cannot write " + file + ": " + why);
  return Done();
}

int Import(const Options& o) {
  Allow(o, false, false, false, false, false, false);
  if (o.positional.size() != 1) throw Usage();
  const std::string& file = o.positional[0];
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Error("Cannot open " + file + ": " + ksp::ErrorMessage(ksp::ErrorFromErrno(errno)));
  struct stat sb;
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    close(fd);
    return Error("Cannot read " + file + ": not a regular file");
  }
  if (static_cast<uint64_t>(sb.st_size) > ksreg::kMaxFileBytes) {
    close(fd);
    return Error(file + ": the file is larger than 16 MiB");
  }
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > ksreg::kMaxFileBytes) break;
  }
  int readErrno = errno;
  close(fd);
  if (n < 0)
    return Error("Cannot read " + file + ": " + ksp::ErrorMessage(ksp::ErrorFromErrno(readErrno)));

  ksreg::RegFile parsed;
  ksreg::ParseError pe;
  if (!ksreg::ParseRegFile(bytes, &parsed, &pe)) {
    if (pe.line > 0) return Error(file + " line " + std::to_string(pe.line) + ": " + pe.message);
    return Error(file + ": " + pe.message);
  }
  // One batch per hive, in file order.
  std::vector<ksp::reg::Change> batches[2];
  for (const ksreg::RegSection& s : parsed.sections) {
    Hive hive = s.hive == RootHive::kLocalMachine ? Hive::kLocalMachine : Hive::kCurrentUser;
    auto& batch = batches[s.hive == RootHive::kLocalMachine ? 0 : 1];
    ksp::reg::Change c;
    c.path = ksp::reg::ResolveViewPath(hive, s.path, o.flavour, 0);
    c.kind = s.remove ? ksp::reg::Change::Kind::kDeleteKey : ksp::reg::Change::Kind::kCreateKey;
    batch.push_back(c);
    for (const ksreg::RegValue& v : s.values) {
      ksp::reg::Change vc;
      vc.path = c.path;
      vc.name = v.name;
      vc.kind = v.remove ? ksp::reg::Change::Kind::kDeleteValue : ksp::reg::Change::Kind::kSetValue;
      vc.type = v.type;
      vc.data = v.data;
      batch.push_back(std::move(vc));
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (batches[i].empty()) continue;
    const Hive hive = i == 0 ? Hive::kLocalMachine : Hive::kCurrentUser;
    uint32_t st = ksp::reg::CreateHive(hive);
    if (st == 0) st = ksp::reg::ApplyChanges(hive, batches[i]);
    if (st) return Error(std::string("Error accessing the registry: ") + ksp::ErrorMessage(st));
  }
  return Done();
}

void PrintUsage() {
  std::printf(
      "KSREG operation [parameters]\n\n"
      "  ksreg query  KEY [/v NAME | /ve] [/s] [/show-secrets] [/reg:32 | /reg:64]\n"
      "  ksreg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEP] [/d DATA] [/f] [/reg:32 | /reg:64]\n"
      "  ksreg delete KEY [/v NAME | /ve | /va] [/f] [/reg:32 | /reg:64]\n"
      "  ksreg export KEY FILE [/y] [/reg:32 | /reg:64]\n"
      "  ksreg import FILE [/reg:32 | /reg:64]\n\n"
      "KEY    HKLM\\... | HKEY_LOCAL_MACHINE\\... | HKCU\\... | HKEY_CURRENT_USER\\...\n"
      "TYPE   REG_SZ | REG_EXPAND_SZ | REG_DWORD | REG_QWORD | REG_BINARY | REG_MULTI_SZ | "
      "REG_NONE\n"
      "SEP    the one character that separates REG_MULTI_SZ items in DATA (default \\0)\n"
      "Hives: KESTRUM_REGISTRY (HKLM) and KESTRUM_USER_REGISTRY (HKCU).\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  g_utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  if (argc == 2 && (std::strcmp(argv[1], "/?") == 0 || std::strcmp(argv[1], "-?") == 0 ||
                    std::strcmp(argv[1], "--help") == 0)) {
    PrintUsage();
    return 0;
  }
  try {
    Options o = ParseArgs(argc, argv);
    if (o.op == "query") return Query(o);
    if (o.op == "add") return Add(o);
    if (o.op == "delete") return Delete(o);
    if (o.op == "export") return Export(o);
    if (o.op == "import") return Import(o);
    return SyntaxError();
  } catch (const Usage&) {
    return SyntaxError();
  } catch (const Unstorable& u) {
    return Error(u.what +
                 " holds a character that the registry's code page (Windows-1252) cannot hold");
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}
