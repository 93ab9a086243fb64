// Test servers for poprov: each has its own application folder (links to the
// built modules), mail root, configuration directory and HKLM hive, so a test
// can run poprov in-process as one server and ksadmind as another.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ks/records_postoffice.h"
#include "ks_test_env.h"
#include "ks_test_records.h"
#include "ks_test_registry.h"
#include "ksp/error.h"
#include "ksp/loader.h"
#include "ksp/registry.h"

namespace poprovtest {

namespace fs = std::filesystem;

inline constexpr const char kRoot[] = "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum";
inline constexpr const char kProviderKey[] =
    "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\Connectors\\SF\\Providers\\Configuration";
inline constexpr const char kConnectorKey[] =
    "SOFTWARE\\Wow6432Node\\Kestrum\\Kestrum\\CONNECTORS\\SF";
inline constexpr const char kTemplate[] =
    "From: postmaster\r\nSubject: Welcome\r\n\r\nWelcome to your new mailbox.\r\n";

// Chooses which storeprov the Server constructor links into app64: the regular build, the bare
// variant, or none at all.
enum class Store { kReal, kBare, kNone };

inline std::string Built(const std::string& rel) { return kstest::BuildDir() + "/" + rel; }

// Runs fn with HKEY_LOCAL_MACHINE pointing at hive (the registry reads its
// location at every call).
template <typename Fn>
void WithHive(const std::string& hive, Fn fn) {
  // An unset variable is saved as the empty string, so after fn the variable is set to "" rather
  // than removed.
  std::string saved = std::getenv("KESTRUM_REGISTRY") ? std::getenv("KESTRUM_REGISTRY") : "";
  setenv("KESTRUM_REGISTRY", hive.c_str(), 1);
  // An installed system's hive: there before the first setting is written.
  EXPECT_EQ(ksp::reg::CreateHive(ksp::reg::Hive::kLocalMachine), 0u);
  fn();
  setenv("KESTRUM_REGISTRY", saved.c_str(), 1);
}

using kstest::reg::SetDword;
using kstest::reg::SetString;
// Acts on whichever hive KESTRUM_REGISTRY names at the moment, so callers wrap it in WithHive to
// reach one server's hive.
inline void DeleteValue(const std::string& key, const char* name) {
  ksp::reg::Key::Open(ksp::reg::Hive::kLocalMachine, key, ksp::reg::Flavour::k64).DeleteValue(name);
}
// Writes to the current-user hive, creating the key first when it does not exist yet.
inline void SetUserString(const std::string& key, const char* name, const std::string& value) {
  ksp::reg::Key::Create(ksp::reg::Hive::kCurrentUser, key, ksp::reg::Flavour::k64)
      .SetString(name, value);
}
inline void SetUserDword(const std::string& key, const char* name, uint32_t value) {
  ksp::reg::Key::Create(ksp::reg::Hive::kCurrentUser, key, ksp::reg::Flavour::k64)
      .SetDword(name, value);
}

// One server's folders and registry.
struct Server {
  std::string root, hive, app, app64, mail, config;

  Server(const std::string& folder, const std::string& hivePath, Store store = Store::kReal)
      : root(folder),
        hive(hivePath),
        app(folder + "/app"),
        app64(folder + "/app64"),
        mail(folder + "/mail"),
        config(folder + "/config") {
    // Every server starts with a postoffice template at config/POSTOFFICES/DEFAULT.KSD holding
    // kTemplate.
    fs::create_directories(app);
    fs::create_directories(app64);
    fs::create_directories(mail);
    fs::create_directories(config + "/POSTOFFICES");
    kstest::WriteFile(config + "/POSTOFFICES/DEFAULT.KSD", kTemplate);
    Link("lib64/poprov.so");
    Link("lib64/potdprov.so");
    for (const char* mock : {"mockprov", "mockprov2", "mockprov_lean"})
      Link(std::string("tests/poprov-modules/") + mock + ".so");
    if (store == Store::kReal) Link("lib64/storeprov.so");
    if (store == Store::kBare) Link("variants/storeprov-bare64/storeprov.so");
    // All three settings go into this server's own hive, so two Server objects never see each
    // other's folders.
    WithHive(hive, [&] {
      SetString(kRoot, "Application Directory", app);
      SetString(kRoot, "Configuration Directory", config);
      SetString(kConnectorKey, "Mail Root Directory", mail);
    });
    // Every server begins with the Mock provider current; tests call UseProvider to choose another
    // one.
    UseProvider("Mock", "mockprov.dll");
  }

  void Link(const std::string& built) {
    // The link takes only the last path component, so "variants/storeprov-bare64/storeprov.so"
    // appears as app64/storeprov.so, the same name the regular build would have.
    fs::path target = Built(built);
    fs::create_symlink(target, fs::path(app64) / target.filename());
  }

  // "Current Provider" := name, whose "Provider DLL" is dll.
  void UseProvider(const std::string& name, const std::string& dll) {
    WithHive(hive, [&] {
      SetString(kProviderKey, "Current Provider", name);
      SetString(std::string(kProviderKey) + "\\" + name, "Provider DLL", dll);
    });
  }
  // Unlike UseProvider, this registers a further provider and leaves "Current Provider" unchanged.
  void AddProvider(const std::string& name, const std::string& dll) {
    WithHive(hive,
             [&] { SetString(std::string(kProviderKey) + "\\" + name, "Provider DLL", dll); });
  }
};

// Every entry below root as "relative/path" ("/" after folders), sorted.
inline std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error at any point ends the walk quietly, returning whatever was gathered so far; with
  // folder a holding b.txt the result is {"a/", "a/b.txt"}.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    // A symlink to a folder is listed without the trailing "/", so linked folders look like plain
    // entries.
    out.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using kstest::Lines;

// The insertion strings of an event-log line, unescaped.
inline std::vector<std::string> EventStrings(const std::string& json) {
  std::vector<std::string> out;
  size_t at = json.find("\"strings\":[");
  if (at == std::string::npos) return out;
  // 11 is the length of "strings":[, so at now points at the first quote, or at the closing
  // bracket when the list is empty.
  at += 11;
  while (at < json.size() && json[at] == '"') {
    std::string s;
    for (++at; at < json.size() && json[at] != '"'; ++at) {
      if (json[at] != '\\') {
        s += json[at];
        continue;
      }
      char e = json[++at];
      if (e == 'n')
        s += '\n';
      else if (e == 't')
        s += '\t';
      else if (e == 'r')
        s += '\r';
      else if (e == 'u') {
        // The four hex digits become one char, keeping only their low byte.
        s += static_cast<char>(std::stoi(json.substr(at + 1, 4), nullptr, 16));
        at += 4;
      } else
        s += e;
    }
    out.push_back(s);
    at += 1;
    if (at < json.size() && json[at] == ',') ++at;
  }
  return out;
}

using kstest::Put;

inline PostofficeRecord Postoffice(const std::string& name, const std::string& account,
                                   int32_t status = 1) {
  // Zero-initialised, so any field not set here is all zero bytes.
  PostofficeRecord r{};
  Put(r.Name, name);
  Put(r.Account, account);
  r.Status = status;
  return r;
}

inline MailboxRecord Mailbox(const std::string& po, const std::string& mb,
                             const std::string& redirect = "") {
  MailboxRecord r{};
  Put(r.Postoffice, po);
  Put(r.Mailbox, mb);
  Put(r.RedirectAddress, redirect);
  r.Status = 1;
  // A SizeLimit of -1 is the default each new test mailbox is given.
  r.SizeLimit = -1;
  return r;
}

// poprov loaded through the platform loader from a server's application folder.
class Poprov {
 public:
  Poprov() = default;
  ~Poprov() { Free(); }
  // Loads through the server's app64 link, so the library is found under that server's application
  // folder.
  bool Load(const Server& s) {
    module_ = ksp::LoadLibrary(s.app64 + "/poprov.so");
    return module_ != nullptr;
  }
  void Free() {
    if (module_) ksp::FreeLibrary(module_);
    // Clearing the handle makes a second Free, or the destructor after Free, do nothing.
    module_ = nullptr;
  }
  ksp::Module module() const { return module_; }
  void* Proc(const char* name) const { return ksp::GetProcAddress(module_, name); }

  // Calls an export taking the given pointers and returning int.
  template <typename... A>
  int Call(const char* name, A*... args) const {
    // The pointer type follows the argument types, so Call("SelectProvider", name) with a const
    // char* calls an int(*)(const char*); a missing export fails the test and returns -999.
    auto fn = reinterpret_cast<int (*)(A * ...)>(Proc(name));
    EXPECT_NE(fn, nullptr) << name;
    return fn ? fn(args...) : -999;
  }
  int SelectProvider(const char* name) const { return Call("SelectProvider", name); }
  int SetCurrentHost(const char* host) const { return Call("SetCurrentHost", host); }

 private:
  ksp::Module module_ = nullptr;
};

}  // namespace poprovtest
